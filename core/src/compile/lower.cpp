// Lowering: the analysed cone becomes an IrProgram.
//
// Units (a node, or the group it lowers with) are ordered by an iterative
// depth-first walk from the outputs, so every unit follows the units it reads,
// and are then lowered one after another. The only rewrites at this level: an
// Add absorbs its single-use Mul (MulAdd) or Neg (Sub), a symbol that is not an
// input becomes a NaN constant, grouped nodes become one kernel node, and
// calls become Call nodes or copies of their callee's template.
#include <bit>
#include <unordered_map>

#include "base/idle_tables.h"
#include "compile/calls.h"
#include "compile/phases.h"
#include "graph/graph.h"
#include "semantics/semantics.h"

namespace kelto {
namespace {

// A unit on the stack of the walk for the lowering order; expanded once its
// children are pushed.
struct WalkEntry {
    std::uint32_t unit;
    bool expanded;
};

// The lowering's per-position tables, kept per thread between lowerings.
struct LoweringTables {
    // The walk's stack (as deep as the longest chain of the cone) and order.
    std::vector<WalkEntry> walk_stack;
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> unit;
    std::vector<std::uint32_t> listed_by;
    std::vector<IrOperand> operand_of;
    std::vector<std::uint8_t> visited;
    // The node and operand arrays of the last program this thread compiled.
    std::vector<IrNode> nodes;
    std::vector<IrOperand> operands;
};

class Lowering {
public:
    Lowering(const CompileAnalysis& analysis, const Graph& graph)
        : a_(analysis),
          g_(graph),
          pos_(analysis.buffers().node_pos) {
        state_.operand_of = std::move(tables_->operand_of);
        state_.program.nodes = std::move(tables_->nodes);
        state_.program.operands = std::move(tables_->operands);
        state_.program.nodes.clear();
        state_.program.operands.clear();
    }

    // The program's arrays leave with the program (recycle_ir_program brings
    // them back); the operand table goes back with the lease.
    ~Lowering() { tables_->operand_of = std::move(state_.operand_of); }

    Lowering(const Lowering&) = delete;
    Lowering& operator=(const Lowering&) = delete;

    IrProgram run(std::span<const NodeId> outputs, std::uint8_t& calls_lowered) {
        const std::uint32_t n = a_.n_positions();
        calls_ = collect_call_sites(a_, g_);
        calls_lowered_ = &calls_lowered;
        grouping_ = collect_groups(a_, g_, calls_.set_of, calls_.splice);

        // A call site outside any group is ordered under its first call node.
        unit_.resize(n);
        for (std::uint32_t p = 0; p < n; ++p) {
            std::uint32_t gi = grouping_.membership[p];
            unit_[p] = gi == kNoGroup ? p : grouping_.groups[gi].members.front();
        }
        for (std::uint32_t k = 0; k < calls_.n_sites(); ++k) {
            std::span<const std::uint32_t> positions = calls_.positions_of(k);
            for (std::uint32_t p : positions) {
                if (grouping_.membership[p] == kNoGroup) unit_[p] = positions.front();
            }
        }
        const std::vector<std::uint32_t>& order = walk_order(outputs);

        state_.operand_of.assign(n, IrOperand{});
        // About a node per position and two operands each: one allocation
        // instead of a growth by copies for a large cone. Pages not written
        // are never touched.
        state_.program.nodes.reserve(n);
        state_.program.operands.reserve(2 * std::size_t{n});
        std::vector<std::uint8_t> group_lowered(grouping_.groups.size(), 0);
        for (std::uint32_t rep : order) {
            if (a_.fuse_into[rep] != kNoPosition || state_.operand_of[rep].kind != IrOperandKind::Unset) continue;
            std::uint32_t gi = grouping_.membership[rep];
            if (gi != kNoGroup) {
                if (group_lowered[gi]) continue;
                group_lowered[gi] = 1;
                lower_group(grouping_.groups[gi]);
            } else {
                lower_node(rep);
            }
        }

        for (NodeId o : outputs) state_.program.outputs.push_back(lookup_operand(a_, state_, o));
        return std::move(state_.program);
    }

private:
    std::uint32_t pos(NodeId id) const { return at(pos_, raw(id)); }

    // The units a position reads; an absorbed operand contributes the units of
    // its own operands instead.
    void children_of(std::uint32_t p, std::uint32_t unit, std::vector<std::uint32_t>& out) {
        auto list = [&](std::uint32_t q) {
            std::uint32_t u = unit_[q];
            if (listed_by_[u] == unit) return;
            listed_by_[u] = unit;
            out.push_back(u);
        };
        const Node& nd = g_.node(a_.reachable[p]);
        if (nd.kind() == NodeKind::CallOutput) {
            for (NodeId arg : call_site_args(a_, g_, call_site_of(g_, nd))) list(pos(arg));
            return;
        }
        Operands ops = g_.operands(a_.reachable[p]);
        for (NodeId op : ops) {
            std::uint32_t q = pos(op);
            if (a_.fuse_into[q] == p) {
                Operands inner = g_.operands(op);
                for (NodeId x : inner) list(pos(x));
            } else {
                list(q);
            }
        }
    }

    // The children of a group's members in member order, repeats dropped. A
    // list already listed whole adds nothing, so it is not read again: the
    // shared list of a system's components (they follow each other among the
    // members), a product's shared column, and the rows and columns of a
    // matrix product that earlier members read.
    void group_children(const Group& group, std::uint32_t unit, std::vector<std::uint32_t>& out) {
        auto list_all = [&](std::span<const NodeId> ids) {
            for (NodeId id : ids) {
                std::uint32_t u = unit_[pos(id)];
                if (listed_by_[u] == unit) continue;
                listed_by_[u] = unit;
                out.push_back(u);
            }
        };
        const GroupKey& key = group.key;
        if (key.kind == GroupKind::Gemv || key.kind == GroupKind::Gemm) {
            const bool gemm = key.kind == GroupKind::Gemm;
            const std::size_t n_cols = gemm ? key.columns.size() : 1;
            if (gemm && group.member_outputs.size() != group.members.size()) fatal_missing_key();
            std::vector<std::uint8_t> row_done(gemm ? key.rows.size() : 0, 0), col_done(n_cols, 0);
            for (std::size_t i = 0; i < group.members.size(); ++i) {
                auto [row, col] = dot_halves(a_, g_, group.members[i]);
                std::size_t r = gemm ? check_index(group.member_outputs[i] / n_cols, row_done.size()) : 0;
                std::size_t c = gemm ? group.member_outputs[i] % n_cols : 0;
                if (!gemm || !row_done[r]) list_all(row);
                if (gemm) row_done[r] = 1;
                if (!col_done[c]) list_all(col);
                col_done[c] = 1;
            }
            return;
        }
        std::uint64_t last_system = ~std::uint64_t{0};
        for (std::uint32_t m : group.members) {
            const Node& nd = g_.node(a_.reachable[m]);
            if (nd.kind() == NodeKind::Solve) {
                std::uint64_t system = system_key(nd);
                if (system == last_system) continue;
                last_system = system;
            }
            children_of(m, unit, out);
        }
    }

    // Post-order of a depth-first walk with an explicit stack; the last output
    // and the last child are walked first.
    // The units in lowering order, in the thread's order table.
    const std::vector<std::uint32_t>& walk_order(std::span<const NodeId> outputs) {
        const std::uint32_t n = a_.n_positions();
        std::vector<WalkEntry>& stack = tables_->walk_stack;
        stack.clear();
        for (NodeId o : outputs) stack.push_back({unit_[pos(o)], false});
        std::vector<std::uint8_t>& visited = visited_;
        visited.assign(n, 0);
        listed_by_.assign(n, kNone);
        std::vector<std::uint32_t>& order = tables_->order;
        order.clear();
        order.reserve(n);
        std::vector<std::uint32_t> children;
        while (!stack.empty()) {
            WalkEntry e = stack.back();
            stack.pop_back();
            if (visited[e.unit]) continue;
            if (e.expanded) {
                visited[e.unit] = 1;
                order.push_back(e.unit);
                continue;
            }
            stack.push_back({e.unit, true});
            children.clear();
            std::uint32_t gi = grouping_.membership[e.unit];
            if (gi != kNoGroup) {
                group_children(grouping_.groups[gi], e.unit, children);
            } else {
                children_of(e.unit, e.unit, children);
            }
            for (std::uint32_t c : children) {
                if (!visited[c]) stack.push_back({c, false});
            }
        }
        return order;
    }

    // Appends `node` over the lowered operands of `ids`.
    std::uint32_t append_node(IrNode node, std::span<const NodeId> ids, bool pure) {
        ops_.clear();
        for (NodeId id : ids) ops_.push_back(lookup_operand(a_, state_, id));
        node.pure = pure;
        return state_.program.append(node, ops_);
    }

    void lower_node(std::uint32_t p) {
        NodeId id = a_.reachable[p];
        const Node& nd = g_.node(id);
        bool pure = a_.pure[p] != 0;
        IrOperand& result = state_.operand_of[p];
        auto single = [&](IrNode node) {
            Operands ops = g_.operands(id);
            result = IrOperand::node(append_node(node, ops.as_slice(), pure));
        };
        switch (nd.kind()) {
            case NodeKind::Const: result = push_const(state_, g_.constant_value(nd.w1())); return;
            case NodeKind::Sym: {
                std::uint32_t in = a_.input_of(SymbolId{nd.w1()});
                // Each symbol that is not an input reads its own NaN constant.
                result = in != kNone ? IrOperand::input(in)
                                     : push_const(state_, kQuietNan);
                return;
            }
            case NodeKind::Add: {
                NodeId x{nd.w1()}, y{nd.w2()};
                bool fx = a_.fuse_into[pos(x)] == p;
                bool fy = a_.fuse_into[pos(y)] == p;
                if (!fx && !fy) return single(IrNode::scalar(OpKind::Add));
                NodeId absorbed = fx ? x : y;
                NodeId other = fx ? y : x;
                const Node& inner = g_.node(absorbed);
                if (inner.kind() == NodeKind::Mul) {
                    NodeId ids[3] = {NodeId{inner.w1()}, NodeId{inner.w2()}, other};
                    result = IrOperand::node(append_node(IrNode::scalar(OpKind::MulAdd), ids, pure));
                } else if (inner.kind() == NodeKind::Neg) {
                    NodeId ids[2] = {other, NodeId{inner.w1()}};
                    result = IrOperand::node(append_node(IrNode::scalar(OpKind::Sub), ids, pure));
                } else {
                    fatal_unreachable("only a Mul or a Neg fuses");
                }
                return;
            }
            case NodeKind::Mul: return single(IrNode::scalar(OpKind::Mul));
            case NodeKind::Neg: return single(IrNode::scalar(OpKind::Neg));
            case NodeKind::Powi: {
                // The builders keep integer exponents in the i32 range.
                std::int64_t e = nd.exponent();
                if (e < INT32_MIN || e > INT32_MAX) fatal_unreachable("a Powi exponent fits 32 bits");
                return single(IrNode::powi(static_cast<std::int32_t>(e)));
            }
            case NodeKind::Unary: return single(IrNode::scalar(OpKind::Unary, nd.op()));
            case NodeKind::Binary: return single(IrNode::scalar(OpKind::Binary, nd.op()));
            case NodeKind::Cmp: return single(IrNode::scalar(OpKind::Cmp, nd.op()));
            case NodeKind::Select: return single(IrNode::scalar(OpKind::Select));
            case NodeKind::Reduce: return single(IrNode::scalar(OpKind::Reduce, nd.op()));
            case NodeKind::Dot: return single(IrNode::dot(nd.w2() / 2));
            case NodeKind::Solve: fatal_unreachable("calls and solves lower as groups");
            case NodeKind::CallOutput: return lower_call_site(nd);
        }
        fatal_unreachable("node kind");
    }

    // A call site outside any group: inlined from the callee's template when
    // the callee makes calls, else one Call of its own.
    void lower_call_site(const Node& nd) {
        const CallSite site = call_site_of(g_, nd);
        auto number = calls_.number.find(site);
        auto set = calls_.set_of.find(site);
        if (number == calls_.number.end() || set == calls_.set_of.end()) fatal_missing_key();
        std::span<const std::uint32_t> positions = calls_.positions_of(number->second);
        if (at(calls_.splice, raw(site.callee))) {
            lower_spliced_call(a_, g_, state_, bodies_, site, at(calls_.sets, set->second), positions,
                               *calls_lowered_);
        } else {
            lower_call_group(a_, g_, state_, bodies_, calls_.sets, site.callee, set->second, positions);
        }
    }

    // The (start, len) of a Solve member, checked to be a Solve.
    PoolRange system_of(std::uint32_t member, std::uint32_t& component) const {
        const Node& nd = g_.node(a_.reachable[member]);
        if (nd.kind() != NodeKind::Solve) fatal_unreachable();
        component = nd.w1();
        return PoolRange{nd.w2(), nd.w3()};
    }

    // The right-hand side of a system: its ids after the n * n of the matrix.
    void append_rhs(std::vector<NodeId>& ids, PoolRange system, std::uint32_t n) const {
        std::span<const NodeId> all = g_.pool_slice(system);
        check_range(std::size_t(n) * n, all.size(), all.size());
        ids.insert(ids.end(), all.begin() + std::size_t(n) * n, all.end());
    }

    // Rows against one column: member r is output r.
    void lower_gemv(const Group& group, bool pure) {
        std::vector<NodeId> ids;
        for (std::uint32_t m : group.members) {
            std::span<const NodeId> row = dot_halves(a_, g_, m).row;
            ids.insert(ids.end(), row.begin(), row.end());
        }
        ids.insert(ids.end(), group.key.column.begin(), group.key.column.end());
        auto rows = static_cast<std::uint32_t>(group.members.size());
        auto cols = static_cast<std::uint32_t>(group.key.column.size());
        std::uint32_t node = append_node(IrNode::gemv(rows, cols), ids, pure);
        for (std::uint32_t r = 0; r < rows; ++r) state_.operand_of[group.members[r]] = IrOperand::node(node, r);
    }

    // Row i against column j is output i * n + j.
    void lower_gemm(const Group& group, bool pure) {
        const GroupKey& key = group.key;
        std::vector<NodeId> ids;
        for (const std::vector<NodeId>& row : key.rows) ids.insert(ids.end(), row.begin(), row.end());
        for (const std::vector<NodeId>& col : key.columns) ids.insert(ids.end(), col.begin(), col.end());
        auto m = static_cast<std::uint32_t>(key.rows.size());
        auto k = static_cast<std::uint32_t>(at(key.columns, 0).size());
        auto n = static_cast<std::uint32_t>(key.columns.size());
        std::uint32_t node = append_node(IrNode::gemm(m, k, n), ids, pure);
        // Grouping placed each member's row among the key's rows and its
        // column among the key's columns.
        if (group.member_outputs.size() != group.members.size()) fatal_missing_key();
        for (std::size_t i = 0; i < group.members.size(); ++i) {
            std::uint32_t out = check_index(group.member_outputs[i], std::size_t(m) * n);
            state_.operand_of[group.members[i]] = IrOperand::node(node, out);
        }
    }

    void lower_group(const Group& group) {
        bool pure = true;
        for (std::uint32_t m : group.members) pure = pure && a_.pure[m] != 0;
        const GroupKey& key = group.key;
        if (key.kind == GroupKind::Gemv) return lower_gemv(group, pure);
        if (key.kind == GroupKind::Gemm) return lower_gemm(group, pure);
        std::vector<NodeId> ids;
        // The number of each system of the key, counted in operand order.
        std::unordered_map<std::uint64_t, std::uint32_t> systems;
        std::uint32_t next_system = 0;
        auto number = [&](PoolRange s) { systems.try_emplace(range_key(s), next_system++); };
        std::uint32_t n = 0;
        IrNode node;
        switch (key.kind) {
            case GroupKind::Solve: {
                std::span<const NodeId> all = g_.pool_slice(key.system);
                n = isqrt(key.system.len);
                check_range(0, std::size_t(n) * n, all.size());
                ids.assign(all.begin(), all.end());
                number(key.system);
                node = IrNode::solve(n, 1, 1);
                break;
            }
            case GroupKind::SolveMany:
            case GroupKind::SolveBatch: {
                const SolveEntry& first = at(key.entries, 0);
                n = key.kind == GroupKind::SolveMany ? isqrt(first.matrix.size()) : isqrt(at(first.systems, 0).len);
                for (const SolveEntry& e : key.entries) ids.insert(ids.end(), e.matrix.begin(), e.matrix.end());
                for (const SolveEntry& e : key.entries) {
                    for (PoolRange s : e.systems) {
                        append_rhs(ids, s, n);
                        number(s);
                    }
                }
                auto nrhs = static_cast<std::uint32_t>(first.systems.size());
                node = IrNode::solve(n, nrhs, static_cast<std::uint32_t>(key.entries.size()));
                break;
            }
            case GroupKind::Calls:
                return lower_call_group(a_, g_, state_, bodies_, calls_.sets, key.callee, key.output_set,
                                        group.members);
            case GroupKind::Gemv:
            case GroupKind::Gemm: fatal_unreachable();
        }
        IrOperand result = IrOperand::node(append_node(node, ids, pure));

        // Component c of system s is value c + s * n.
        for (std::uint32_t m : group.members) {
            std::uint32_t c = 0;
            PoolRange sys = system_of(m, c);
            auto it = systems.find(range_key(sys));
            if (it == systems.end()) fatal_missing_key();
            std::uint32_t out = c + it->second * n;
            check_index(out, node.width);
            state_.operand_of[m] = IrOperand::node(result.index, out);
        }
    }

    const CompileAnalysis& a_;
    const Graph& g_;
    const std::vector<std::uint32_t>& pos_;
    CallSites calls_;
    std::uint8_t* calls_lowered_ = nullptr;
    BodyTable bodies_;
    Grouping grouping_;
    TablesLease<LoweringTables> tables_;
    std::vector<std::uint32_t>& unit_ = tables_->unit;
    std::vector<std::uint32_t>& listed_by_ = tables_->listed_by;
    std::vector<std::uint8_t>& visited_ = tables_->visited;
    LoweringState state_;
    std::vector<IrOperand> ops_;
};

}  // namespace

void recycle_ir_program(IrProgram& program) {
    program.nodes.clear();
    program.operands.clear();
    std::unique_ptr<LoweringTables> tables = IdleTables<LoweringTables>::take();
    tables->nodes = std::move(program.nodes);
    tables->operands = std::move(program.operands);
    IdleTables<LoweringTables>::give(std::move(tables));
}

IrProgram lower_graph(const CompileAnalysis& analysis, const Graph& graph, std::span<const NodeId> outputs,
                      std::uint8_t& calls_lowered) {
    return Lowering(analysis, graph).run(outputs, calls_lowered);
}

}  // namespace kelto
