// Functions, call targets, bindings and call-output nodes.
#include <memory>

#include "base/fatal.h"
#include "base/sort_short.h"
#include "graph/graph.h"

namespace kelto {
namespace {

// The top bit of a binding slot marks a bound value; the other 31 bits index the bound values, or
// the call's own arguments when the bit is clear.
constexpr std::uint32_t kBoundBit = 0x80000000u;

using Pair = std::pair<std::uint32_t, NodeId>;

// What a call passes for the callee parameter with binding slot `slot`: a
// bound value when bit 31 is set, else one of the call's own arguments.
NodeId slot_arg(std::int32_t slot, std::span<const NodeId> own, std::span<const NodeId> bound) {
    // E.g. slot 0x80000001 reads bound[1], and slot 2 reads own[2].
    auto w = static_cast<std::uint32_t>(slot);
    if (w & kBoundBit) return at(bound, w & ~kBoundBit);
    return at(own, w);
}

// Sorts by parameter position, then raw id, so among duplicates of a position intern_binding keeps
// the smallest id.
bool pair_less(const Pair& x, const Pair& y) {
    if (x.first != y.first) return x.first < y.first;
    return raw(x.second) < raw(y.second);
}

}  // namespace

// Only CallOutput nodes apply: w1 is the call target, and w2 and w3 are the start and length of
// the argument range.
CallSite call_site_of(const Graph& graph, const Node& node) {
    if (node.kind() != NodeKind::CallOutput) fatal_unreachable();
    return CallSite{graph.call_target_pair(node.w1()).callee, graph.call_target_binding(node.w1()), node.w2(),
                    node.w3()};
}

// Each output becomes an OutputTag::Node entry with the own key, in the given order.
FuncId Graph::register_func(std::string_view name, std::span<const SymbolId> params,
                            std::span<const NodeId> outputs) {
    FuncId id = add_func(std::make_unique<Func>(std::string(name), std::vector<SymbolId>(params.begin(), params.end())));
    Func& f = func(id);
    for (NodeId o : outputs) f.add_output(OutputTag::Node, raw(o), OutputKey::own());
    return id;
}

// A Zero output becomes the zero node without taking a call target.
NodeId Graph::call_output(FuncId callee, std::uint32_t output, BindingId binding, PoolRange args) {
    const Func& f = func(callee);
    if (f.output(output).tag == OutputTag::Zero) return zero();
    std::uint32_t target = call_target(callee, output, binding);
    // A bound call hashes like the full argument list it stands for, so the
    // entry must exist before the node is interned.
    if (binding != kNoBinding && !call_list_hash(binding, args)) {
        Operands full = call_args(target, args);
        record_call_list_hash(binding, args, list_hash(full.as_slice()));
    }
    // With a binding, args holds only the unbound arguments; call_args rebuilds the full list.
    return intern(make_node(NodeKind::CallOutput, 0, target, args.start, args.len));
}

// No pairs means no binding; an equal binding already interned for this callee is reused.
BindingId Graph::intern_binding(FuncId callee, std::span<const std::pair<std::uint32_t, NodeId>> pairs) {
    if (pairs.empty()) return kNoBinding;
    std::vector<Pair> sorted(pairs.begin(), pairs.end());
    sort_short(sorted, pair_less);
    std::vector<std::uint32_t> positions;
    std::vector<NodeId> values;
    for (const Pair& p : sorted) {
        if (!positions.empty() && positions.back() == p.first) continue;
        positions.push_back(p.first);
        values.push_back(p.second);
    }
    PoolRange value_range = intern_list(values);
    BindingId found = find_binding(callee, positions, value_range);
    if (found != kNoBinding) return found;

    // E.g. with 4 parameters and positions {1, 3}, slots are [0, bound|0, 1, bound|1], and the
    // call passes two own arguments.
    std::uint32_t n = func(callee).n_params();
    std::vector<std::int32_t> slots;
    slots.reserve(n);
    std::uint32_t j = 0, unbound = 0;
    for (std::uint32_t p = 0; p < n; ++p) {
        if (j < positions.size() && positions[j] == p) {
            slots.push_back(static_cast<std::int32_t>(j | kBoundBit));
            ++j;
        } else {
            slots.push_back(static_cast<std::int32_t>(unbound++));
        }
    }
    return add_binding(Binding{std::move(positions), std::move(slots), value_range, callee});
}

Operands Graph::call_args(std::uint32_t target, PoolRange args) const {
    BindingId b = call_target_binding(target);
    // Rejects a range whose end would pass kNone.
    if (args.start > kNone - args.len) fatal("argument range overflows");
    std::span<const NodeId> own = pool_slice(args);
    // Unbound calls borrow the pool slice; bound calls get a new list in parameter order.
    if (b == kNoBinding) return Operands::borrowed(own);

    const Binding& bind = binding(b);
    std::span<const NodeId> bound = pool_slice(bind.values);
    std::vector<NodeId> full;
    full.reserve(bind.slots.size());
    for (std::int32_t s : bind.slots) full.push_back(slot_arg(s, own, bound));
    return Operands::owned(std::move(full));
}

// Columns past the parameters read the callee's globals: with 3 parameters, column 4 is global 1.
NodeId Graph::call_arg(std::uint32_t target, PoolRange args, std::uint32_t column) const {
    CallTargetPair pair = call_target_pair(target);
    const Func& f = func(pair.callee);
    std::uint32_t n_params = f.n_params();
    if (column >= n_params) {
        GlobalsList globals = f.globals(*this);
        if (!globals) fatal("just found");
        return at(*globals, column - n_params);
    }
    std::span<const NodeId> own = pool_slice(args);
    BindingId b = call_target_binding(target);
    if (b == kNoBinding) return at(own, column);
    const Binding& bind = binding(b);
    // Maps one column through its slot, as call_args does, without building the full list.
    std::int32_t slot = at(bind.slots, column);
    return slot_arg(slot, own, pool_slice(bind.values));
}

}  // namespace kelto
