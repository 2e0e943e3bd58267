// Work tables kept per thread between uses.
//
// A large compile faults in fresh pages for every table it allocates. Each
// thread keeps one idle set of each kind of tables, with its capacity, so the
// next use on that thread finds them in place. A use that finds the slot empty
// (another use on the same thread, a nested compile, holds the set) starts
// fresh tables; whichever set is handed back last stays. The contents of an
// idle set are dead: every user resets what it reads.
#pragma once

#include <memory>
#include <utility>

namespace kelto {

template <class Tables>
class IdleTables {
public:
    // The thread's idle set, or a fresh one when the slot is empty.
    static std::unique_ptr<Tables> take() {
        std::unique_ptr<Tables> t = std::move(slot());
        if (!t) t = std::make_unique<Tables>();
        return t;
    }
    // Parks `tables` in the thread's slot, releasing any set that waits there.
    static void give(std::unique_ptr<Tables> tables) {
        if (tables) slot() = std::move(tables);
    }

private:
    static std::unique_ptr<Tables>& slot() {
        thread_local std::unique_ptr<Tables> idle;
        return idle;
    }
};

// Holds the thread's idle set of `Tables`, or a fresh one, for its lifetime.
template <class Tables>
class TablesLease {
public:
    TablesLease() : t_(IdleTables<Tables>::take()) {}
    ~TablesLease() { IdleTables<Tables>::give(std::move(t_)); }
    TablesLease(const TablesLease&) = delete;
    TablesLease& operator=(const TablesLease&) = delete;

    Tables& operator*() const { return *t_; }
    Tables* operator->() const { return t_.get(); }

private:
    std::unique_ptr<Tables> t_;
};

}  // namespace kelto
