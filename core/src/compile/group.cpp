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

// The column vectors of the cone's Dot rows, each numbered by its first row.
struct Columns {
    std::vector<std::uint32_t> of;     // per position: the column's number, kNone for no Dot
    std::vector<std::uint32_t> users;  // per column: the rows that read it
    bool any_shared() const {
        return std::any_of(users.begin(), users.end(), [](std::uint32_t u) { return u >= 2; });
    }
};

// Step 2: which rows read one column vector. Columns are compared in place in
// the pool; each distinct one is remembered by the first position reading it.
Columns number_columns(const CompileAnalysis& analysis, const Graph& graph) {
    const std::uint32_t n = analysis.n_positions();
    Columns c;
    c.of.assign(n, kNone);
    InternTable index;
    std::vector<std::uint32_t> first_reader;  // per column
    for (std::uint32_t p = 0; p < n; ++p) {
        if (graph.node(analysis.reachable[p]).kind() != NodeKind::Dot) continue;
        std::span<const NodeId> column = dot_halves(analysis, graph, p).column;
        if (column.empty()) continue;
        const std::uint64_t h = list_word_hash(column);
        std::uint32_t id = index.find(h, [&](std::uint32_t k) {
            std::span<const NodeId> other = dot_halves(analysis, graph, first_reader[k]).column;
            return std::equal(column.begin(), column.end(), other.begin(), other.end());
        });
        if (id == kNone) {
            id = static_cast<std::uint32_t>(c.users.size());
            index.insert(h, id);
            first_reader.push_back(p);
            c.users.push_back(0);
        }
        ++c.users[id];
        c.of[p] = id;
    }
    return c;
}

// Steps 3 and 4: the member marks (rows of a shared column, components, calls
// of grouped callees) and the group level of every position. A
// member's level exceeds that of every member it depends on, so members of
// one level are independent of each other. The components of one system read
// one list, whose highest level is worked out once.
struct Levels {
    std::vector<std::uint8_t> member;
    std::vector<std::uint32_t> level;
};

Levels member_levels(const CompileAnalysis& analysis, const Graph& graph, const Columns& columns,
                     std::span<const std::uint8_t> grouped) {
    const std::uint32_t n = analysis.n_positions();
    // The levels by id too: an operand's level is then one read. Every entry
    // of the cone starts at 0, as the levels by position do.
    std::vector<std::uint32_t>& level_of = analysis.scratch_by_id();
    for (NodeId id : analysis.reachable) level_of[raw(id)] = 0;
    Levels l;
    l.member.assign(n, 0);
    l.level.assign(n, 0);
    std::unordered_map<std::uint64_t, std::uint32_t> system_highest;
    for (std::uint32_t p = 0; p < n; ++p) {
        NodeId id = analysis.reachable[p];
        const Node& nd = graph.node(id);
        const std::uint32_t col = columns.of[p];
        l.member[p] = nd.kind() == NodeKind::Solve || (col != kNone && columns.users[col] >= 2) ||
                      (nd.kind() == NodeKind::CallOutput && grouped[raw(graph.call_target_pair(nd.w1()).callee)]);
        std::uint32_t highest = 0;
        auto raise = [&](NodeId op) { highest = std::max(highest, level_of[raw(op)]); };
        if (nd.kind() == NodeKind::Solve) {
            const std::uint64_t key = system_key(nd);
            auto [it, fresh] = system_highest.try_emplace(key, 0);
            if (fresh) {
                Operands ops = graph.operands(id);
                for (NodeId op : ops) raise(op);
                it->second = highest;
            }
            highest = it->second;
        } else {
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
        }
        l.level[p] = l.member[p] + highest;
        level_of[raw(id)] = l.level[p];
    }
    return l;
}

// Step 5: one group per key, in the order of first members: rows by (column,
// level, purity), components by (system, purity), calls by (callee, level,
// purity, output set).
std::vector<Group> key_groups(const CompileAnalysis& analysis, const Graph& graph, const Columns& columns,
                              const Levels& levels, const OutputSetIndex& output_sets) {
    std::vector<Group> groups;
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, WordsHash> group_of_key;
    std::vector<std::uint32_t> words;
    for (std::uint32_t p = 0; p < analysis.n_positions(); ++p) {
        if (!levels.member[p]) continue;
        const Node& nd = graph.node(analysis.reachable[p]);
        std::uint8_t pure = analysis.pure[p];
        switch (nd.kind()) {
            case NodeKind::Dot:
                // Equal column numbers are equal column vectors.
                words.assign({static_cast<std::uint32_t>(GroupKind::Gemv), columns.of[p], levels.level[p], pure});
                break;
            case NodeKind::Solve:
                words.assign({static_cast<std::uint32_t>(GroupKind::Solve), nd.w2(), nd.w3(), pure});
                break;
            case NodeKind::CallOutput: {
                const CallSite site{graph.call_target_pair(nd.w1()).callee, graph.call_target_binding(nd.w1()),
                                    nd.w2(), nd.w3()};
                auto set = output_sets.find(site);
                if (set == output_sets.end()) fatal_missing_key();
                words.assign({static_cast<std::uint32_t>(GroupKind::Calls), raw(site.callee), levels.level[p], pure,
                              set->second});
                break;
            }
            default: fatal_unreachable("members are calls, rows or components");
        }
        auto [it, fresh] = group_of_key.try_emplace(words, static_cast<std::uint32_t>(groups.size()));
        if (fresh) {
            GroupKey key;
            if (nd.kind() == NodeKind::Dot) {
                std::span<const NodeId> column = dot_halves(analysis, graph, p).column;
                key.kind = GroupKind::Gemv;
                key.column.assign(column.begin(), column.end());
                key.level = levels.level[p];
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
            groups.push_back(Group{std::move(key), {}, {}});
        }
        groups[it->second].members.push_back(p);
    }
    return groups;
}

// The indices of a group's members ordered by their rows, lexicographically.
std::vector<std::uint32_t> members_by_row(const CompileAnalysis& analysis, const Graph& graph, const Group& g) {
    std::vector<std::span<const NodeId>> rows;
    rows.reserve(g.members.size());
    for (std::uint32_t m : g.members) rows.push_back(dot_halves(analysis, graph, m).row);
    std::vector<std::uint32_t> order(g.members.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        return std::lexicographical_compare(rows[x].begin(), rows[x].end(), rows[y].begin(), rows[y].end());
    });
    return order;
}

// Step 6: row sets against several columns. Groups of one level and purity
// whose rows are the same set become one product against all their columns;
// row hashes are compared first, rows only inside a cluster. The merged group
// notes each member's output (its row's place among the sorted rows, times
// the columns, plus its group's place in the cluster).
void merge_products(const CompileAnalysis& analysis, const Graph& graph, std::vector<Group>& groups) {
    Clusters clusters;
    std::vector<std::uint64_t> hashes;
    for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
        const Group& g = groups[gi];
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
        const Group& first = groups[cluster[0]];
        const std::vector<std::uint32_t> reference = members_by_row(analysis, graph, first);
        auto row_at = [&](const Group& g, std::uint32_t index) { return dot_halves(analysis, graph, g.members[index]).row; };
        std::vector<std::vector<std::uint32_t>> orders{reference};
        bool same = true;
        for (std::size_t i = 1; i < cluster.size() && same; ++i) {
            const Group& g = groups[cluster[i]];
            std::vector<std::uint32_t> order = members_by_row(analysis, graph, g);
            same = order.size() == reference.size();
            for (std::size_t r = 0; r < order.size() && same; ++r) {
                std::span<const NodeId> a = row_at(g, order[r]), b = row_at(first, reference[r]);
                same = std::equal(a.begin(), a.end(), b.begin(), b.end());
            }
            orders.push_back(std::move(order));
        }
        if (!same) continue;
        GroupKey merged;
        merged.kind = GroupKind::Gemm;
        for (std::uint32_t index : reference) {
            std::span<const NodeId> row = row_at(first, index);
            merged.rows.emplace_back(row.begin(), row.end());
        }
        const auto n_columns = static_cast<std::uint32_t>(cluster.size());
        std::vector<std::uint32_t> outputs;
        for (std::uint32_t j = 0; j < n_columns; ++j) {
            const Group& g = groups[cluster[j]];
            if (g.key.kind != GroupKind::Gemv) fatal_unreachable();
            merged.columns.push_back(g.key.column);
            std::vector<std::uint32_t> out(g.members.size());
            for (std::uint32_t r = 0; r < orders[j].size(); ++r) out[orders[j][r]] = r * n_columns + j;
            outputs.insert(outputs.end(), out.begin(), out.end());
        }
        groups[cluster[0]].key = std::move(merged);
        groups[cluster[0]].member_outputs = std::move(outputs);
        absorb_members(groups, cluster);
    }
}

// Step 7: systems that share a matrix, at one level and purity.
void merge_shared_matrices(const Graph& graph, const Levels& levels, std::vector<Group>& groups) {
    Clusters clusters;
    for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
        const Group& g = groups[gi];
        if (g.key.kind != GroupKind::Solve || g.members.empty()) continue;
        std::vector<std::uint32_t> key{levels.level[g.members[0]], g.key.pure};
        for (NodeId id : matrix_of(graph, g.key.system)) key.push_back(raw(id));
        clusters.add(std::move(key), gi);
    }
    for (const std::vector<std::uint32_t>& cluster : clusters.lists()) {
        if (cluster.size() < 2) continue;
        SolveEntry entry;
        entry.matrix = matrix_of(graph, groups[cluster[0]].key.system);
        for (std::uint32_t gi : cluster) {
            const GroupKey& k = groups[gi].key;
            if (k.kind != GroupKind::Solve) fatal_unreachable();
            entry.systems.push_back(k.system);
        }
        GroupKey merged;
        merged.kind = GroupKind::SolveMany;
        merged.entries.push_back(std::move(entry));
        groups[cluster[0]].key = std::move(merged);
        absorb_members(groups, cluster);
    }
}

// Step 8: small systems of one shape, at most 16 x 16 and at most 4
// right-hand sides, batched at one level and purity.
void batch_small_systems(const CompileAnalysis& analysis, const Graph& graph, const Levels& levels,
                         std::vector<Group>& groups) {
    Clusters clusters;
    for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
        const Group& g = groups[gi];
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
        clusters.add({matrix_len, n_systems, levels.level[first], analysis.pure[first]}, gi);
    }
    for (const std::vector<std::uint32_t>& cluster : clusters.lists()) {
        if (cluster.size() < 2) continue;
        GroupKey batch;
        batch.kind = GroupKind::SolveBatch;
        for (std::uint32_t gi : cluster) {
            GroupKey& k = groups[gi].key;
            if (k.kind == GroupKind::Solve) {
                batch.entries.push_back(SolveEntry{matrix_of(graph, k.system), {k.system}});
            } else {
                batch.entries.push_back(k.entries[0]);
            }
        }
        groups[cluster[0]].key = std::move(batch);
        absorb_members(groups, cluster);
    }
}

// Step 9: kernels of systems and row sets lower with their group even alone;
// a row against one column needs a second row to be worth a product, and a
// call a second instance to be worth a batch.
std::vector<std::uint32_t> membership_of(const CompileAnalysis& analysis, const Graph& graph,
                                         const std::vector<Group>& groups) {
    std::vector<std::uint32_t> membership(analysis.n_positions(), kNoGroup);
    for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
        const Group& g = groups[gi];
        if (g.key.kind == GroupKind::Gemv && g.members.size() < 2) continue;
        if (g.key.kind == GroupKind::Calls && !two_instances(analysis, graph, g.members)) continue;
        for (std::uint32_t p : g.members) membership[p] = gi;
    }
    return membership;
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
    const Columns columns = number_columns(analysis, graph);
    const bool any_solve = std::any_of(analysis.reachable.begin(), analysis.reachable.end(),
                                       [&](NodeId id) { return graph.kind(id) == NodeKind::Solve; });
    const std::vector<std::uint8_t> grouped = grouped_callees(analysis, graph, splice);
    const bool any_call = std::find(grouped.begin(), grouped.end(), std::uint8_t{1}) != grouped.end();

    // Without a component, a shared column or a call there is no member: the
    // levels would go unread.
    Grouping out;
    if (!any_solve && !any_call && !columns.any_shared()) {
        out.membership.assign(n, kNoGroup);
        return out;
    }
    const Levels levels = member_levels(analysis, graph, columns, grouped);
    out.groups = key_groups(analysis, graph, columns, levels, output_sets);
    merge_products(analysis, graph, out.groups);
    merge_shared_matrices(graph, levels, out.groups);
    batch_small_systems(analysis, graph, levels, out.groups);
    out.membership = membership_of(analysis, graph, out.groups);
    return out;
}

}  // namespace kelto
