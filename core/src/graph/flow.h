// Dependency flow: which of a chosen set of inputs (columns) each node of a
// cone depends on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/ids.h"
#include "graph/mark_set.h"

namespace kelto {

// Differentiable: a comparison contributes nothing and a select only its two
// branches. Plain: every operand contributes. The byte is part of memo keys.
enum class FlowMode : std::uint8_t { Plain = 0, Differentiable = 1 };

// A set of columns. Dense (bit words, as long as the highest member needs)
// while the analysis's column bound is at most kDenseBound, Sparse (ascending
// columns) above it, or Empty. Copies share the immutable array; a FlowSet
// never leaves the analysis that made it.
class FlowSet {
public:
    static constexpr std::uint32_t kDenseBound = 4096;
    enum class Form : std::uint8_t { Empty, Dense, Sparse };

    FlowSet() = default;
    static FlowSet singleton(std::uint32_t column, std::uint32_t bound);
    static FlowSet dense(std::vector<std::uint64_t> words);
    static FlowSet sparse(std::vector<std::uint32_t> columns);  // strictly ascending

    Form form() const { return form_; }
    bool is_empty() const { return form_ == Form::Empty; }
    std::span<const std::uint64_t> words() const;
    std::span<const std::uint32_t> columns() const;
    // The members in ascending order.
    std::vector<std::uint32_t> members() const;
    // Whether two sets share one array (a union of one contributor shares it).
    bool shares_storage_with(const FlowSet& other) const;

private:
    Form form_ = Form::Empty;
    std::shared_ptr<const std::vector<std::uint64_t>> words_;
    std::shared_ptr<const std::vector<std::uint32_t>> columns_;
};

// The union of the given sets in order: Empty when all are empty, the one
// non-empty set itself when there is one, else Dense only when every
// contributor is dense.
FlowSet union_flows(std::span<const FlowSet* const> sets);

// Map from input symbol to column for node-level flow; setting a symbol again
// replaces its column.
class SymbolColumns {
public:
    void set(SymbolId s, std::uint32_t column) { map_[raw(s)] = column; }
    // kNone when the symbol is not wanted.
    std::uint32_t find(SymbolId s) const {
        auto it = map_.find(raw(s));
        return it == map_.end() ? kNone : it->second;
    }
    bool empty() const { return map_.empty(); }

private:
    std::unordered_map<std::uint32_t, std::uint32_t> map_;
};

// The result of Graph::flow: the sorted cone of the roots, marked in a set
// from the thread-local pool with each node's cone position as its value, and
// one FlowSet per position. Dropping it gives the set back to the pool.
class FlowAnalysis {
public:
    FlowAnalysis(LocalMarkSet marks, std::vector<FlowSet> sets) : marks_(std::move(marks)), sets_(std::move(sets)) {}

    // The set of a cone node; fatal "a node of the cone" for any other node.
    const FlowSet& set_of(NodeId n) const;
    // The set of a node, or null when it is not in the cone.
    const FlowSet* find(NodeId n) const;
    std::span<const FlowSet> sets() const { return sets_; }
    const MarkSet& marks() const { return marks_.get(); }

private:
    LocalMarkSet marks_;
    std::vector<FlowSet> sets_;
};

}  // namespace kelto
