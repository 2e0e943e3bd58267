// The local rules of differentiation: the derivative of each unary function,
// the partials of each binary function, and which operands of a node carry a
// derivative.
//
// Every term is built in its own statement, in the order the rule lists it:
// the order fixes the new NodeIds, and C++ leaves the order in which function
// arguments are evaluated unspecified.

#include "autodiff/autodiff.h"
#include "autodiff/terms.h"
#include "base/fatal.h"
#include "semantics/semantics.h"

namespace kelto {
namespace {

constexpr double kInvLn10 = 0.43429448190325176;
constexpr double kInvLn2 = 1.4426950408889634;
constexpr double kTwoOverSqrtPi = 1.1283791670955126;

NodeId plain_constant(Graph& g, double v) { return g.constant(canonical_constant(v)); }

// 1 / sqrt(s), where s was built by the caller.
NodeId inverse_sqrt(Graph& g, NodeId s) {
    NodeId r = g.unary(UnaryKind::Sqrt, s);
    return g.powi(r, -1);
}

// 1 / sqrt(1 - x^2): asin, and negated acos.
NodeId asin_derivative(Graph& g, NodeId x) {
    NodeId m = g.mul(x, x);
    NodeId nm = g.neg(m);
    NodeId s = g.add(g.one(), nm);
    return inverse_sqrt(g, s);
}

// 2/sqrt(pi) * exp(-x^2): erf, and negated erfc.
NodeId erf_derivative(Graph& g, NodeId x) {
    NodeId m = g.mul(x, x);
    NodeId nm = g.neg(m);
    NodeId e = g.unary(UnaryKind::Exp, nm);
    NodeId c = g.cached_constant(kTwoOverSqrtPi);
    return g.mul(c, e);
}

// c / x with the reciprocal built before the cached constant.
NodeId scaled_reciprocal(Graph& g, NodeId x, double c) {
    NodeId r = g.powi(x, -1);
    NodeId k = g.cached_constant(c);
    return g.mul(k, r);
}

}  // namespace

// The guards of exp and ln use the clamps of the scalar semantics, so the
// derivatives agree with them: slope e^80 above the exp cutoff, flat at and
// below the ln floor.
NodeId unary_derivative(Graph& g, UnaryKind kind, NodeId x) {
    switch (kind) {
        case UnaryKind::Exp: {
            NodeId c = g.cached_constant(kExpCutoff);
            NodeId p = g.cmp(CmpKind::Gt, x, c);
            NodeId e = g.unary(UnaryKind::Exp, x);
            NodeId big = g.cached_constant(kExp80);
            return g.select(p, big, e);
        }
        case UnaryKind::Ln: {
            NodeId c = g.cached_constant(kLnFloorArg);
            NodeId p = g.cmp(CmpKind::Le, x, c);
            NodeId r = g.powi(x, -1);
            return g.select(p, g.zero(), r);
        }
        case UnaryKind::Sqrt: {
            NodeId s = g.unary(UnaryKind::Sqrt, x);
            NodeId r = g.powi(s, -1);
            NodeId h = plain_constant(g, 0.5);
            NodeId m = g.mul(h, r);
            NodeId p = g.cmp(CmpKind::Le, x, g.zero());
            return g.select(p, g.zero(), m);
        }
        case UnaryKind::Sin: return g.unary(UnaryKind::Cos, x);
        case UnaryKind::Cos: {
            NodeId s = g.unary(UnaryKind::Sin, x);
            return g.neg(s);
        }
        case UnaryKind::Sinh: return g.unary(UnaryKind::Cosh, x);
        case UnaryKind::Cosh: return g.unary(UnaryKind::Sinh, x);
        case UnaryKind::Tanh: {
            NodeId u = g.unary(UnaryKind::Tanh, x);
            NodeId m = g.mul(u, u);
            NodeId nm = g.neg(m);
            return g.add(g.one(), nm);
        }
        case UnaryKind::Atan: {
            NodeId m = g.mul(x, x);
            NodeId s = g.add(g.one(), m);
            return g.powi(s, -1);
        }
        case UnaryKind::Tan: {
            NodeId u = g.unary(UnaryKind::Tan, x);
            NodeId m = g.mul(u, u);
            return g.add(g.one(), m);
        }
        case UnaryKind::Log10: return scaled_reciprocal(g, x, kInvLn10);
        case UnaryKind::Log2: return scaled_reciprocal(g, x, kInvLn2);
        case UnaryKind::Log1p: {
            NodeId s = g.add(g.one(), x);
            return g.powi(s, -1);
        }
        case UnaryKind::Expm1: {
            // exp's own slope is flat past the cutoff, where expm1 is not: there
            // e^x is expm1(x) + 1, exact to the rounding of expm1, and inf
            // where expm1 overflows. Below it exp(x) keeps e^x's full precision
            // where expm1(x) + 1 would round to 0 or 1.
            NodeId c = g.cached_constant(kExpCutoff);
            NodeId p = g.cmp(CmpKind::Gt, x, c);
            NodeId m = g.unary(UnaryKind::Expm1, x);
            NodeId s = g.add(m, g.one());
            NodeId e = g.unary(UnaryKind::Exp, x);
            return g.select(p, s, e);
        }
        case UnaryKind::Cbrt: {
            NodeId u = g.unary(UnaryKind::Cbrt, x);
            NodeId s = g.mul(u, u);
            NodeId c = plain_constant(g, 3.0);
            NodeId m = g.mul(c, s);
            return g.powi(m, -1);
        }
        case UnaryKind::Abs: return g.unary(UnaryKind::Sign, x);
        case UnaryKind::Asin: return asin_derivative(g, x);
        case UnaryKind::Acos: {
            NodeId d = asin_derivative(g, x);
            return g.neg(d);
        }
        case UnaryKind::Asinh: {
            NodeId m = g.mul(x, x);
            NodeId s = g.add(g.one(), m);
            return inverse_sqrt(g, s);
        }
        case UnaryKind::Acosh: {
            NodeId m = g.mul(x, x);
            NodeId d = g.neg(g.one());
            NodeId s = g.add(m, d);
            return inverse_sqrt(g, s);
        }
        case UnaryKind::Atanh: {
            NodeId m = g.mul(x, x);
            NodeId nm = g.neg(m);
            NodeId s = g.add(g.one(), nm);
            return g.powi(s, -1);
        }
        case UnaryKind::Erf: return erf_derivative(g, x);
        case UnaryKind::Erfc: {
            NodeId d = erf_derivative(g, x);
            return g.neg(d);
        }
        case UnaryKind::Lgamma: return g.unary(UnaryKind::Digamma, x);
        case UnaryKind::Tgamma: {
            NodeId u = g.unary(UnaryKind::Tgamma, x);
            NodeId v = g.unary(UnaryKind::Digamma, x);
            return g.mul(u, v);
        }
        case UnaryKind::Digamma: return g.unary(UnaryKind::Trigamma, x);
        case UnaryKind::Trigamma:
            fatal("kelto: the derivative of trigamma (polygamma of order 2) is not available");
        case UnaryKind::Floor:
        case UnaryKind::Sign:
        case UnaryKind::Ceil:
        case UnaryKind::Round:
        case UnaryKind::Trunc:
        case UnaryKind::RandUniform: return g.zero();
    }
    fatal_unreachable("unary kind");
}

std::pair<NodeId, NodeId> binary_partials(Graph& g, BinaryKind kind, NodeId a, NodeId b, bool want_a,
                                          bool want_b) {
    NodeId da = g.zero(), db = g.zero();
    switch (kind) {
        case BinaryKind::Powf:
            if (want_a) {
                NodeId m1 = g.neg(g.one());
                NodeId e = g.add(b, m1);
                NodeId p = g.binary(BinaryKind::Powf, a, e);
                da = g.mul(b, p);
            }
            if (want_b) {
                NodeId p = g.binary(BinaryKind::Powf, a, b);
                NodeId l = g.unary(UnaryKind::Ln, a);
                db = g.mul(p, l);
            }
            break;
        case BinaryKind::Mod:
            da = g.one();
            if (want_b) {
                // Minus the whole quotient the value took: a - fmod(a, b) is
                // that many times b, so its product with b^-1 lies within a
                // few roundings of it and rounds back to it while it is below
                // 2^50 in size. trunc(a * b^-1) can cross a whole number
                // instead: at (0.3, 0.1) fmod takes two periods and a * b^-1
                // is 3.0.
                NodeId m = g.binary(BinaryKind::Mod, a, b);
                NodeId whole = g.add(a, g.neg(m));
                NodeId r = g.powi(b, -1);
                NodeId q = g.unary(UnaryKind::Round, g.mul(whole, r));
                db = g.neg(q);
            }
            break;
        case BinaryKind::Atan2: {
            // b / (a^2 + b^2) as (b / h) / h with h = hypot(a, b): the squares
            // would overflow from about 1e154 and underflow below 1e-154.
            NodeId h = g.binary(BinaryKind::Hypot, a, b);
            NodeId r = g.powi(h, -1);
            if (want_a) {
                NodeId u = g.mul(b, r);
                da = g.mul(u, r);
            }
            if (want_b) {
                NodeId u = g.mul(a, r);
                NodeId m = g.mul(u, r);
                db = g.neg(m);
            }
            break;
        }
        case BinaryKind::Hypot: {
            NodeId h = g.binary(BinaryKind::Hypot, a, b);
            NodeId r = g.powi(h, -1);
            if (want_a) da = g.mul(a, r);
            if (want_b) db = g.mul(b, r);
            break;
        }
    }
    return {da, db};
}

void differentiable_operands(const Graph& g, NodeId node, std::vector<NodeId>& out) {
    out.clear();
    const Node rec = g.node(node);
    switch (rec.kind()) {
        case NodeKind::Const:
        case NodeKind::Sym:
        case NodeKind::Cmp: return;
        case NodeKind::Select:
            out.push_back(NodeId{rec.w2()});
            out.push_back(NodeId{rec.w3()});
            return;
        case NodeKind::Add:
        case NodeKind::Mul:
        case NodeKind::Binary:
            out.push_back(NodeId{rec.w1()});
            out.push_back(NodeId{rec.w2()});
            return;
        case NodeKind::Neg:
        case NodeKind::Powi:
        case NodeKind::Unary: out.push_back(NodeId{rec.w1()}); return;
        case NodeKind::Reduce:
        case NodeKind::Dot:
        case NodeKind::Solve: {
            Operands ops = g.operands(node);
            out.assign(ops.begin(), ops.end());
            return;
        }
        case NodeKind::CallOutput: {
            std::uint32_t target = rec.w1();
            PoolRange args{rec.w2(), rec.w3()};
            CallTargetPair pair = g.call_target_pair(target);
            ColumnList columns = g.func_output_flow(pair.callee, pair.output);
            for (std::uint32_t j : *columns) out.push_back(g.call_arg(target, args, j));
            return;
        }
    }
    fatal_unreachable("node kind");
}

namespace autodiff_terms {

NodeId powi_factor(Graph& g, NodeId a, std::int64_t n) {
    NodeId c = n == 0 ? g.zero() : n == 1 ? g.one() : plain_constant(g, static_cast<double>(n));
    NodeId p = g.powi(a, n - 1);
    return g.mul(c, p);
}

std::vector<NodeId> product_coefficients(Graph& g, std::span<const NodeId> xs, const std::vector<bool>& moving) {
    std::size_t len = xs.size();
    std::vector<NodeId> prefix(len + 1);
    prefix[0] = g.one();
    for (std::size_t i = 0; i < len; ++i) prefix[i + 1] = g.mul(prefix[i], xs[i]);
    std::vector<NodeId> coef(len, g.zero());
    NodeId s = g.one();
    for (std::size_t i = len; i-- > 0;) {
        if (moving[i]) coef[i] = g.mul(prefix[i], s);
        s = g.mul(s, xs[i]);
    }
    return coef;
}

NodeId scan_replaces(Graph& g, NodeId kept, NodeId next) { return g.cmp(CmpKind::Ne, kept, next); }

SolveOperands solve_operands(Graph& g, const Node& rec) {
    std::span<const NodeId> list = g.pool_slice({rec.w2(), rec.w3()});
    std::size_t n = solve_size(rec.w3());
    if (n * n + n != list.size()) fatal_mid_gt_len();
    SolveOperands s;
    s.n = n;
    s.a.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n * n));
    s.b.assign(list.begin() + static_cast<std::ptrdiff_t>(n * n), list.end());
    s.x = g.solve(s.a, s.b);
    return s;
}

}  // namespace autodiff_terms
}  // namespace kelto
