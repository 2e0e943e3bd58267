// Cones: the nodes a set of roots depends on. Walks use an explicit stack, so
// a graph of any depth is fine.
#include <unordered_set>

#include "base/fatal.h"
#include "base/sort_short.h"
#include "graph/cone_walk.h"
#include "graph/graph.h"

namespace kelto {

std::vector<NodeId> Graph::walk_cone(std::span<const NodeId> roots, MarkSet& set, bool enter_globals) const {
    set.reset(n_nodes());
    // Only spare pushes: the calls of one call site share an argument range,
    // and a callee's globals or a binding's values are needed once per walk.
    std::unordered_set<std::uint64_t> lists_pushed;
    std::unordered_set<std::uint32_t> callees_pushed;
    std::unordered_set<std::uint32_t> bindings_pushed;
    std::vector<NodeId> call_operands;
    auto operands_of = [&](NodeId n) -> Operands {
        const Node& rec = node(n);
        if (rec.kind() == NodeKind::Solve) {
            // The components of one system share their list: it is pushed once.
            if (!lists_pushed.insert(system_key(rec)).second) return Operands();
            return operands(n);
        }
        if (rec.kind() != NodeKind::CallOutput) return operands(n);
        std::uint32_t target = rec.w1();
        CallTargetPair pair = call_target_pair(target);
        BindingId b = call_target_binding(target);
        call_operands.clear();
        if (lists_pushed.insert(range_key({rec.w2(), rec.w3()})).second) {
            std::span<const NodeId> args = pool_slice({rec.w2(), rec.w3()});
            call_operands.insert(call_operands.end(), args.begin(), args.end());
        }
        if (enter_globals && callees_pushed.insert(raw(pair.callee)).second) {
            GlobalsList globals = func(pair.callee).globals(*this);
            call_operands.insert(call_operands.end(), globals->begin(), globals->end());
        }
        if (b != kNoBinding && bindings_pushed.insert(raw(b)).second) {
            std::span<const NodeId> values = pool_slice(binding(b).values);
            call_operands.insert(call_operands.end(), values.begin(), values.end());
        }
        return Operands::borrowed(call_operands);
    };

    std::vector<NodeId> result;
    kelto::walk_cone_unseen(roots, operands_of, [&](NodeId n) { return set.marked(n); }, [&](NodeId n) {
        if (set.marked(n)) return false;
        node(n);  // fatal for an id past the graph
        set.mark(n, raw(n));
        result.push_back(n);
        return true;
    });
    return result;
}

std::vector<NodeId> Graph::cone(std::span<const NodeId> roots, bool enter_globals) const {
    LocalMarkSet set;
    return walk_cone(roots, set.get(), enter_globals);
}

std::vector<NodeId> Graph::sorted_cone(std::span<const NodeId> roots, MarkSet& set) const {
    std::vector<NodeId> ids = walk_cone(roots, set, true);
    if (ids.empty()) return ids;
    sort_short(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) set.mark(ids[i], static_cast<std::uint32_t>(i));
    return ids;
}

}  // namespace kelto
