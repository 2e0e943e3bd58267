// Node builders: constant folding and the closed list of algebraic identities.
//
// Each builder runs its steps in a fixed order and stops at the first that
// returns; a rewrite not written here never happens. Identities look one level
// down at most, so no builder recurses over the graph.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/fatal.h"
#include "base/sort_short.h"
#include "graph/graph.h"
#include "semantics/semantics.h"

namespace kelto {
namespace {

// Bounds of std::int32_t: fold_powi and powi narrow an exponent to 32 bits only after in_i32 has
// passed.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

bool in_i32(std::int64_t n) { return n >= kI32Min && n <= kI32Max; }

// Folds of unary and binary functions store either zero as +0.0 (their NaN
// results are never folded).
double plus_zero(double v) { return v == 0.0 ? 0.0 : v; }

// Stores the smaller raw id first, so add(a, b) and add(b, a) build the same record and intern to
// one node.
Node ordered_pair(NodeKind kind, NodeId a, NodeId b) {
    return make_node(kind, 0, std::min(raw(a), raw(b)), std::max(raw(a), raw(b)));
}

}  // namespace

// Leaves the power unfolded when the exponent does not fit in 32 bits or when zero is raised to a
// negative power; e.g. fold_powi(0.0, -1) is nullopt and its caller keeps a Powi node.
std::optional<double> fold_powi(double c, std::int64_t n) {
    if (!in_i32(n)) return std::nullopt;
    if (c == 0.0 && n < 0) return std::nullopt;
    return canonical_constant(powi_eval(c, static_cast<std::int32_t>(n)));
}

// The zero tests compare ids, so only the graph's zero node is dropped without folding; two other
// constants fold into one.
NodeId Graph::add(NodeId a, NodeId b) {
    std::optional<double> va = const_value(a), vb = const_value(b);
    if (a == zero()) return b;
    if (b == zero()) return a;
    if (va && vb) return constant(canonical_constant(*va + *vb));
    return intern(ordered_pair(NodeKind::Add, a, b));
}

// The zero node wins over everything, even a non-constant operand: mul(x, zero()) is zero() and
// makes no node.
NodeId Graph::mul(NodeId a, NodeId b) {
    std::optional<double> va = const_value(a), vb = const_value(b);
    if (a == zero() || b == zero()) return zero();
    if (a == one()) return b;
    if (b == one()) return a;
    if (va && vb) return constant(canonical_constant(*va * *vb));
    return intern(ordered_pair(NodeKind::Mul, a, b));
}

// Negation cancels one level: neg(neg(x)) returns x's id itself.
NodeId Graph::neg(NodeId a) {
    const Node& n = node(a);
    if (a == zero()) return a;
    if (n.kind() == NodeKind::Const) return constant(canonical_constant(neg_eval(constant_value(n.w1()))));
    if (n.kind() == NodeKind::Neg) return NodeId{n.w1()};
    return intern(make_node(NodeKind::Neg, 0, raw(a)));
}

// Loops instead of recursing to flatten nested powers: powi(powi(x, 2), 3) restarts as powi(x, 6),
// as long as the product neither overflows int64 nor leaves int32; otherwise the inner Powi stays
// as the base.
NodeId Graph::powi(NodeId a, std::int64_t n) {
    for (;;) {
        const Node& rec = node(a);
        if (n == 1) return a;
        if (n == 0) return one();
        // Such an exponent has magnitude above 64, so binary's whole-exponent shortcut does not
        // send it back here.
        if (!in_i32(n)) return binary(BinaryKind::Powf, a, cached_constant(static_cast<double>(n)));
        // A constant base whose fold is refused (zero to a negative power) falls through and
        // becomes a Powi node.
        if (rec.kind() == NodeKind::Const) {
            if (std::optional<double> v = fold_powi(constant_value(rec.w1()), n)) return constant(*v);
        }
        if (rec.kind() == NodeKind::Powi) {
            std::int64_t p;
            if (!__builtin_mul_overflow(rec.exponent(), n, &p) && in_i32(p)) {
                a = NodeId{rec.w1()};
                n = p;
                continue;
            }
        }
        return intern(make_powi(a, n));
    }
}

// A constant operand folds unless the result is NaN; then the Unary node is kept. plus_zero stores
// -0.0 as +0.0.
NodeId Graph::unary(UnaryKind kind, NodeId a) {
    if (std::optional<double> v = const_value(a)) {
        double r = unary_eval(kind, *v);
        if (!std::isnan(r)) return constant(plus_zero(r));
    }
    // Abs looks through any chain of negations, folding if a stripped operand turns out constant.
    if (kind == UnaryKind::Abs) {
        NodeId x = a;
        while (node(x).kind() == NodeKind::Neg) {
            x = NodeId{node(x).w1()};
            if (std::optional<double> v = const_value(x)) {
                double r = unary_eval(UnaryKind::Abs, *v);
                if (!std::isnan(r)) return constant(plus_zero(r));
            }
        }
        // Returns the stripped inner node: abs(neg(sqrt(y))) is sqrt(y) itself.
        const Node& xn = node(x);
        if (xn.kind() == NodeKind::Unary &&
            (xn.op() == static_cast<std::uint8_t>(UnaryKind::Sqrt) || xn.op() == static_cast<std::uint8_t>(UnaryKind::Abs))) {
            return x;
        }
        // Built over the stripped operand, so abs(neg(x)) and abs(x) intern to the same node.
        return intern(make_node(NodeKind::Unary, static_cast<std::uint8_t>(UnaryKind::Abs), raw(x)));
    }
    return intern(make_node(NodeKind::Unary, static_cast<std::uint8_t>(kind), raw(a)));
}

NodeId Graph::binary(BinaryKind kind, NodeId a, NodeId b) {
    std::optional<double> va = const_value(a), vb = const_value(b);
    if (kind == BinaryKind::Powf) {
        // A zero exponent node gives one whatever the base, before any constant folding.
        if (b == zero()) return one();
        if (b == one()) return a;
        // A whole exponent up to 64 in magnitude becomes an integer power; the
        // bit comparison rejects -0.0. The range test comes first so that the
        // conversion to an integer is always defined.
        if (vb && std::fabs(*vb) <= 64.0 && *vb - std::trunc(*vb) == 0.0) {
            // For an exponent of -3.0, n is -3 and the bits match, so the result is powi(a, -3).
            auto n = static_cast<std::int64_t>(*vb);
            if (std::bit_cast<std::uint64_t>(static_cast<double>(n)) == std::bit_cast<std::uint64_t>(*vb)) {
                return powi(a, n);
            }
        }
    }
    if (va && vb) {
        double r = binary_eval(kind, *va, *vb);
        if (!std::isnan(r)) return constant(plus_zero(r));
    }
    return intern(make_node(NodeKind::Binary, static_cast<std::uint8_t>(kind), raw(a), raw(b)));
}

// Two constants fold to the one node only when cmp_eval gives exactly 1.0; any other result, NaN
// included, gives zero.
NodeId Graph::cmp(CmpKind kind, NodeId a, NodeId b) {
    std::optional<double> va = const_value(a), vb = const_value(b);
    if (va && vb) {
        return cmp_eval(kind, *va, *vb) == 1.0 ? one() : zero();
    }
    return intern(make_node(NodeKind::Cmp, static_cast<std::uint8_t>(kind), raw(a), raw(b)));
}

// Both branch ids go through node() before any early return, even when a constant condition picks
// one of them.
NodeId Graph::select(NodeId c, NodeId t, NodeId e) {
    node(t);
    node(e);
    if (std::optional<double> vc = const_value(c)) return select_takes_then(*vc) ? t : e;
    if (t == e) return t;
    return intern(make_node(NodeKind::Select, 0, raw(c), raw(t), raw(e)));
}

// Constants merge into one accumulator: product [x, 2, 3] keeps [x, 6]; sum [x, 2, -2] totals 0,
// drops it and returns x.
NodeId Graph::reduce(ReduceKind kind, std::vector<NodeId> ids) {
    for (NodeId id : ids) node(id);
    if (kind == ReduceKind::Sum || kind == ReduceKind::Product) {
        bool sum = kind == ReduceKind::Sum;
        std::vector<NodeId> kept;
        kept.reserve(ids.size());
        std::optional<double> acc;
        for (NodeId id : ids) {
            if (id == zero()) {
                if (sum) continue;
                return zero();
            }
            if (!sum && id == one()) continue;
            if (std::optional<double> v = const_value(id)) {
                acc = !acc ? *v : canonical_constant(sum ? *acc + *v : *acc * *v);
                continue;
            }
            kept.push_back(id);
        }
        if (acc) {
            if (sum) {
                // Written as !(==) so a NaN total is still kept; a 0.0 or -0.0 total is dropped.
                if (!(*acc == 0.0)) kept.push_back(constant(*acc));
            } else {
                // A constant product of zero discards every other operand.
                if (*acc == 0.0) return zero();
                if (*acc != 1.0) kept.push_back(constant(*acc));
            }
        }
        ids = std::move(kept);
    }
    // An empty list gives the identity for Product and zero for every other kind.
    if (ids.empty()) return kind == ReduceKind::Product ? one() : zero();
    if (ids.size() == 1) return ids[0];

    // The operand order of a sum or product is fixed by content: (hash, id).
    auto before = [this](NodeId x, NodeId y) {
        // Ordering by hash, then raw id, makes any permutation of the same operands intern to one
        // node.
        std::uint64_t hx = hash(x), hy = hash(y);
        return hx != hy ? hx < hy : raw(x) < raw(y);
    };
    sort_short(ids, before);
    PoolRange r = intern_list(ids);
    return intern(make_node(NodeKind::Reduce, static_cast<std::uint8_t>(kind), r.start, r.len));
}

// The joined list holds all of a, then all of b, as dot_joined expects.
NodeId Graph::dot(std::vector<NodeId> a, std::vector<NodeId> b) {
    if (a.size() != b.size()) fatal_assert_eq(a.size(), b.size(), "dot: operand lists differ in length");
    a.insert(a.end(), b.begin(), b.end());
    return dot_joined(a);
}

// The first half pairs with the second: for n = 1 the result is mul(ab[0], ab[1]); an empty list
// is zero.
NodeId Graph::dot_joined(std::span<const NodeId> ab) {
    if (ab.size() % 2 != 0) fatal("dot: operand lists differ in length");
    const std::size_t n = ab.size() / 2;
    if (n == 0) return zero();
    if (n == 1) return mul(ab[0], ab[1]);
    PoolRange r = intern_list(ab);
    return intern(make_node(NodeKind::Dot, 0, r.start, r.len));
}

// For n = 2, the four matrix ids and two right-hand ids share one pooled list of six, and the two
// Solve nodes differ only in their component index k.
std::vector<NodeId> Graph::solve(std::vector<NodeId> m, std::vector<NodeId> r) {
    std::size_t n = r.size();
    if (m.size() != n * n) fatal_assert_eq(m.size(), n * n, "solve: a square matrix over the right-hand side");
    if (n == 0) return {};
    // A 1x1 system is built as r0 times m0 to the power -1, so the builders' folding applies to
    // it.
    if (n == 1) return {mul(r[0], powi(m[0], -1))};
    m.insert(m.end(), r.begin(), r.end());
    PoolRange range = intern_list(m);
    std::vector<NodeId> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        out.push_back(intern(make_node(NodeKind::Solve, 0, static_cast<std::uint32_t>(k), range.start, range.len)));
    }
    return out;
}

}  // namespace kelto
