// Grouping: which nodes of the cone lower together as one kernel.
//
// Dot rows against one shared column vector form one matrix-vector product,
// and row sets that are the same against several columns one matrix product.
// Every component of a linear system is a member; the components of one system
// form one Solve, systems that share their matrix one Solve with several
// right-hand sides, and small systems of one shape one batched Solve. Members
// with equal group level never depend on each other, which is what makes
// joining them safe. Independent instances of one callee that read the same
// outputs form one batched call.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/fatal.h"
#include "compile/phases.h"
#include "graph/graph.h"
#include "graph/intern_table.h"

namespace kelto {
namespace {

struct WordsHash {
    std::size_t operator()(const std::vector<std::uint32_t>& words) const {
        return static_cast<std::size_t>(list_word_hash(std::span<const std::uint32_t>(words)));
    }
};

// Groups that share one candidate key, each cluster ascending, clusters in
// the order of their first group.
class Clusters {
public:
    void add(std::vector<std::uint32_t> key, std::uint32_t group) {
        auto [it, fresh] = index_.try_emplace(std::move(key), static_cast<std::uint32_t>(lists_.size()));
        if (fresh) lists_.emplace_back();
        lists_[it->second].push_back(group);
    }
    const std::vector<std::vector<std::uint32_t>>& lists() const { return lists_; }

private:
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, WordsHash> index_;
    std::vector<std::vector<std::uint32_t>> lists_;
};

// The matrix of a system range: its first n * n ids, n = floor(sqrt(len)).
std::vector<NodeId> matrix_of(const Graph& graph, PoolRange system) {
    std::span<const NodeId> ids = graph.pool_slice(system);
    std::uint32_t n = isqrt(system.len);
    check_range(0, std::size_t(n) * n, ids.size());
    return {ids.begin(), ids.begin() + std::size_t(n) * n};
}

std::uint64_t row_hash(std::span<const NodeId> row) { return list_word_hash(row); }

// The rows of a group's members, sorted lexicographically.
std::vector<std::vector<NodeId>> sorted_rows(const Graph& graph, const CompileAnalysis& analysis, const Group& g) {
    std::vector<std::vector<NodeId>> rows;
    for (std::uint32_t m : g.members) {
        std::span<const NodeId> r = dot_halves(analysis, graph, m).row;
        rows.emplace_back(r.begin(), r.end());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Moves the members of every group of `cluster` after the first into the
// first, group after group; the others stay in place, empty.
void absorb_members(std::vector<Group>& groups, std::span<const std::uint32_t> cluster) {
    Group& first = groups[cluster[0]];
    for (std::size_t i = 1; i < cluster.size(); ++i) {
        Group& g = groups[cluster[i]];
        first.members.insert(first.members.end(), g.members.begin(), g.members.end());
        g.members.clear();
    }
}

// The instance of a call node: (binding, argument start, argument count).
std::array<std::uint32_t, 3> instance_of(const Graph& graph, const Node& nd) {
    return {raw(graph.call_target_binding(nd.w1())), nd.w2(), nd.w3()};
}

// Whether call members belong to at least two instances.
bool two_instances(const CompileAnalysis& analysis, const Graph& graph, std::span<const std::uint32_t> members) {
    if (members.empty()) return false;
    const auto first = instance_of(graph, graph.node(analysis.reachable[members[0]]));
    for (std::uint32_t m : members) {
        if (instance_of(graph, graph.node(analysis.reachable[m])) != first) return true;
    }
    return false;
}

// Per FuncId, 1 for a callee whose calls may be batched: one not inlined
// whose instances all take as many arguments as its first.
std::vector<std::uint8_t> grouped_callees(const CompileAnalysis& analysis, const Graph& graph,
                                          std::span<const std::uint8_t> splice) {
    std::vector<std::uint8_t> grouped(graph.n_funcs(), 0);
    std::vector<std::uint32_t> first_count(graph.n_funcs(), kNone);
    std::vector<std::uint8_t> uneven(graph.n_funcs(), 0);
    for (std::uint32_t p = 0; p < analysis.n_positions(); ++p) {
        const Node& nd = graph.node(analysis.reachable[p]);
        if (nd.kind() != NodeKind::CallOutput) continue;
        const CallSite site{graph.call_target_pair(nd.w1()).callee, graph.call_target_binding(nd.w1()), nd.w2(),
                            nd.w3()};
        const std::uint32_t f = raw(site.callee);
        auto full = analysis.call_args.empty() ? analysis.call_args.end() : analysis.call_args.find(site);
        const auto count = full != analysis.call_args.end() ? static_cast<std::uint32_t>(full->second.size()) : nd.w3();
        if (at(first_count, f) == kNone) {
            first_count[f] = count;
        } else if (count != first_count[f]) {
            uneven[f] = 1;
        }
    }
    for (std::uint32_t f = 0; f < graph.n_funcs(); ++f) {
        grouped[f] = first_count[f] != kNone && !uneven[f] && !(f < splice.size() && splice[f]);
    }
    return grouped;
}

}  // namespace

DotHalves dot_halves(const CompileAnalysis& analysis, const Graph& graph, std::uint32_t member) {
    const Node& nd = graph.node(analysis.reachable[check_index(member, analysis.n_positions())]);
    if (nd.kind() != NodeKind::Dot) fatal_unreachable();
    std::span<const NodeId> ids = graph.pool_slice(PoolRange{nd.w1(), nd.w2()});
    std::size_t h = ids.size() / 2;
    return {ids.first(h), ids.subspan(h)};
}

Grouping collect_groups(const CompileAnalysis& analysis, const Graph& graph, const OutputSetIndex& output_sets,
                        std::span<const std::uint8_t> splice) {
    const std::uint32_t n = analysis.n_positions();
    const AnalysisBuffers& buf = analysis.buffers();

    // The map key of the node at hand, reused: try_emplace copies it only
    // into a new entry.
    std::vector<std::uint32_t> words;

    // Column vectors that two or more rows share, whatever their level or purity.
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, WordsHash> column_index;
    std::vector<std::uint32_t> column_users;
    std::vector<std::uint32_t> column_of(n, kNone);
    bool any_solve = false;
    for (std::uint32_t p = 0; p < n; ++p) {
        const Node& nd = graph.node(analysis.reachable[p]);
        any_solve = any_solve || nd.kind() == NodeKind::Solve;
        if (nd.kind() != NodeKind::Dot) continue;
        std::span<const NodeId> column = dot_halves(analysis, graph, p).column;
        if (column.empty()) continue;
        words.clear();
        for (NodeId id : column) words.push_back(raw(id));
        auto [it, fresh] = column_index.try_emplace(words, static_cast<std::uint32_t>(column_users.size()));
        if (fresh) column_users.push_back(0);
        ++column_users[it->second];
        column_of[p] = it->second;
    }

    const std::vector<std::uint8_t> grouped = grouped_callees(analysis, graph, splice);
    const bool any_call = std::find(grouped.begin(), grouped.end(), std::uint8_t{1}) != grouped.end();

    // Without a component, a shared column or a call there is no member: the
    // levels below would go unread.
    Grouping out;
    if (!any_solve && !any_call &&
        std::none_of(column_users.begin(), column_users.end(), [](std::uint32_t u) { return u >= 2; })) {
        out.membership.assign(n, kNoGroup);
        return out;
    }

    // Members and group levels: a member's level exceeds that of every member it
    // depends on, so members of one level are independent of each other.
    std::vector<std::uint8_t> member(n, 0);
    std::vector<std::uint32_t> level(n, 0);
    for (std::uint32_t p = 0; p < n; ++p) {
        NodeId id = analysis.reachable[p];
        const Node& nd = graph.node(id);
        member[p] = nd.kind() == NodeKind::Solve || (column_of[p] != kNone && column_users[column_of[p]] >= 2) ||
                    (nd.kind() == NodeKind::CallOutput && grouped[raw(graph.call_target_pair(nd.w1()).callee)]);
        std::uint32_t highest = 0;
        auto raise = [&](NodeId op) { highest = std::max(highest, level[at(buf.node_pos, raw(op))]); };
        auto args = nd.kind() == NodeKind::CallOutput
                        ? analysis.call_args.find(CallSite{graph.call_target_pair(nd.w1()).callee,
                                                           graph.call_target_binding(nd.w1()), nd.w2(), nd.w3()})
                        : analysis.call_args.end();
        if (args != analysis.call_args.end()) {
            for (NodeId op : args->second) raise(op);
        } else {
            Operands ops = graph.operands(id);
            for (NodeId op : ops) raise(op);
        }
        level[p] = member[p] + highest;
    }

    // One group per key, in the order of first members: rows by (column,
    // level, purity), components by (system, purity).
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, WordsHash> group_of_key;
    for (std::uint32_t p = 0; p < n; ++p) {
        if (!member[p]) continue;
        const Node& nd = graph.node(analysis.reachable[p]);
        std::uint8_t pure = analysis.pure[p];
        std::span<const NodeId> column;
        switch (nd.kind()) {
            case NodeKind::Dot:
                column = dot_halves(analysis, graph, p).column;
                words.assign({static_cast<std::uint32_t>(GroupKind::Gemv), level[p], pure});
                for (NodeId id : column) words.push_back(raw(id));
                break;
            case NodeKind::Solve:
                words.assign({static_cast<std::uint32_t>(GroupKind::Solve), nd.w2(), nd.w3(), pure});
                break;
            case NodeKind::CallOutput: {
                const CallSite site{graph.call_target_pair(nd.w1()).callee, graph.call_target_binding(nd.w1()),
                                    nd.w2(), nd.w3()};
                auto set = output_sets.find(site);
                if (set == output_sets.end()) fatal_missing_key();
                words.assign({static_cast<std::uint32_t>(GroupKind::Calls), raw(site.callee), level[p], pure,
                              set->second});
                break;
            }
            default: fatal_unreachable("members are calls, rows or components");
        }
        auto [it, fresh] = group_of_key.try_emplace(words, static_cast<std::uint32_t>(out.groups.size()));
        if (fresh) {
            GroupKey key;
            if (nd.kind() == NodeKind::Dot) {
                key.kind = GroupKind::Gemv;
                key.column.assign(column.begin(), column.end());
                key.level = level[p];
            } else if (nd.kind() == NodeKind::CallOutput) {
                key.kind = GroupKind::Calls;
                key.callee = FuncId{words[1]};
                key.level = words[2];
                key.output_set = words[4];
            } else {
                key.kind = GroupKind::Solve;
                key.system = PoolRange{nd.w2(), nd.w3()};
            }
            key.pure = pure;
            out.groups.push_back(Group{std::move(key), {}});
        }
        out.groups[it->second].members.push_back(p);
    }

    // Row sets against several columns: groups of one level and purity whose
    // rows are the same set become one product against all their columns.
    {
        Clusters clusters;
        std::vector<std::uint64_t> hashes;
        for (std::uint32_t gi = 0; gi < out.groups.size(); ++gi) {
            const Group& g = out.groups[gi];
            if (g.key.kind != GroupKind::Gemv || g.members.size() < 2) continue;
            hashes.clear();
            for (std::uint32_t m : g.members) hashes.push_back(row_hash(dot_halves(analysis, graph, m).row));
            std::sort(hashes.begin(), hashes.end());
            if (std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end()) continue;
            std::vector<std::uint32_t> key{g.key.level, g.key.pure};
            for (std::uint64_t h : hashes) {
                key.push_back(static_cast<std::uint32_t>(h));
                key.push_back(static_cast<std::uint32_t>(h >> 32));
            }
            clusters.add(std::move(key), gi);
        }
        for (const std::vector<std::uint32_t>& cluster : clusters.lists()) {
            if (cluster.size() < 2) continue;
            std::vector<std::vector<NodeId>> reference = sorted_rows(graph, analysis, out.groups[cluster[0]]);
            bool same = true;
            for (std::size_t i = 1; i < cluster.size() && same; ++i) {
                same = sorted_rows(graph, analysis, out.groups[cluster[i]]) == reference;
            }
            if (!same) continue;
            GroupKey merged;
            merged.kind = GroupKind::Gemm;
            merged.rows = std::move(reference);
            for (std::uint32_t gi : cluster) {
                const GroupKey& k = out.groups[gi].key;
                if (k.kind != GroupKind::Gemv) fatal_unreachable();
                merged.columns.push_back(k.column);
            }
            out.groups[cluster[0]].key = std::move(merged);
            absorb_members(out.groups, cluster);
        }
    }

    // Systems that share a matrix, at one level and purity.
    {
        Clusters clusters;
        for (std::uint32_t gi = 0; gi < out.groups.size(); ++gi) {
            const Group& g = out.groups[gi];
            if (g.key.kind != GroupKind::Solve || g.members.empty()) continue;
            std::vector<std::uint32_t> key{level[g.members[0]], g.key.pure};
            for (NodeId id : matrix_of(graph, g.key.system)) key.push_back(raw(id));
            clusters.add(std::move(key), gi);
        }
        for (const std::vector<std::uint32_t>& cluster : clusters.lists()) {
            if (cluster.size() < 2) continue;
            SolveEntry entry;
            entry.matrix = matrix_of(graph, out.groups[cluster[0]].key.system);
            for (std::uint32_t gi : cluster) {
                const GroupKey& k = out.groups[gi].key;
                if (k.kind != GroupKind::Solve) fatal_unreachable();
                entry.systems.push_back(k.system);
            }
            GroupKey merged;
            merged.kind = GroupKind::SolveMany;
            merged.entries.push_back(std::move(entry));
            out.groups[cluster[0]].key = std::move(merged);
            absorb_members(out.groups, cluster);
        }
    }

    // Small systems of one shape: at most 16 x 16 and at most 4 right-hand sides.
    {
        Clusters clusters;
        for (std::uint32_t gi = 0; gi < out.groups.size(); ++gi) {
            const Group& g = out.groups[gi];
            if (g.members.empty()) continue;
            std::uint32_t matrix_len, n_systems;
            if (g.key.kind == GroupKind::Solve) {
                matrix_len = isqrt(g.key.system.len);
                matrix_len *= matrix_len;
                n_systems = 1;
            } else if (g.key.kind == GroupKind::SolveMany) {
                matrix_len = static_cast<std::uint32_t>(g.key.entries[0].matrix.size());
                n_systems = static_cast<std::uint32_t>(g.key.entries[0].systems.size());
            } else {
                continue;
            }
            if (matrix_len > 256 || n_systems > 4) continue;
            std::uint32_t first = g.members[0];
            clusters.add({matrix_len, n_systems, level[first], analysis.pure[first]}, gi);
        }
        for (const std::vector<std::uint32_t>& cluster : clusters.lists()) {
            if (cluster.size() < 2) continue;
            GroupKey batch;
            batch.kind = GroupKind::SolveBatch;
            for (std::uint32_t gi : cluster) {
                GroupKey& k = out.groups[gi].key;
                if (k.kind == GroupKind::Solve) {
                    batch.entries.push_back(SolveEntry{matrix_of(graph, k.system), {k.system}});
                } else {
                    batch.entries.push_back(k.entries[0]);
                }
            }
            out.groups[cluster[0]].key = std::move(batch);
            absorb_members(out.groups, cluster);
        }
    }

    // Kernels of systems and row sets lower with their group even alone; a
    // row against one column needs a second row to be worth a product, and a
    // call a second instance to be worth a batch.
    out.membership.assign(n, kNoGroup);
    for (std::uint32_t gi = 0; gi < out.groups.size(); ++gi) {
        const Group& g = out.groups[gi];
        if (g.key.kind == GroupKind::Gemv && g.members.size() < 2) continue;
        if (g.key.kind == GroupKind::Calls && !two_instances(analysis, graph, g.members)) continue;
        for (std::uint32_t p : g.members) out.membership[p] = gi;
    }
    return out;
}

}  // namespace kelto
