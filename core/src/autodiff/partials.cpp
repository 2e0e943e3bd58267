// Partial derivatives of a function's outputs, kept as further outputs of the
// same Func (key: derivative of output o by column p), so that the derivative
// of a call is itself a call of that function with the same arguments.
// Columns are the parameters, then the globals.
#include <vector>

#include "autodiff/autodiff.h"
#include "base/fatal.h"
#include "graph/graph.h"

namespace kelto {
namespace {

// Up to this many missing partials of one output, each costs one forward
// sweep; more are computed together by one reverse sweep.
constexpr std::size_t kMaxForwardPartials = 15;

OutputTag tag_of(const Graph& g, NodeId d) { return d == g.zero() ? OutputTag::Zero : OutputTag::Node; }

}  // namespace

std::uint32_t partial(Graph& g, FuncId f, std::uint32_t output, std::uint32_t column) {
    if (std::optional<std::uint32_t> found = g.func(f).partial(output, column)) return *found;
    FuncOutput out = g.func(f).output(output);
    OutputTag tag = OutputTag::Zero;
    NodeId d = g.zero();
    if (out.tag == OutputTag::Node) {
        d = tangent_of(g, NodeId{out.value}, g.param_symbol(f, column));
        tag = tag_of(g, d);
    }
    return g.func(f).add_output(tag, raw(d), OutputKey::derivative(output, column));
}

std::vector<std::uint32_t> partials(Graph& g, FuncId f, std::uint32_t output,
                                    std::span<const std::uint32_t> columns) {
    FuncOutput out = g.func(f).output(output);
    if (out.tag == OutputTag::Node) {
        std::vector<std::uint32_t> missing;
        for (std::uint32_t p : columns) {
            if (!g.func(f).partial(output, p)) missing.push_back(p);
        }
        if (missing.size() > kMaxForwardPartials) {
            std::vector<SymbolId> symbols;
            symbols.reserve(missing.size());
            for (std::uint32_t p : missing) symbols.push_back(g.param_symbol(f, p));
            std::vector<NodeId> adj = reverse_sweep(g, NodeId{out.value}, symbols);
            for (std::size_t i = 0; i < missing.size(); ++i) {
                g.func(f).add_output(tag_of(g, adj[i]), raw(adj[i]), OutputKey::derivative(output, missing[i]));
            }
        }
    }
    std::vector<std::uint32_t> outs;
    outs.reserve(columns.size());
    for (std::uint32_t p : columns) outs.push_back(partial(g, f, output, p));
    return outs;
}

}  // namespace kelto
