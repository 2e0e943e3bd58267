// The bodies compiled for a function so far: a body compiled for some outputs
// serves every later request for a subset of them, so a function is compiled
// once per distinct need.
#include <algorithm>

#include "base/fatal.h"
#include "graph/func.h"
#include "graph/graph.h"

namespace kelto {
namespace {

constexpr std::uint32_t kPureParam = 2;

bool is_zero_output(const Func& f, std::uint32_t r) { return f.output(r).tag == OutputTag::Zero; }

}  // namespace

bool Func::covers(const BodyCacheEntry& entry, std::span<const std::uint32_t> requested) const {
    for (std::uint32_t r : requested) {
        check_index(r, n_outputs());
        if (is_zero_output(*this, r)) continue;
        if (r >= entry.map.size() || entry.map[r].flag != 1) return false;
    }
    return true;
}

std::vector<SymbolId> global_symbols(std::span<const NodeId> globals, const Graph& graph) {
    std::vector<SymbolId> out;
    out.reserve(globals.size());
    for (NodeId g : globals) {
        const Node& nd = graph.node(g);
        if (nd.kind() != NodeKind::Sym) fatal_unreachable("a global is a symbol");
        out.push_back(SymbolId{nd.w1()});
    }
    return out;
}

std::vector<SymbolId> body_input_list(std::span<const SymbolId> params, std::span<const SymbolId> globals) {
    std::vector<SymbolId> inputs(params.begin(), params.end());
    inputs.insert(inputs.end(), globals.begin(), globals.end());
    return inputs;
}

std::vector<std::uint8_t> body_pure_flags(std::span<const ParamKind> kinds, std::span<const SymbolId> globals) {
    std::vector<std::uint8_t> flags;
    flags.reserve(kinds.size() + globals.size());
    for (const ParamKind& k : kinds) flags.push_back(k.tag == kPureParam ? 1 : 0);
    flags.insert(flags.end(), globals.size(), 1);
    return flags;
}

std::pair<OutputMap, std::shared_ptr<const FunctionBody>> Func::body_for_outputs(
    const Graph& graph, std::span<const std::uint32_t> requested, BodyCompiler compile) const {
    if (fixed_body) {
        // A fixed body computes the outputs tagged as its own, at their values.
        for (std::uint32_t r : requested) check_index(r, n_outputs());
        OutputMap map(n_outputs());
        for (std::uint32_t i = 0; i < n_outputs(); ++i) {
            if (output(i).tag == OutputTag::FixedBody) map[i] = {1, output(i).value};
        }
        return {std::move(map), fixed_body};
    }
    {
        auto guard = body_cache_.mutex.lock();
        const BodyCacheEntry* chosen = nullptr;
        for (const BodyCacheEntry& e : body_cache_.entries) {
            if (covers(e, requested) && (chosen == nullptr || e.n_outputs < chosen->n_outputs)) chosen = &e;
        }
        if (chosen != nullptr) return {chosen->map, chosen->body};
    }

    // Compiled without the lock: the compile asks for the bodies of the
    // functions this one calls, and other threads may use the cache meanwhile.
    OutputMap map(n_outputs());
    std::vector<NodeId> nodes;
    for (std::uint32_t r : requested) {
        check_index(r, n_outputs());
        if (is_zero_output(*this, r) || map[r].flag == 1) continue;
        map[r] = {1, static_cast<std::uint32_t>(nodes.size())};
        nodes.push_back(NodeId{output(r).value});
    }
    std::vector<SymbolId> global_syms = global_symbols(*globals(graph), graph);
    std::vector<SymbolId> inputs = body_input_list(params, global_syms);
    std::vector<std::uint8_t> flags = body_pure_flags(param_kinds, global_syms);
    const bool any_pure = std::find(flags.begin(), flags.end(), std::uint8_t{1}) != flags.end();
    std::shared_ptr<const FunctionBody> body =
        any_pure ? compile(graph, nodes, inputs, std::span<const std::uint8_t>(flags))
                 : compile(graph, nodes, inputs, std::nullopt);
    if (!body) fatal("a compiled body");

    auto guard = body_cache_.mutex.lock();
    body_cache_.entries.push_back(BodyCacheEntry{map, body, nodes.size()});
    return {std::move(map), std::move(body)};
}

}  // namespace kelto
