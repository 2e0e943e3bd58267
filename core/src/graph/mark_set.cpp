/*
 * Implements the epoch-stamped visit sets, the per-node value store built on them, and the pools
 * that recycle sets between walks. Each walk calls reset before marking. Pooled sets keep their
 * grown vectors, so a reused set resizes only for a larger graph.
 */
#include "graph/mark_set.h"

#include <algorithm>
#include <utility>

#include "base/fatal.h"
#include "base/per_thread.h"

namespace kelto {

void VisitSet::reset(std::uint32_t n) {
    ++epoch_;
    // After a wrap the stamps are zeroed and the epoch restarts at 1, so no stale stamp matches.
    if (epoch_ == 0) {
        // Stamps of four billion walks ago would read as visited again.
        std::fill(stamps_.begin(), stamps_.end(), 0u);
        epoch_ = 1;
    }
    if (stamps_.size() < n) stamps_.resize(n, 0);
}

void VisitSet::advance_epoch_to(std::uint32_t epoch) {
    if (epoch < epoch_) fatal_assert("epoch >= self.epoch");
    epoch_ = epoch;
}

void MarkSet::reset(std::uint32_t n_nodes) {
    visits_.reset(n_nodes);
    // Positions are not cleared: stale values stay behind, and a value means something only for
    // nodes marked since this reset.
    if (positions_.size() < n_nodes) positions_.resize(n_nodes, 0);
}

void MarkSet::mark(NodeId n, std::uint32_t value) {
    std::uint32_t i = raw(n);
    at(positions_, i) = value;
    visits_.insert(i);
}

std::uint32_t MarkSet::value(NodeId n) const { return at(positions_, raw(n)); }

MarkSet MarkSetPool::take() {
    if (idle_.empty()) return MarkSet();
    MarkSet set = std::move(idle_.back());
    idle_.pop_back();
    return set;
}

void MarkSetPool::give_back(MarkSet set) { idle_.push_back(std::move(set)); }

namespace {

using LocalPool = PerThread<MarkSetPool>;

MarkSetPool& local_pool() { return LocalPool::get("mark-set pool used during thread teardown"); }

}  // namespace

MarkSet MarkSetPool::take_local() { return local_pool().take(); }
void MarkSetPool::give_back_local(MarkSet set) { local_pool().give_back(std::move(set)); }
std::size_t MarkSetPool::idle_local() { return local_pool().idle(); }

LocalMarkSet::~LocalMarkSet() {
    // A moved-from holder has owns_ false and gives nothing back. Once the thread's pool is
    // destroyed, the set is freed along with the holder.
    if (owns_ && !LocalPool::destroyed()) local_pool().give_back(std::move(set_));
}

}  // namespace kelto
