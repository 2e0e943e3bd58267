// Derivative terms that the tangent rules and the adjoint rules build alike.
// Internal to the autodiff sources.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "autodiff/autodiff.h"
#include "graph/graph.h"

namespace kelto::autodiff_terms {

// n * a^(n - 1), built as c, then the power, then their product; c is the
// zero node for n = 0, the one node for n = 1, else the plain constant n.
NodeId powi_factor(Graph& g, NodeId a, std::int64_t n);

// The coefficient of each moving element of a product x0 * ... * x(L-1): the
// product of every other element, as prefix[i] * suffix. All L + 1 prefix
// products are built first, then the suffix pass runs from the last element
// down, building a coefficient for each moving element and then the next
// suffix for every element. Elements that do not move keep the zero node.
std::vector<NodeId> product_coefficients(Graph& g, std::span<const NodeId> xs, const std::vector<bool>& moving);

// Whether element i replaces the kept one in the left-to-right scan that a
// min or max derivative follows: 1.0 where the running extreme `kept` (of
// the elements before i) differs from `next` (the extreme with element i),
// else 0.0. The derivative so follows the element whose value the reduction
// gives: a strictly better element replaces the kept one, a tie keeps the
// earlier, a NaN never replaces a number (min and max skip NaN) and a number
// replaces a kept NaN. When every element is NaN each one replaces the one
// before, so the derivative follows the last.
NodeId scan_replaces(Graph& g, NodeId kept, NodeId next);

// A Solve record's system as both rules start from it: the list split into
// the n x n matrix (row-major) and the right-hand side, copied so that they
// survive the pool growing, and the ids of all n components, built again
// through the builder (which finds them) right after the split.
struct SolveOperands {
    std::size_t n = 0;
    std::vector<NodeId> a;
    std::vector<NodeId> b;
    std::vector<NodeId> x;
};
SolveOperands solve_operands(Graph& g, const Node& rec);

// The partials of a call's callee output, as the tangent and the adjoint
// rules of CallOutput both walk them. For each argument column that flows
// into the output, in flow order, `pick(argument)` gives the node the partial
// goes with, or NodeId{kNone} to skip the column. The picked columns' partials
// are derived together; then, column by column, the partial's call output is
// built with the call's own arguments and binding and handed to
// `use(partial_call, picked)`, so the nodes `use` builds follow it directly.
template <class Pick, class Use>
void for_each_call_partial(Graph& g, const Node& rec, Pick pick, Use use) {
    std::uint32_t target = rec.w1();
    PoolRange args{rec.w2(), rec.w3()};
    CallTargetPair pair = g.call_target_pair(target);
    BindingId binding = g.call_target_binding(target);
    ColumnList flow = g.func_output_flow(pair.callee, pair.output);
    std::vector<std::uint32_t> columns;
    std::vector<NodeId> picked;
    for (std::uint32_t j : *flow) {
        NodeId p = pick(g.call_arg(target, args, j));
        if (p == NodeId{kNone}) continue;
        columns.push_back(j);
        picked.push_back(p);
    }
    std::vector<std::uint32_t> outs = partials(g, pair.callee, pair.output, columns);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        use(g.call_output(pair.callee, outs[i], binding, args), picked[i]);
    }
}

}  // namespace kelto::autodiff_terms
