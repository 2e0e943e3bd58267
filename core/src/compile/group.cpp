// Grouping: which nodes of the cone lower together as one kernel.
//
// Dot rows against one shared column vector form one matrix-vector product,
// and row sets that are the same against several columns one matrix product.
// Every component of a linear system is a member; the components of one system
// form one Solve, systems that share their matrix one Solve with several
// right-hand sides, and small systems of one shape one batched Solve. Members
// with equal group level never depend on each other, which is what makes
// joining them safe. Batched calls join this scheme with the call machinery.
#include <algorithm>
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
    // Batched calls join this scheme with the call machinery: until then no
    // call is a member, so neither the output sets nor the splice set matter.
    (void)output_sets;
    (void)splice;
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

    // Without a component or a shared column there is no member: the levels
    // below would go unread.
    Grouping out;
    if (!any_solve && std::none_of(column_users.begin(), column_users.end(), [](std::uint32_t u) { return u >= 2; })) {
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
        member[p] = nd.kind() == NodeKind::Solve || (column_of[p] != kNone && column_users[column_of[p]] >= 2);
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
            default: fatal_unreachable("members are calls, rows or components");
        }
        auto [it, fresh] = group_of_key.try_emplace(words, static_cast<std::uint32_t>(out.groups.size()));
        if (fresh) {
            GroupKey key;
            if (nd.kind() == NodeKind::Dot) {
                key.kind = GroupKind::Gemv;
                key.column.assign(column.begin(), column.end());
                key.level = level[p];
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
    // row against one column needs a second row to be worth a product.
    out.membership.assign(n, kNoGroup);
    for (std::uint32_t gi = 0; gi < out.groups.size(); ++gi) {
        const Group& g = out.groups[gi];
        if (g.key.kind == GroupKind::Gemv && g.members.size() < 2) continue;
        for (std::uint32_t p : g.members) out.membership[p] = gi;
    }
    return out;
}

}  // namespace kelto
