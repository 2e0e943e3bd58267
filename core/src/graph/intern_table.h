// The one open-addressing table behind every interning map of a graph.
//
// An entry is (upper 32 bits of the hash, id): 8 bytes, so a table of a million
// nodes stays cache-friendly. The slot is taken from the top bits of the hash,
// which the entry keeps, so growing never recomputes a hash (ids are u32, so
// the capacity never needs more than 32 bits). The key itself is not copied into the table: it lives
// in the graph's own storage at `id` (the node record, the pool slice, the
// symbol name...), and the caller's equality compares against it there. Lookup
// compares the stored hash first, so equality runs only on real candidates.
// Probing is triangular over a power-of-two capacity, load at most 3/4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/ids.h"
#include "base/large_pages.h"

namespace kelto {

// The fast multiplicative word hash of the internal tables. Its bits never
// reach an observable order.
struct WordHasher {
    std::uint64_t h = 0;
    void add(std::uint64_t word) { h = (((h << 5) | (h >> 59)) ^ word) * 0x517cc1b727220a95ull; }
};

// The hash of a list of 32-bit ids (or raw words): its length, then the ids
// two to a word. Long lists (operand lists of products and systems run to
// thousands of ids) feed four independent lanes, so the multiplies overlap
// instead of waiting on each other; the lanes fold into one at the end.
template <class Id>
std::uint64_t list_word_hash(std::span<const Id> ids) {
    static_assert(sizeof(Id) == 4, "ids are 32-bit");
    auto pair = [&](std::size_t i) {
        return static_cast<std::uint64_t>(ids[i]) | (static_cast<std::uint64_t>(ids[i + 1]) << 32);
    };
    WordHasher lane[4];
    lane[0].add(ids.size());
    std::size_t i = 0;
    for (; i + 8 <= ids.size(); i += 8) {
        lane[0].add(pair(i));
        lane[1].add(pair(i + 2));
        lane[2].add(pair(i + 4));
        lane[3].add(pair(i + 6));
    }
    for (; i + 2 <= ids.size(); i += 2) lane[0].add(pair(i));
    if (i < ids.size()) lane[0].add(static_cast<std::uint64_t>(ids[i]));
    for (int k = 1; k < 4; ++k) lane[0].add(lane[k].h);
    return lane[0].h;
}

class InternTable {
public:
    // The id of an entry with this hash for which `eq(id)` holds, or kNone.
    template <class Eq>
    std::uint32_t find(std::uint64_t hash, Eq&& eq) const {
        if (entries_.empty()) return kNone;
        std::uint32_t tag = tag_of(hash);
        std::size_t mask = entries_.size() - 1;
        std::size_t i = slot_of(tag);
        for (std::size_t step = 1;; ++step) {
            const Entry& e = entries_[i];
            if (e.id == kNone) return kNone;
            if (e.tag == tag && eq(e.id)) return e.id;
            i = (i + step) & mask;
        }
    }

    // Enters an id whose key is not in the table yet.
    void insert(std::uint64_t hash, std::uint32_t id) {
        if ((size_ + 1) * 4 > entries_.size() * 3) grow();
        place(tag_of(hash), id);
        ++size_;
    }

    std::size_t size() const { return size_; }

    // Loads the slot a lookup of `hash` starts at, for a lookup that follows
    // soon: a caller that knows its next keys hides the cache misses of a
    // large table behind the work in between.
    void prefetch(std::uint64_t hash) const {
        if (!entries_.empty()) __builtin_prefetch(&entries_[slot_of(tag_of(hash))]);
    }

    // Room for `n` entries in all, taken in one growth, so a caller that knows
    // how many it is about to enter spares the rehashes on the way.
    void reserve(std::size_t n) {
        std::size_t cap = entries_.empty() ? 16 : entries_.size();
        while (n * 4 > cap * 3) cap *= 2;
        if (cap > entries_.size()) grow_to(cap);
    }

private:
    struct Entry {
        std::uint32_t tag = 0;
        std::uint32_t id = kNone;
    };

    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    // The top log2(capacity) bits of the tag; slots are computed only once the
    // capacity is at least 16, so shift_ lies in [32, 60].
    std::size_t slot_of(std::uint32_t tag) const {
        return static_cast<std::size_t>((std::uint64_t{tag} << 32) >> shift_);
    }

    void place(std::uint32_t tag, std::uint32_t id) {
        std::size_t mask = entries_.size() - 1;
        std::size_t i = slot_of(tag);
        for (std::size_t step = 1; entries_[i].id != kNone; ++step) i = (i + step) & mask;
        entries_[i] = Entry{tag, id};
    }

    void grow() { grow_to(entries_.empty() ? 16 : entries_.size() * 2); }

    void grow_to(std::size_t cap) {
        std::vector<Entry, LargePageAllocator<Entry>> old;
        old.swap(entries_);
        entries_.assign(cap, Entry{});
        shift_ = 64;
        for (std::size_t c = cap; c > 1; c >>= 1) --shift_;
        for (const Entry& e : old) {
            if (e.id != kNone) place(e.tag, e.id);
        }
    }

    std::vector<Entry, LargePageAllocator<Entry>> entries_;
    std::size_t size_ = 0;
    unsigned shift_ = 64;
};

}  // namespace kelto
