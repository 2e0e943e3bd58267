// Merge: joins Call nodes that call one body the same way and cannot depend
// on each other into one Call with more instances.
//
// A node's level counts the Calls on the longest path that ends at it, so
// two Calls of one level never read each other. Runs only after a callee
// template was spliced in, which is what brings a callee's calls beside the
// caller's own.
#include <algorithm>
#include <unordered_map>

#include "base/fatal.h"
#include "compile/phases.h"
#include "graph/intern_table.h"

namespace kelto {
namespace {

constexpr std::uint32_t kNoList = kNone;

// The six parts of a merge key; `instances` is not one of them.
struct MergeKey {
    const std::vector<std::uint32_t>* arg_map;  // null when absent
    std::uint32_t body, args_per_instance, level;
    bool stateful, pure;

    friend bool operator==(const MergeKey& a, const MergeKey& b) {
        const bool maps_equal = (a.arg_map == nullptr) == (b.arg_map == nullptr) &&
                                (a.arg_map == nullptr || *a.arg_map == *b.arg_map);
        return maps_equal && a.body == b.body && a.args_per_instance == b.args_per_instance &&
               a.level == b.level && a.stateful == b.stateful && a.pure == b.pure;
    }
};

struct MergeKeyHash {
    std::size_t operator()(const MergeKey& k) const {
        WordHasher h;
        h.add(k.arg_map ? k.arg_map->size() + 1 : 0);
        if (k.arg_map) {
            for (std::uint32_t w : *k.arg_map) h.add(w);
        }
        h.add(k.body);
        h.add(k.args_per_instance);
        h.add(k.level);
        h.add((k.stateful ? 2u : 0u) | (k.pure ? 1u : 0u));
        return static_cast<std::size_t>(h.h);
    }
};

// Operand lists of instances, compared by content.
struct OperandsHash {
    std::size_t operator()(const std::vector<IrOperand>& ops) const {
        WordHasher h;
        h.add(ops.size());
        for (const IrOperand& o : ops) {
            h.add((std::uint64_t{static_cast<std::uint32_t>(o.kind)} << 32) | o.index);
            h.add(o.output);
        }
        return static_cast<std::size_t>(h.h);
    }
};

// Where the outputs of a removed Call went: its new node and, per instance,
// the merged instance, then the outputs per instance last.
struct Moved {
    std::uint32_t node = 0;
    std::vector<std::uint32_t> instance_map;
};

std::uint32_t per(std::uint32_t total, std::uint32_t k) {
    if (k == 0) fatal_divide_by_zero();
    return total / k;
}

// Per node, the number of Calls on the longest path that ends at it.
std::vector<std::uint32_t> call_levels(const IrProgram& program) {
    const auto n = static_cast<std::uint32_t>(program.nodes.size());
    std::vector<std::uint32_t> level(n, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t highest = 0;
        for (const IrOperand& op : program.operands_of(i)) {
            if (op.is_node()) highest = std::max(highest, at(level, op.index));
        }
        level[i] = (program.nodes[i].kind == OpKind::Call ? 1 : 0) + highest;
    }
    return level;
}

// The Calls of each merge key, ascending, the keys in order of first Call.
std::vector<std::vector<std::uint32_t>> calls_by_key(const IrProgram& program, std::span<const std::uint32_t> level) {
    std::unordered_map<MergeKey, std::uint32_t, MergeKeyHash> group_of;
    std::vector<std::vector<std::uint32_t>> groups;
    for (std::uint32_t i = 0; i < program.nodes.size(); ++i) {
        const IrNode& node = program.nodes[i];
        if (node.kind != OpKind::Call) continue;
        const std::vector<std::uint32_t>* map = node.list == kNoList ? nullptr : &at(program.lists, node.list);
        MergeKey key{map, node.body(), node.args_per_instance(), level[i], node.stateful, node.pure};
        auto [it, fresh] = group_of.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    return groups;
}

// The distinct instances of one group's Calls, in order of first appearance:
// an instance is its arguments and, for a stateful call, its prolog's.
struct MergedInstances {
    std::unordered_map<std::vector<IrOperand>, std::uint32_t, OperandsHash> distinct;
    std::vector<IrOperand> args, prolog_args;
    std::uint32_t state_per_instance = 0, outputs_per_instance = 0;
};

// Adds the instances of Call `m` and marks it (and its prolog) removed.
void take_instances(const IrProgram& program, std::uint32_t m, MergedInstances& merged,
                    std::vector<std::uint8_t>& removed, Moved& mv) {
    const IrNode& node = program.nodes[m];
    if (node.kind != OpKind::Call) fatal_unreachable();
    const std::uint32_t k = node.instances();
    std::span<const IrOperand> ops = program.operands_of(m);
    std::span<const IrOperand> prolog_ops;
    std::uint32_t prolog_per_instance = 0;
    if (node.stateful) {
        if (ops.empty()) fatal("a state");
        const IrOperand state = ops.back();
        if (!state.is_node() || state.output != 0) {
            fatal_unreachable("a stateful call's last operand is its state");
        }
        const IrNode& prolog = at(program.nodes, state.index);
        if (prolog.kind != OpKind::CallProlog) fatal_unreachable();
        ops = ops.first(ops.size() - 1);
        prolog_ops = program.operands_of(state.index);
        prolog_per_instance = per(static_cast<std::uint32_t>(prolog_ops.size()), k);
        merged.state_per_instance = per(prolog.width, k);
        removed[state.index] = 1;
    }
    const std::uint32_t a = per(static_cast<std::uint32_t>(ops.size()), k);
    merged.outputs_per_instance = per(node.width, k);
    std::vector<IrOperand> key;
    for (std::uint32_t i = 0; i < k; ++i) {
        const std::span<const IrOperand> own = ops.subspan(std::size_t(i) * a, a);
        key.assign(own.begin(), own.end());
        if (node.stateful) {
            const std::span<const IrOperand> state_args =
                prolog_ops.subspan(std::size_t(i) * prolog_per_instance, prolog_per_instance);
            key.insert(key.end(), state_args.begin(), state_args.end());
        }
        auto [it, fresh] = merged.distinct.try_emplace(key, static_cast<std::uint32_t>(merged.distinct.size()));
        if (fresh) {
            merged.args.insert(merged.args.end(), own.begin(), own.end());
            if (node.stateful) merged.prolog_args.insert(merged.prolog_args.end(), key.begin() + a, key.end());
        }
        mv.instance_map.push_back(it->second);
    }
    removed[m] = 1;
}

// Appends one Call (after its merged prolog, for stateful calls) over the
// distinct instances of `members`, and records where each member went.
void merge_group(IrProgram& program, std::span<const std::uint32_t> members, std::vector<std::uint8_t>& removed,
                 std::unordered_map<std::uint32_t, Moved>& moved) {
    MergedInstances merged;
    const IrNode first = program.nodes[members[0]];
    for (std::uint32_t m : members) take_instances(program, m, merged, removed, moved[m]);
    const auto k = static_cast<std::uint32_t>(merged.distinct.size());
    if (first.stateful) {
        const IrNode& old_prolog = program.nodes[program.operands_of(members[0]).back().index];
        IrNode prolog = old_prolog;
        prolog.f[1] = k;
        prolog.width = k * merged.state_per_instance;
        prolog.pure = true;
        merged.args.push_back(IrOperand::node(program.append(prolog, merged.prolog_args)));
    }
    IrNode call = first;
    call.f[1] = k;
    call.width = k * merged.outputs_per_instance;
    const std::uint32_t merged_node = program.append(call, merged.args);
    for (std::uint32_t m : members) {
        auto it = moved.find(m);
        if (it == moved.end()) fatal("just moved");
        it->second.node = merged_node;
        it->second.instance_map.push_back(merged.outputs_per_instance);
    }
}

// Points every reader of a removed Call at the merged one.
void redirect_readers(IrProgram& program, const std::unordered_map<std::uint32_t, Moved>& moved) {
    auto redirect = [&](IrOperand& op) {
        if (!op.is_node()) return;
        auto it = moved.find(op.index);
        if (it == moved.end()) return;
        const std::vector<std::uint32_t>& m = it->second.instance_map;
        if (m.empty()) fatal("the width last");
        const std::uint32_t r = m.back();
        if (r == 0) fatal_divide_by_zero();
        op.output = op.output % r + r * at(m, op.output / r);
        op.index = it->second.node;
    };
    for (IrOperand& op : program.operands) redirect(op);
    for (IrOperand& op : program.outputs) redirect(op);
}

// Drops the removed nodes and renumbers the rest in order.
void drop_removed(IrProgram& program, std::vector<std::uint8_t>& removed) {
    const auto total = static_cast<std::uint32_t>(program.nodes.size());
    removed.resize(total, 0);
    std::vector<std::uint32_t> renumber(total, kNone);
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < total; ++i) {
        if (!removed[i]) renumber[i] = next++;
    }
    for (IrOperand& op : program.operands) {
        if (op.is_node()) op.index = at(renumber, op.index);
    }
    for (IrOperand& op : program.outputs) {
        if (op.is_node()) op.index = at(renumber, op.index);
    }
    if (program.nan_node) {
        const std::uint32_t r = at(renumber, *program.nan_node);
        program.nan_node = r == kNone ? std::nullopt : std::optional<std::uint32_t>(r);
    }
    std::vector<IrNode> kept;
    kept.reserve(next);
    for (std::uint32_t i = 0; i < total; ++i) {
        if (!removed[i]) kept.push_back(program.nodes[i]);
    }
    program.nodes = std::move(kept);
}

}  // namespace

void merge_calls(IrProgram& program) {
    const std::vector<std::uint32_t> level = call_levels(program);
    std::vector<std::uint8_t> removed(program.nodes.size(), 0);
    std::unordered_map<std::uint32_t, Moved> moved;
    for (const std::vector<std::uint32_t>& members : calls_by_key(program, level)) {
        if (members.size() >= 2) merge_group(program, members, removed, moved);
    }
    if (moved.empty()) return;
    redirect_readers(program, moved);
    drop_removed(program, removed);
}

}  // namespace kelto
