// Locks that remember a failed holder, and a cell that is set at most once.
//
// A guard released while a fatal error unwinds marks its mutex poisoned; every
// later lock of a poisoned mutex is itself fatal. The state behind such a lock
// may be half-updated, so nobody may use it again.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/fatal.h"

namespace kelto {

template <class M>
class BasicPoisonMutex {
public:
    class Guard {
    public:
        explicit Guard(BasicPoisonMutex& m, Loc where) : m_(&m), uncaught_(std::uncaught_exceptions()) {
            m.mutex_.lock();
            if (m.poisoned_.load(std::memory_order_relaxed)) {
                m.mutex_.unlock();
                fatal_poisoned(where);
            }
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > uncaught_) m_->poisoned_.store(true, std::memory_order_relaxed);
            m_->mutex_.unlock();
        }

    private:
        BasicPoisonMutex* m_;
        int uncaught_;
    };

    [[nodiscard]] Guard lock(Loc where = Loc::current()) { return Guard(*this, where); }
    bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

protected:
    M mutex_;
    std::atomic<bool> poisoned_{false};
};

using PoisonMutex = BasicPoisonMutex<std::mutex>;

// Reader-writer form: a writer holds it as the plain form's guard, so only a
// writer that fails poisons; readers change nothing.
class PoisonSharedMutex : private BasicPoisonMutex<std::shared_mutex> {
public:
    class ReadGuard {
    public:
        ReadGuard(PoisonSharedMutex& m, Loc where) : m_(&m) {
            m.mutex_.lock_shared();
            if (m.poisoned_.load(std::memory_order_relaxed)) {
                m.mutex_.unlock_shared();
                fatal_poisoned(where);
            }
        }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard() { m_->mutex_.unlock_shared(); }

    private:
        PoisonSharedMutex* m_;
    };

    using WriteGuard = Guard;

    [[nodiscard]] ReadGuard read(Loc where = Loc::current()) { return ReadGuard(*this, where); }
    [[nodiscard]] WriteGuard write(Loc where = Loc::current()) { return lock(where); }
    using BasicPoisonMutex::poisoned;
};

// A shared value stored at most once. Reading is one acquire load, so a cell
// can sit on a hot path; a value stored later than the first is dropped.
template <class T>
class SetOnce {
public:
    // The value, or null while none is stored; valid as long as the cell.
    const T* get() const { return ptr_.load(std::memory_order_acquire); }
    // Stores `value` unless a value is there or `value` is null; returns whether it did.
    bool set(std::shared_ptr<const T> value) {
        if (!value) return false;
        std::lock_guard<std::mutex> guard(mutex_);
        if (ptr_.load(std::memory_order_relaxed) != nullptr) return false;
        value_ = std::move(value);
        ptr_.store(value_.get(), std::memory_order_release);
        return true;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const T> value_;  // written once, before ptr_ publishes it
    std::atomic<const T*> ptr_{nullptr};
};

}  // namespace kelto
