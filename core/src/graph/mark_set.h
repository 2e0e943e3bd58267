// Reusable visit state of walks over ids, and the pools that keep idle sets
// between graph walks.
#pragma once

#include <cstdint>
#include <vector>

#include "base/fatal.h"
#include "base/ids.h"

namespace kelto {

// The set of indices a walk has visited: a stamp per index and the current
// epoch. An index is in the set when its stamp equals the epoch, so a reset is
// constant time: it only advances the epoch (clearing the stamps once when the
// epoch wraps around). The stamps keep their capacity across uses and never
// shrink.
class VisitSet {
public:
    // Starts a walk over indices below `n`; afterwards the set is empty.
    void reset(std::uint32_t n);

    bool contains(std::uint32_t i) const { return i < stamps_.size() && stamps_[i] == epoch_; }
    // `i` must be below the bound of the last reset.
    void insert(std::uint32_t i) { at(stamps_, i) = epoch_; }
    // Inserts `i`; false when it was in the set already.
    bool insert_new(std::uint32_t i) {
        std::uint32_t& stamp = at(stamps_, i);
        if (stamp == epoch_) return false;
        stamp = epoch_;
        return true;
    }

    std::uint32_t epoch() const { return epoch_; }
    std::size_t capacity() const { return stamps_.size(); }
    // Moves the epoch forward to `epoch` as that many resets without inserts
    // would; lets tests reach the wrap-around without four billion walks.
    void advance_epoch_to(std::uint32_t epoch);

private:
    std::vector<std::uint32_t> stamps_;
    std::uint32_t epoch_ = 0;
};

// A visit set over nodes with a value per marked node.
class MarkSet {
public:
    // Starts a walk over a graph of `n_nodes` nodes; afterwards nothing is marked.
    void reset(std::uint32_t n_nodes);

    bool marked(NodeId n) const { return visits_.contains(raw(n)); }
    // Marks `n` with `value` (a walk's own per-node value: the node itself, its
    // position in a sorted cone, a tangent...). `n` must be below the node
    // count of the last reset.
    void mark(NodeId n, std::uint32_t value);
    // The value stored when `n` was marked; callers check `marked` first.
    std::uint32_t value(NodeId n) const;

    std::uint32_t epoch() const { return visits_.epoch(); }
    std::size_t capacity_nodes() const { return visits_.capacity(); }
    void advance_epoch_to(std::uint32_t epoch) { visits_.advance_epoch_to(epoch); }

private:
    VisitSet visits_;
    std::vector<std::uint32_t> positions_;
};

// A stack of idle sets: take pops the most recently given back, or makes a
// fresh set. No cap: it holds as many as were ever in use at once.
class MarkSetPool {
public:
    MarkSet take();
    void give_back(MarkSet set);
    std::size_t idle() const { return idle_.size(); }

    // The calling thread's pool, used by cones and dependency flow. It is made
    // on first use and freed with its sets when the thread ends; use during
    // the thread's teardown is fatal.
    static MarkSet take_local();
    static void give_back_local(MarkSet set);
    static std::size_t idle_local();

private:
    std::vector<MarkSet> idle_;
};

// A set taken from the calling thread's pool and given back when the holder
// ends, on every path. During the thread's teardown the set is freed instead,
// since a destructor cannot report the failure.
class LocalMarkSet {
public:
    LocalMarkSet() : set_(MarkSetPool::take_local()) {}
    LocalMarkSet(LocalMarkSet&& other) noexcept : set_(std::move(other.set_)), owns_(other.owns_) {
        other.owns_ = false;
    }
    LocalMarkSet& operator=(LocalMarkSet&&) = delete;
    LocalMarkSet(const LocalMarkSet&) = delete;
    ~LocalMarkSet();

    MarkSet& get() { return set_; }
    const MarkSet& get() const { return set_; }

private:
    MarkSet set_;
    bool owns_ = true;
};

}  // namespace kelto
