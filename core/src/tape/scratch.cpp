/*
 * Keeps each thread's pooled buffers as tagged entries: take removes the matching entry nearest
 * the end, give_back appends one, and a Borrow flag makes any nested use of the pool on the same
 * thread fail fatally. Buffers still pooled when the pool is destroyed are freed by their stored
 * deleters.
 */
#include "tape/scratch.h"

#include <string_view>

#include "base/fatal.h"
#include "base/per_thread.h"

namespace kelto {
namespace {

// The buffer is untyped, so its deleter frees it as the type it was given back as.
struct Entry {
    const void* tag;
    void* buffer;
    scratch_detail::Deleter deleter;
};

struct ScratchPool {
    std::vector<Entry> entries;
    bool busy = false;

    ScratchPool() = default;
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;
    ~ScratchPool() {
        for (Entry& e : entries) e.deleter(e.buffer);
    }
};

using PoolSlot = PerThread<ScratchPool>;

constexpr std::string_view kPoolGone = "per-thread scratch pool used during or after its thread's exit";

ScratchPool& current_pool() { return PoolSlot::get(kPoolGone); }

// The run-time exclusive-access check around the pool's entries.
class Borrow {
public:
    explicit Borrow(ScratchPool& pool) : pool_(pool) {
        if (pool.busy) fatal("per-thread scratch pool already in use on this thread");
        pool.busy = true;
    }
    ~Borrow() { pool_.busy = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    ScratchPool& pool_;
};

}  // namespace

namespace scratch_detail {

void* take(const void* tag) {
    ScratchPool& pool = current_pool();
    Borrow borrow(pool);
    std::vector<Entry>& entries = pool.entries;
    // Searching from the back, the newest match wins; from entries [A, B, C], taking B's tag moves
    // C into B's place and leaves [A, C].
    for (std::size_t i = entries.size(); i-- > 0;) {
        if (entries[i].tag != tag) continue;
        void* buffer = entries[i].buffer;
        // Constant-time removal: the last entry moves into the freed place.
        entries[i] = entries.back();
        entries.pop_back();
        return buffer;
    }
    return nullptr;
}

void give_back(const void* tag, void* buffer, Deleter deleter) {
    if (PoolSlot::destroyed()) {
        deleter(buffer);
        fatal(kPoolGone);
    }
    ScratchPool& pool = current_pool();
    // A nested give-back frees the buffer before Borrow's check stops the program.
    if (pool.busy) deleter(buffer);
    Borrow borrow(pool);
    // A failed append frees the buffer before rethrowing, since the caller has already released
    // it.
    try {
        pool.entries.push_back(Entry{tag, buffer, deleter});
    } catch (...) {
        deleter(buffer);
        throw;
    }
}

}  // namespace scratch_detail

std::size_t scratch_pool_size() {
    ScratchPool& pool = current_pool();
    Borrow borrow(pool);
    return pool.entries.size();
}

}  // namespace kelto
