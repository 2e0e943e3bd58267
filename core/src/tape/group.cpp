// Grouping: which nodes of the cone lower together as one kernel.
//
// Every component of a linear system is a member; the components of one system
// form one Solve, systems that share their matrix one Solve with several
// right-hand sides, and small systems of one shape one batched Solve. Members
// with equal group level never depend on each other, which is what makes
// joining them safe. Rows of matrix products and batched calls join this
// scheme with the product kernels and the call machinery.
#include <cmath>
#include <unordered_map>

#include "graph/graph.h"
#include "graph/intern_table.h"
#include "fatal.h"
#include "tape/compile.h"

namespace kelto {
namespace {

struct WordsHash {
    std::size_t operator()(const std::vector<std::uint32_t>& words) const {
        WordHasher h;
        h.add(words.size());
        for (std::uint32_t w : words) h.add(w);
        return static_cast<std::size_t>(h.h);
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

std::uint32_t isqrt(std::uint64_t v) {
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return static_cast<std::uint32_t>(r);
}

Grouping collect_groups(const CompileAnalysis& analysis, const Graph& graph, const OutputSetIndex& output_sets,
                        std::span<const std::uint8_t> splice) {
    // Calls of the callees in `splice`, and the output sets of the others,
    // matter once call nodes are grouped; rows of products once they are.
    (void)output_sets;
    (void)splice;
    const std::uint32_t n = analysis.n_positions();
    const AnalysisBuffers& buf = analysis.buffers();

    // Members and group levels: a member's level exceeds that of every member it
    // depends on.
    std::vector<std::uint32_t> level(n, 0);
    for (std::uint32_t p = 0; p < n; ++p) {
        NodeId id = analysis.reachable[p];
        std::uint32_t highest = 0;
        Operands ops = graph.operands(id);
        for (NodeId op : ops) highest = std::max(highest, level[at(buf.node_pos, raw(op))]);
        std::uint32_t mark = graph.kind(id) == NodeKind::Solve ? 1 : 0;
        level[p] = mark + highest;
    }

    // One group per system and purity, in the order of first members.
    Grouping out;
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, WordsHash> solve_groups;
    for (std::uint32_t p = 0; p < n; ++p) {
        const Node& nd = graph.node(analysis.reachable[p]);
        if (nd.kind() != NodeKind::Solve) continue;
        PoolRange system{nd.w2(), nd.w3()};
        std::uint8_t pure = analysis.pure[p];
        auto [it, fresh] = solve_groups.try_emplace(std::vector<std::uint32_t>{system.start, system.len, pure},
                                                    static_cast<std::uint32_t>(out.groups.size()));
        if (fresh) {
            Group g;
            g.key.kind = GroupKind::Solve;
            g.key.system = system;
            g.key.pure = pure;
            out.groups.push_back(std::move(g));
        }
        out.groups[it->second].members.push_back(p);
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

    // Every member of a solve kind lowers with its group, even alone.
    out.membership.assign(n, kNoGroup);
    for (std::uint32_t gi = 0; gi < out.groups.size(); ++gi) {
        for (std::uint32_t p : out.groups[gi].members) out.membership[p] = gi;
    }
    return out;
}

}  // namespace kelto
