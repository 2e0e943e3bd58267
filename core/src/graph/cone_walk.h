// The one depth-first walk over the cone of a set of roots. Its users differ
// only in what a node's operands are (plain operands, the differentiable ones,
// call arguments once per call) and in what a visit records, so both are
// parameters. The walk keeps its own stack: graphs of any depth are fine.
#pragma once

#include <span>
#include <type_traits>
#include <vector>

#include "base/ids.h"

namespace kelto {

// The pre-order walk (walk_cone below without a `leave`), with a test that
// spares pushes: an operand for which `seen` holds is not pushed at all. `visit(n)` must return
// false, with no effect, whenever `seen(n)` holds (a set only grows during a
// walk, so an operand seen when pushed would be seen when taken). The visits
// that return true come in the same order as with walk_cone; wide nodes whose
// operands are mostly visited already (rows and columns of a product) then
// cost one test per operand instead of a push, a pop and a visit.
template <class OperandsOf, class Seen, class Visit>
void walk_cone_unseen(std::span<const NodeId> roots, OperandsOf&& operands_of, Seen&& seen, Visit&& visit) {
    std::vector<NodeId> stack(roots.begin(), roots.end());
    stack.reserve(roots.size() + 64);
    while (!stack.empty()) {
        const NodeId n = stack.back();
        stack.pop_back();
        if (!visit(n)) continue;
        for (NodeId op : operands_of(n)) {
            if (!seen(op)) stack.push_back(op);
        }
    }
}

// The `leave` of a walk that needs no post-order.
struct NoLeave {
    void operator()(NodeId) const {}
};

// walk_cone with a `leave`.
template <class OperandsOf, class Visit, class Leave>
void walk_post_order(std::span<const NodeId> roots, OperandsOf&& operands_of, Visit&& visit, Leave&& leave) {
    struct Entry {
        NodeId node;
        bool entered;  // its operands are on the stack above it
    };
    std::vector<Entry> stack;
    stack.reserve(roots.size() + 64);
    for (NodeId r : roots) stack.push_back({r, false});
    while (!stack.empty()) {
        const Entry e = stack.back();
        if (e.entered) {
            stack.pop_back();
            leave(e.node);
            continue;
        }
        if (!visit(e.node)) {
            stack.pop_back();
            continue;
        }
        stack.back().entered = true;
        for (NodeId op : operands_of(e.node)) stack.push_back({op, false});
    }
}

// The stack starts as `roots`; the last entry is taken first. `visit(n)` runs
// for every entry taken and returns whether `n` is new to the walk: only then
// is `operands_of(n)` (any range of NodeId, read at once) pushed, in its
// order. So nodes are visited in pre-order, the last root and the last
// operand first. With a `leave`, `leave(n)` runs once everything pushed for a
// new `n` has been taken: post-order, for walks that build a node's result
// from its operands' results.
template <class OperandsOf, class Visit, class Leave = NoLeave>
void walk_cone(std::span<const NodeId> roots, OperandsOf&& operands_of, Visit&& visit, Leave&& leave = Leave{}) {
    constexpr bool kPostOrder = !std::is_same_v<std::remove_cvref_t<Leave>, NoLeave>;
    if constexpr (!kPostOrder) {
        walk_cone_unseen(roots, operands_of, [](NodeId) { return false; }, visit);
    } else {
        walk_post_order(roots, operands_of, visit, leave);
    }
}

}  // namespace kelto
