// Jacobian assembly: the structurally nonzero entries of d outputs / d inputs.
//
// The dependency flow says which inputs each row can depend on. A row with
// few dependencies is cheaper by forward sweeps, which every such row needing
// a column shares; a row with many by one reverse sweep of its own.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "autodiff/autodiff.h"
#include "base/fatal.h"

namespace kelto {
namespace {

// Rows with at most this many dependencies take forward sweeps.
constexpr std::size_t kMaxForwardDependencies = 15;

// The requested inputs with repeats folded: one internal column per distinct
// symbol (in order of first request) and the requested columns it stands for.
struct DistinctInputs {
    std::vector<SymbolId> symbols;
    std::vector<std::vector<std::uint64_t>> columns;
    bool repeats = false;
};

DistinctInputs distinct_inputs(std::span<const SymbolId> inputs) {
    DistinctInputs d;
    std::unordered_map<std::uint32_t, std::size_t> index;
    for (std::size_t c = 0; c < inputs.size(); ++c) {
        auto [it, fresh] = index.emplace(raw(inputs[c]), d.symbols.size());
        if (fresh) {
            d.symbols.push_back(inputs[c]);
            d.columns.emplace_back();
        } else {
            d.repeats = true;
        }
        d.columns[it->second].push_back(c);
    }
    return d;
}

// Rewrites a row over distinct columns into the requested columns: every
// column that requested a symbol gets its derivative.
JacobianRow spread_row(const JacobianRow& row, const DistinctInputs& d) {
    JacobianRow out;
    for (const JacobianEntry& e : row) {
        for (std::uint64_t c : d.columns[e.column]) out.push_back({c, e.node});
    }
    std::sort(out.begin(), out.end(), [](const JacobianEntry& x, const JacobianEntry& y) { return x.column < y.column; });
    return out;
}

}  // namespace

std::vector<JacobianRow> jacobian_entries(Graph& g, std::span<const NodeId> outputs,
                                          std::span<const SymbolId> inputs) {
    // A symbol requested twice would otherwise keep only its later column in
    // the flow's map, leaving the earlier column empty.
    DistinctInputs distinct = distinct_inputs(inputs);
    const std::vector<SymbolId>& symbols = distinct.symbols;

    std::vector<std::vector<std::uint32_t>> deps(outputs.size());
    {
        SymbolColumns wanted;
        for (std::size_t c = 0; c < symbols.size(); ++c) wanted.set(symbols[c], static_cast<std::uint32_t>(c));
        FlowAnalysis flow = g.flow(outputs, FlowMode::Differentiable, wanted, static_cast<std::uint32_t>(symbols.size()));
        for (std::size_t r = 0; r < outputs.size(); ++r) deps[r] = flow.set_of(outputs[r]).members();
    }

    std::vector<JacobianRow> rows(outputs.size());
    std::vector<std::vector<std::size_t>> rows_of_column(symbols.size());
    for (std::size_t r = 0; r < outputs.size(); ++r) {
        const std::vector<std::uint32_t>& d = deps[r];
        if (d.size() <= kMaxForwardDependencies) {
            for (std::uint32_t c : d) at(rows_of_column, c).push_back(r);
            continue;
        }
        std::vector<SymbolId> wrt;
        wrt.reserve(d.size());
        for (std::uint32_t c : d) wrt.push_back(at(symbols, c));
        std::vector<NodeId> adj = reverse_sweep(g, outputs[r], wrt);
        for (std::size_t k = 0; k < d.size(); ++k) rows[r].push_back({d[k], adj[k]});
    }

    MarkSet marks = g.take_mark_set();
    std::vector<NodeId> roots;
    for (std::size_t c = 0; c < symbols.size(); ++c) {
        const std::vector<std::size_t>& listed = rows_of_column[c];
        if (listed.empty()) continue;
        marks.reset(g.n_nodes());
        roots.clear();
        for (std::size_t r : listed) roots.push_back(outputs[r]);
        std::vector<NodeId> tangents = forward_sweep(g, roots, symbols[c], marks);
        for (std::size_t k = 0; k < listed.size(); ++k) at(rows, listed[k]).push_back({c, tangents[k]});
    }
    g.give_back_mark_set(std::move(marks));

    for (JacobianRow& row : rows) {
        std::erase_if(row, [&g](const JacobianEntry& e) { return e.node == g.zero(); });
        if (distinct.repeats) row = spread_row(row, distinct);
    }
    return rows;
}

std::vector<NodeId> dense_jacobian(Graph& g, std::span<const NodeId> outputs, std::span<const SymbolId> inputs) {
    std::vector<JacobianRow> rows = jacobian_entries(g, outputs, inputs);
    std::size_t width = inputs.size();
    std::vector<NodeId> out(rows.size() * width, g.zero());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const JacobianEntry& e : rows[r]) at(out, r * width + e.column) = e.node;
    }
    return out;
}

SparseJacobian sparse_jacobian(Graph& g, std::span<const NodeId> outputs, std::span<const SymbolId> inputs) {
    std::vector<JacobianRow> rows = jacobian_entries(g, outputs, inputs);
    SparseJacobian s;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const JacobianEntry& e : rows[r]) {
            s.nodes.push_back(e.node);
            s.rows.push_back(r);
            s.cols.push_back(e.column);
        }
    }
    return s;
}

}  // namespace kelto
