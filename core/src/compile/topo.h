// A topological order of an IrProgram that stays valid while the fuse phase
// adds edges to it.
//
// The fuse phase makes a product read the addend of a folded Add or Sub. When
// the addend comes later in node order than the product, the new edge could
// close a cycle; this order answers whether the product already reaches the
// addend and otherwise repairs itself to include the edge. It is an
// order-maintenance list: nodes carry 64-bit labels that increase along the
// list, so comparing two positions is one comparison, and a backward edge is
// checked by a two-sided search bounded by the two labels, after which the
// side that finished first is moved across.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compile/phases.h"
#include "graph/mark_set.h"

namespace kelto {

// Ids 0 .. n-1 are the program's nodes when the order was built; n is the head
// sentinel (label 0) and n + 1 the tail sentinel (label 2^64 - 1).
struct TopoOrder {
    struct Frame {
        std::uint32_t node = 0;
        std::uint32_t next = 0;  // the next successor or operand to look at
    };

    std::vector<std::uint64_t> labels;     // n + 2; strictly increasing along the list
    std::vector<std::uint32_t> prev;       // n + 2
    std::vector<std::uint32_t> next;       // n + 2
    std::vector<std::uint32_t> succ_start; // n + 1 offsets into `succ`
    std::vector<std::uint32_t> succ;       // readers at build time, ascending; then a pending addend's product
    VisitSet forward_marks;                // the nodes each search has reached
    VisitSet backward_marks;
    std::vector<Frame> forward_stack;
    std::vector<Frame> backward_stack;
    std::vector<std::uint32_t> forward_seen;
    std::vector<std::uint32_t> backward_seen;
    // Edges accepted after the build: addend -> the products that now read it.
    // Only looked up, never iterated.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> extra_succ;

    std::uint32_t n_nodes() const { return succ_start.empty() ? 0 : static_cast<std::uint32_t>(succ_start.size() - 1); }
    std::uint32_t head() const { return n_nodes(); }
    std::uint32_t tail() const { return n_nodes() + 1; }
};

// A fold edge (addend node, product node).
using FoldEdge = std::pair<std::uint32_t, std::uint32_t>;

// Builds the order over every node of `program`. `fold_edges` are sorted
// ascending without repeats; `product` is the product being fused and
// `pending` the addends accepted for it so far, whose edges are not yet in its
// operand list. Ready nodes that are not products go first; a product waits
// while addends that may fold into it are unplaced.
TopoOrder topo_order(const IrProgram& program, std::span<const FoldEdge> fold_edges, std::uint32_t product,
                     std::span<const std::uint32_t> pending);

// Whether product `y` may read addend `x`: false when y already reaches x (the
// edge would close a cycle; the order is left as it was). Otherwise the order
// is repaired to put x before y, the edge x -> y is recorded, and the answer is
// true. An addend appended to the program after the build always passes.
bool topo_path_check(TopoOrder& order, const IrProgram& program, std::uint32_t y, std::uint32_t x);

}  // namespace kelto
