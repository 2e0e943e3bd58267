// Symbolic differentiation: derivatives are new nodes of the same graph,
// built only through its builders, so they fold, simplify and intern like the
// expressions a user writes.
//
// The order in which each rule builds its terms is fixed: it decides the new
// NodeIds, hence the operand order of every Add and Mul, the order of sums
// and the text of the derivative expressions. Every entry point takes the
// graph exclusively and walks it with explicit stacks, so expressions of any
// depth differentiate without exhausting the call stack. Failures are fatal
// (kelto::Panic); the nodes built up to then stay in the graph.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph/graph.h"

namespace kelto {

// ---- local rules ----

// The derivative of unary function `kind` at `x`, without the chain factor.
// Fatal for trigamma, whose derivative is not available.
NodeId unary_derivative(Graph& g, UnaryKind kind, NodeId x);

// (d/da, d/db) of kind(a, b). A partial that is not wanted is the zero node,
// except that d/da of mod is always the one node.
std::pair<NodeId, NodeId> binary_partials(Graph& g, BinaryKind kind, NodeId a, NodeId b, bool want_a,
                                          bool want_b);

// Empties `out`, then appends the operands of `node` that carry a derivative
// (never a comparison's operands or a select's condition; for a call, the
// arguments on the callee output's differentiable flow), duplicates kept.
void differentiable_operands(const Graph& g, NodeId node, std::vector<NodeId>& out);

// ---- sweeps ----

// The tangent of each root with respect to `symbol`, in root order. `marks`
// must be reset for the graph's current node count; afterwards it maps every
// node of the roots' differentiable cone to its tangent NodeId.
std::vector<NodeId> forward_sweep(Graph& g, std::span<const NodeId> roots, SymbolId symbol, MarkSet& marks);

// The tangent of one node, with a mark set of the graph's own pool.
NodeId tangent_of(Graph& g, NodeId node, SymbolId symbol);

// The adjoint of `root` with respect to each wanted symbol, in list order (a
// symbol listed twice gets its node twice; the zero node where the root does
// not depend on a symbol).
std::vector<NodeId> reverse_sweep(Graph& g, NodeId root, std::span<const SymbolId> wanted);

// The gradient of one output: one reverse sweep.
inline std::vector<NodeId> gradient(Graph& g, NodeId output, std::span<const SymbolId> wrt) {
    return reverse_sweep(g, output, wrt);
}

// ---- partial derivatives of functions ----

// The index of the output of `f` holding d output / d column (parameters,
// then globals), appended on first request and reused after.
std::uint32_t partial(Graph& g, FuncId f, std::uint32_t output, std::uint32_t column);
// One output index per column, in the given order (distinct columns):
// 16 or more missing partials come from one reverse sweep, fewer from one
// forward sweep each.
std::vector<std::uint32_t> partials(Graph& g, FuncId f, std::uint32_t output,
                                    std::span<const std::uint32_t> columns);

// ---- Jacobians ----

struct JacobianEntry {
    std::uint64_t column = 0;  // position in the requested inputs
    NodeId node{};
};
using JacobianRow = std::vector<JacobianEntry>;

// The structurally nonzero entries of d outputs / d inputs, one row per
// output. Within a row the columns ascend strictly and no entry is the zero
// node. A row that depends on at most 15 distinct inputs is filled by forward
// sweeps (one per input column, shared by all such rows), a row with 16 or
// more by one reverse sweep. An input requested in several columns (or two
// inputs of one name) gets its derivative in every one of them.
std::vector<JacobianRow> jacobian_entries(Graph& g, std::span<const NodeId> outputs,
                                          std::span<const SymbolId> inputs);

// outputs.size() x inputs.size() nodes, row-major; structurally zero places
// hold the zero node.
std::vector<NodeId> dense_jacobian(Graph& g, std::span<const NodeId> outputs, std::span<const SymbolId> inputs);

// The nonzero entries row by row, ascending columns within a row, with their
// pattern: nodes[k] is entry (rows[k], cols[k]).
struct SparseJacobian {
    std::vector<NodeId> nodes;
    std::vector<std::uint64_t> rows;
    std::vector<std::uint64_t> cols;
};
SparseJacobian sparse_jacobian(Graph& g, std::span<const NodeId> outputs, std::span<const SymbolId> inputs);

}  // namespace kelto
