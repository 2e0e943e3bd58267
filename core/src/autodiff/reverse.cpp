// Reverse mode: the adjoints of one root with respect to several symbols at
// once.
//
// The differentiable cone is sorted by id; since every user of a node has a
// larger id, walking the positions from the last down finds all contributions
// to a node in its list when the node is reached, and each node's adjoint is
// summed exactly once, in one n-ary sum. Contributions go only to active
// operands (those that reach a wanted symbol through differentiable operands).
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "autodiff/autodiff.h"
#include "autodiff/terms.h"
#include "base/fatal.h"
#include "base/sort_short.h"
#include "graph/cone_walk.h"

namespace kelto {
namespace {

using namespace autodiff_terms;

class ReverseSweep {
public:
    ReverseSweep(Graph& g, MarkSet& marks) : g_(g), marks_(marks) {}

    // Gives one result per entry of `wanted`, in that order. A symbol gets the zero node when it
    // is outside the cone, inactive, or its contributions summed to zero. A repeated symbol gets
    // the same adjoint each time.
    std::vector<NodeId> run(NodeId root, std::span<const SymbolId> wanted) {
        // Sized to the graph's full node count, so any id can be tested for membership in the
        // cone.
        marks_.reset(g_.n_nodes());
        collect_cone(root);
        std::unordered_set<std::uint32_t> wanted_set;
        for (SymbolId s : wanted) wanted_set.insert(raw(s));
        flag_active(wanted_set);

        // Holds one contribution list per cone position. If the root is inactive nothing is
        // seeded, the loop below skips every position, and every result is zero.
        pending_.assign(cone_.size(), {});
        if (active(root)) pending_of(root).push_back(g_.one());

        std::unordered_map<std::uint32_t, NodeId> adjoints;
        for (std::size_t i = cone_.size(); i-- > 0;) {
            if (pending_[i].empty()) continue;
            // The list is moved out and the slot cleared. An empty slot is what makes the
            // `continue` above skip a component whose contributions `solve` has already taken.
            std::vector<NodeId> list = std::move(pending_[i]);
            pending_[i] = {};
            NodeId adj = g_.reduce(ReduceKind::Sum, std::move(list));
            // A zero adjoint has nothing to pass on, so the node's operands get no contribution
            // from it.
            if (adj == g_.zero()) continue;
            NodeId n = cone_[i];
            const Node rec = g_.node(n);
            // A symbol ends the chain. Its adjoint is kept under its raw symbol id, the same key
            // `wanted_set` uses.
            if (rec.kind() == NodeKind::Sym) {
                adjoints[rec.w1()] = adj;
            } else {
                pass_on(n, rec, adj);
            }
        }

        std::vector<NodeId> out;
        out.reserve(wanted.size());
        for (SymbolId s : wanted) {
            auto it = adjoints.find(raw(s));
            out.push_back(it == adjoints.end() ? g_.zero() : it->second);
        }
        return out;
    }

private:
    // During the walk a mark only means "visited": the visitor returns false for a marked node, so
    // each node enters `cone_` once. After sorting, each mark is overwritten with the node's
    // position. For example, collected {7, 3, 5} sorts to {3, 5, 7} and marks 3→0, 5→1, 7→2.
    void collect_cone(NodeId root) {
        const NodeId roots[] = {root};
        walk_cone(
            roots,
            [&](NodeId n) -> const std::vector<NodeId>& {
                differentiable_operands(g_, n, ops_);
                return ops_;
            },
            [&](NodeId n) {
                if (marks_.marked(n)) return false;
                marks_.mark(n, raw(n));
                cone_.push_back(n);
                return true;
            });
        sort_short(cone_);
        for (std::size_t i = 0; i < cone_.size(); ++i) marks_.mark(cone_[i], static_cast<std::uint32_t>(i));
    }

    // Runs in ascending id order, so every operand is flagged before its users. Example: for x*y
    // with wanted {x}, x is 1, y is 0 and the product is 1. Const and Cmp nodes have no
    // differentiable operands and stay 0.
    void flag_active(const std::unordered_set<std::uint32_t>& wanted) {
        active_.assign(cone_.size(), 0);
        for (std::size_t i = 0; i < cone_.size(); ++i) {
            const Node rec = g_.node(cone_[i]);
            if (rec.kind() == NodeKind::Sym) {
                active_[i] = !wanted.empty() && wanted.count(rec.w1()) != 0;
                continue;
            }
            differentiable_operands(g_, cone_[i], ops_);
            for (NodeId x : ops_) active_[i] |= active_[position(x)];
        }
    }

    // Every node that `pass_on` pushes to is a differentiable operand of a cone node, so it is
    // marked. An unmarked node is a fatal error.
    std::size_t position(NodeId x) const {
        if (!marks_.marked(x)) fatal("in the cone");
        return marks_.value(x);
    }
    bool active(NodeId x) const { return active_[position(x)] != 0; }
    std::vector<NodeId>& pending_of(NodeId x) { return pending_[position(x)]; }
    void push(NodeId x, NodeId v) { pending_of(x).push_back(v); }

    // The adjoint rule of n's kind: what each active operand receives of g.
    void pass_on(NodeId n, const Node& rec, NodeId g) {
        // These fields are read for every kind but used only by the kinds that store operands
        // there.
        NodeId a{rec.w1()}, b{rec.w2()};
        switch (rec.kind()) {
            case NodeKind::Const:
            case NodeKind::Sym:
            case NodeKind::Cmp: return;
            case NodeKind::Add:
                if (active(a)) push(a, g);
                if (active(b)) push(b, g);
                return;
            case NodeKind::Mul:
                // Product rule: each active factor receives g times the other factor.
                if (active(a)) push(a, g_.mul(g, b));
                if (active(b)) push(b, g_.mul(g, a));
                return;
            // A single-operand node receives an adjoint only when it is
            // active, and then its operand is active too.
            case NodeKind::Neg: push(a, g_.neg(g)); return;
            case NodeKind::Powi: {
                // Example: for exponent 3 the factor is 3 * a^2.
                NodeId f = powi_factor(g_, a, rec.exponent());
                push(a, g_.mul(g, f));
                return;
            }
            case NodeKind::Unary: {
                NodeId d = unary_derivative(g_, static_cast<UnaryKind>(rec.op()), a);
                push(a, g_.mul(g, d));
                return;
            }
            case NodeKind::Binary: {
                // The activity flags let `binary_partials` build only the partials that are
                // needed. The others stay at the zero node and are not pushed.
                bool act_a = active(a), act_b = active(b);
                auto [pa, pb] = binary_partials(g_, static_cast<BinaryKind>(rec.op()), a, b, act_a, act_b);
                if (act_a) push(a, g_.mul(g, pa));
                if (act_b) push(b, g_.mul(g, pb));
                return;
            }
            case NodeKind::Select: {
                // Operand a is the condition and is never differentiated. The adjoint goes to y
                // where the condition holds and to z otherwise, with zero on the other side.
                NodeId y = b, z{rec.w3()};
                if (active(y)) push(y, g_.select(a, g, g_.zero()));
                if (active(z)) push(z, g_.select(a, g_.zero(), g));
                return;
            }
            case NodeKind::Reduce: reduce(rec, g); return;
            case NodeKind::Dot: dot(rec, g); return;
            case NodeKind::Solve: solve(n, rec, g); return;
            case NodeKind::CallOutput: call(rec, g); return;
        }
        fatal_unreachable("node kind");
    }

    void reduce(const Node& rec, NodeId g) {
        // `xs` is the rule's own copy of the operand list, taken before any node is built.
        std::span<const NodeId> pool = g_.pool_slice({rec.w1(), rec.w2()});
        std::vector<NodeId> xs(pool.begin(), pool.end());
        auto kind = static_cast<ReduceKind>(rec.op());
        switch (kind) {
            case ReduceKind::Sum:
                for (NodeId x : xs) {
                    if (active(x)) push(x, g);
                }
                return;
            case ReduceKind::Product: {
                std::vector<bool> moving(xs.size());
                for (std::size_t i = 0; i < xs.size(); ++i) moving[i] = active(xs[i]);
                // Each coefficient is the product of the other elements. For x0*x1*x2, x1 receives
                // g*x0*x2.
                std::vector<NodeId> coef = product_coefficients(g_, xs, moving);
                for (std::size_t i = 0; i < xs.size(); ++i) {
                    if (moving[i]) push(xs[i], g_.mul(g, coef[i]));
                }
                return;
            }
            case ReduceKind::Min:
            case ReduceKind::Max: {
                // c[i] = 1 where element i replaces the kept one; the adjoint
                // reaches element i when it is taken and never replaced later.
                std::vector<NodeId> c(xs.size(), g_.one());
                NodeId best = at(xs, 0);
                for (std::size_t i = 1; i < xs.size(); ++i) {
                    NodeId next = g_.reduce(kind, {best, xs[i]});
                    c[i] = scan_replaces(g_, best, next);
                    best = next;
                }
                // `rem` is the product of (1 - c[j]) over the later elements j, so element i's
                // share is 1 only if it was taken and never replaced. Trace max(1, 3, 2): c = [1,
                // 1, 0]. i=2 gets share 0, and rem stays 1. i=1 gets share 1, and rem becomes 0.
                // i=0 gets share 0. Only the 3 receives g. These are nodes, so the 0/1 values are
                // decided at evaluation time.
                NodeId rem = g_.one();
                for (std::size_t i = xs.size(); i-- > 0;) {
                    if (active(xs[i])) {
                        NodeId share = g_.mul(c[i], rem);
                        push(xs[i], g_.mul(g, share));
                    }
                    if (i > 0) {
                        NodeId nc = g_.neg(c[i]);
                        NodeId kept = g_.add(g_.one(), nc);
                        rem = g_.mul(rem, kept);
                    }
                }
                return;
            }
        }
        fatal_unreachable("reduce kind");
    }

    void dot(const Node& rec, NodeId g) {
        std::span<const NodeId> pool = g_.pool_slice({rec.w1(), rec.w2()});
        std::vector<NodeId> list(pool.begin(), pool.end());
        // The list holds all n left factors, then all n right factors. For a0*b0 + a1*b1 it is
        // [a0, a1, b0, b1].
        std::size_t n = list.size() / 2;
        for (std::size_t i = 0; i < n; ++i) {
            NodeId ai = list[i], bi = list[n + i];
            if (active(ai)) push(ai, g_.mul(g, bi));
            if (active(bi)) push(bi, g_.mul(g, ai));
        }
    }

    // One transposed solve serves every component of the solve: the
    // contributions pending for the other components are taken here, so
    // those components are not processed again.
    void solve(NodeId n, const Node& rec, NodeId g) {
        SolveOperands s = solve_operands(g_, rec);
        std::size_t dim = s.n;
        std::vector<NodeId> gv;
        gv.reserve(dim);
        for (std::size_t i = 0; i < dim; ++i) {
            // Seed vector for the transposed system. The component being processed brings g.
            // Another component in the cone brings the sum of its pending contributions. A
            // component outside the cone brings zero.
            if (s.x[i] == n) {
                gv.push_back(g);
            } else if (marks_.marked(s.x[i])) {
                std::vector<NodeId> list = std::move(pending_of(s.x[i]));
                pending_of(s.x[i]) = {};
                gv.push_back(g_.reduce(ReduceKind::Sum, std::move(list)));
            } else {
                gv.push_back(g_.zero());
            }
        }
        // Row-major transpose: entry (r, c) is the original entry (c, r).
        std::vector<NodeId> transposed(dim * dim);
        for (std::size_t r = 0; r < dim; ++r) {
            for (std::size_t c = 0; c < dim; ++c) transposed[r * dim + c] = s.a[c * dim + r];
        }
        // With A^T lambda = gv, b[i] receives lambda[i] and a[i][j] receives -lambda[i] * x[j].
        // Check with dim 1: a*x = b gives lambda = g/a, so b gets g/a and a gets -g*b/a^2.
        std::vector<NodeId> lambda = g_.solve(std::move(transposed), std::move(gv));
        for (std::size_t i = 0; i < dim; ++i) {
            if (active(s.b[i])) push(s.b[i], lambda[i]);
            for (std::size_t j = 0; j < dim; ++j) {
                NodeId aij = s.a[i * dim + j];
                if (!active(aij)) continue;
                NodeId m = g_.mul(lambda[i], s.x[j]);
                push(aij, g_.neg(m));
            }
        }
    }

    void call(const Node& rec, NodeId g) {
        for_each_call_partial(
            g_, rec, [&](NodeId arg) { return active(arg) ? arg : NodeId{kNone}; },
            [&](NodeId c, NodeId arg) { push(arg, g_.mul(g, c)); });
    }

    Graph& g_;
    MarkSet& marks_;
    // Node ids in ascending order; an index into this vector is a node's position.
    std::vector<NodeId> cone_;
    std::vector<std::uint8_t> active_;
    // Contributions waiting at each position, summed when the loop reaches it.
    std::vector<std::vector<NodeId>> pending_;
    // Scratch list refilled by each `differentiable_operands` call.
    std::vector<NodeId> ops_;
};

}  // namespace

// Borrows the graph's mark set for the length of one sweep and returns it afterwards.
std::vector<NodeId> reverse_sweep(Graph& g, NodeId root, std::span<const SymbolId> wanted) {
    // On a fatal error the set is dropped rather than given back.
    MarkSet marks = g.take_mark_set();
    std::vector<NodeId> out = ReverseSweep(g, marks).run(root, wanted);
    g.give_back_mark_set(std::move(marks));
    return out;
}

}  // namespace kelto
