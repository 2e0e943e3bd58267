// Forward mode: the tangent of every node of a differentiable cone with
// respect to one symbol, depth-first and post-order with an explicit stack.
//
// A node's tangent is built after those of all its differentiable operands,
// operands in their order and roots in their order; that order fixes the ids
// of the new nodes. The mark set holds each differentiated node's tangent.
#include <cstdint>
#include <vector>

#include "autodiff/autodiff.h"
#include "autodiff/terms.h"
#include "base/fatal.h"
#include "graph/cone_walk.h"

namespace kelto {
namespace {

using namespace autodiff_terms;

class TangentRules {
public:
    TangentRules(Graph& g, SymbolId symbol, MarkSet& marks) : g_(g), symbol_(symbol), marks_(marks) {}

    // The tangent of `n`, whose differentiable operands are all marked.
    NodeId tangent(NodeId n) {
        const Node rec = g_.node(n);
        if (rec.kind() == NodeKind::Sym) return SymbolId{rec.w1()} == symbol_ ? g_.one() : g_.zero();
        differentiable_operands(g_, n, ops_);
        bool moving = false;
        for (NodeId x : ops_) moving |= t(x) != g_.zero();
        if (!moving) return g_.zero();
        return rule(rec);
    }

private:
    NodeId t(NodeId x) const {
        if (!marks_.marked(x)) fatal("operand differentiated");
        return NodeId{marks_.value(x)};
    }

    NodeId rule(const Node& rec) {
        NodeId a{rec.w1()}, b{rec.w2()};
        switch (rec.kind()) {
            case NodeKind::Add: return g_.add(t(a), t(b));
            case NodeKind::Mul: {
                NodeId l = g_.mul(t(a), b);
                NodeId r = g_.mul(a, t(b));
                return g_.add(l, r);
            }
            case NodeKind::Neg: return g_.neg(t(a));
            case NodeKind::Powi: {
                NodeId f = powi_factor(g_, a, rec.exponent());
                return g_.mul(f, t(a));
            }
            case NodeKind::Unary: {
                NodeId d = unary_derivative(g_, static_cast<UnaryKind>(rec.op()), a);
                return g_.mul(d, t(a));
            }
            case NodeKind::Binary: {
                NodeId ta = t(a), tb = t(b);
                auto [pa, pb] = binary_partials(g_, static_cast<BinaryKind>(rec.op()), a, b, ta != g_.zero(),
                                                tb != g_.zero());
                NodeId l = g_.mul(pa, ta);
                NodeId r = g_.mul(pb, tb);
                return g_.add(l, r);
            }
            case NodeKind::Select: return g_.select(a, t(b), t(NodeId{rec.w3()}));
            case NodeKind::Reduce: return reduce(rec);
            case NodeKind::Dot: return dot(rec);
            case NodeKind::Solve: return solve(rec);
            case NodeKind::CallOutput: return call(rec);
            case NodeKind::Const:
            case NodeKind::Sym:
            case NodeKind::Cmp: break;
        }
        fatal_unreachable("no moving operand");
    }

    NodeId reduce(const Node& rec) {
        std::span<const NodeId> pool = g_.pool_slice({rec.w1(), rec.w2()});
        std::vector<NodeId> xs(pool.begin(), pool.end());
        auto kind = static_cast<ReduceKind>(rec.op());
        switch (kind) {
            case ReduceKind::Sum: {
                std::vector<NodeId> ts;
                ts.reserve(xs.size());
                for (NodeId x : xs) ts.push_back(t(x));
                return g_.reduce(ReduceKind::Sum, std::move(ts));
            }
            case ReduceKind::Product: {
                std::vector<bool> moving(xs.size());
                for (std::size_t i = 0; i < xs.size(); ++i) moving[i] = t(xs[i]) != g_.zero();
                std::vector<NodeId> coef = product_coefficients(g_, xs, moving);
                std::vector<NodeId> terms;
                for (std::size_t i = 0; i < xs.size(); ++i) {
                    if (moving[i]) terms.push_back(g_.mul(t(xs[i]), coef[i]));
                }
                return g_.reduce(ReduceKind::Sum, std::move(terms));
            }
            case ReduceKind::Min:
            case ReduceKind::Max: {
                // Follow the element a left-to-right scan keeps (see scan_replaces).
                NodeId best = at(xs, 0);
                NodeId bt = t(best);
                for (std::size_t i = 1; i < xs.size(); ++i) {
                    NodeId next = g_.reduce(kind, {best, xs[i]});
                    NodeId c = scan_replaces(g_, best, next);
                    bt = g_.select(c, t(xs[i]), bt);
                    best = next;
                }
                return bt;
            }
        }
        fatal_unreachable("reduce kind");
    }

    NodeId dot(const Node& rec) {
        std::span<const NodeId> pool = g_.pool_slice({rec.w1(), rec.w2()});
        std::vector<NodeId> list(pool.begin(), pool.end());
        std::size_t n = list.size() / 2;
        std::vector<NodeId> terms;
        terms.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            NodeId ai = list[i], bi = list[n + i];
            NodeId l = g_.mul(t(ai), bi);
            NodeId r = g_.mul(ai, t(bi));
            terms.push_back(g_.add(l, r));
        }
        return g_.reduce(ReduceKind::Sum, std::move(terms));
    }

    // dx = A^-1 (db - dA x) for all components at once; every component of
    // the solve is marked with its tangent.
    NodeId solve(const Node& rec) {
        SolveOperands s = solve_operands(g_, rec);
        std::size_t n = s.n;
        std::vector<NodeId> rhs;
        rhs.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<NodeId> row;
            row.reserve(n);
            for (std::size_t j = 0; j < n; ++j) row.push_back(t(s.a[i * n + j]));
            NodeId d = g_.dot(std::move(row), s.x);
            NodeId nd = g_.neg(d);
            rhs.push_back(g_.add(t(s.b[i]), nd));
        }
        std::vector<NodeId> dx = g_.solve(s.a, std::move(rhs));
        for (std::size_t i = 0; i < n; ++i) marks_.mark(at(s.x, i), raw(at(dx, i)));
        return at(dx, rec.w1());
    }

    // The sum over the callee's partial outputs, called with the same
    // arguments and binding, times the arguments' tangents.
    NodeId call(const Node& rec) {
        NodeId acc = g_.zero();
        for_each_call_partial(
            g_, rec,
            [&](NodeId arg) {
                NodeId ta = t(arg);
                return ta == g_.zero() ? NodeId{kNone} : ta;
            },
            [&](NodeId c, NodeId ta) {
                NodeId m = g_.mul(c, ta);
                acc = g_.add(acc, m);
            });
        return acc;
    }

    Graph& g_;
    SymbolId symbol_;
    MarkSet& marks_;
    std::vector<NodeId> ops_;
};

}  // namespace

std::vector<NodeId> forward_sweep(Graph& g, std::span<const NodeId> roots, SymbolId symbol, MarkSet& marks) {
    // The walk takes the last entry first: roots and operands go in reversed
    // so that the first is differentiated first. A node is marked when it is
    // entered and gets its tangent when it leaves; the graph is acyclic, so no
    // rule reads the mark of a node that has not left.
    std::vector<NodeId> reversed_roots(roots.rbegin(), roots.rend());
    std::vector<NodeId> ops, pending;
    TangentRules rules(g, symbol, marks);
    walk_cone(
        reversed_roots,
        [&](NodeId n) -> const std::vector<NodeId>& {
            // Operands already marked would only be taken and dropped.
            differentiable_operands(g, n, ops);
            pending.clear();
            for (std::size_t i = ops.size(); i-- > 0;) {
                if (!marks.marked(ops[i])) pending.push_back(ops[i]);
            }
            return pending;
        },
        [&](NodeId n) {
            if (marks.marked(n)) return false;
            marks.mark(n, kNone);
            return true;
        },
        [&](NodeId n) { marks.mark(n, raw(rules.tangent(n))); });
    std::vector<NodeId> out;
    out.reserve(roots.size());
    for (NodeId r : roots) {
        if (!marks.marked(r)) fatal("root differentiated");
        out.push_back(NodeId{marks.value(r)});
    }
    return out;
}

NodeId tangent_of(Graph& g, NodeId node, SymbolId symbol) {
    MarkSet marks = g.take_mark_set();
    marks.reset(g.n_nodes());
    NodeId root[1] = {node};
    NodeId out = forward_sweep(g, root, symbol, marks)[0];
    g.give_back_mark_set(std::move(marks));
    return out;
}

}  // namespace kelto
