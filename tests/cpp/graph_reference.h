// Plain references for graph values: a node-by-node evaluator that walks the
// ids in ascending order (an evaluation order) with the scalar semantics, a
// textbook elimination for solves and a recursive evaluation of callee outputs
// for calls, plus the small pieces it is made of. Deliberately simple; it only
// has to be obviously right.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "semantics/semantics.h"

namespace kelto::test {

// How the evaluator associates sums and forms integer powers.
enum class Arithmetic {
    // Sums and products left to right, Min and Max from the first element,
    // integer powers by std::pow: obviously right, within rounding of a tape.
    Plain,
    // The association the tape keeps: dots in the product kernels' lane order,
    // reductions by reduce_values, integer powers by repeated multiplication,
    // so values match a compiled tape bit for bit.
    Kernels,
};

inline double compare_ref(CmpKind k, double a, double b) {
    switch (k) {
        case CmpKind::Gt: return a > b;
        case CmpKind::Ge: return a >= b;
        case CmpKind::Lt: return a < b;
        case CmpKind::Le: return a <= b;
        case CmpKind::Eq: return a == b;
        case CmpKind::Ne: return a != b;
    }
    return 0.0;
}

// |n| multiplications, then the reciprocal for a negative n; x^0 is 1 for every x.
inline double powi_ref(double x, std::int32_t n) {
    double r = 1.0;
    for (std::int32_t i = 0; i < (n < 0 ? -n : n); ++i) r *= x;
    return n < 0 ? 1.0 / r : r;
}

// Four partial sums over chunks of four, (S0 + S1) + (S2 + S3), then the tail
// in index order: the order every product kernel keeps for every output.
inline double dot_lanes(std::span<const double> p, std::span<const double> q) {
    std::size_t n = p.size(), chunks = n / 4;
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t j = 0; j < 4; ++j) s[j] = s[j] + p[4 * c + j] * q[4 * c + j];
    }
    double r = (s[0] + s[1]) + (s[2] + s[3]);
    for (std::size_t i = 4 * chunks; i < n; ++i) r = r + p[i] * q[i];
    return r;
}

// Gaussian elimination with partial pivoting (largest pivot, true divisions);
// a is n x n row-major.
inline std::vector<double> eliminate(std::vector<double> a, std::vector<double> b, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t p = c;
        for (std::size_t r = c + 1; r < n; ++r) {
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
        }
        for (std::size_t k = 0; k < n; ++k) std::swap(a[c * n + k], a[p * n + k]);
        std::swap(b[c], b[p]);
        for (std::size_t r = c + 1; r < n; ++r) {
            double f = a[r * n + c] / a[c * n + c];
            for (std::size_t k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n);
    for (std::size_t r = n; r-- > 0;) {
        double s = b[r];
        for (std::size_t k = r + 1; k < n; ++k) s -= a[r * n + k] * x[k];
        x[r] = s / a[r * n + r];
    }
    return x;
}

class GraphReference {
public:
    GraphReference(const Graph& g, Arithmetic arithmetic) : g_(g), arithmetic_(arithmetic) {}

    // The values of nodes 0 .. count - 1; symbol s has symbols[s], NaN past the end.
    std::vector<double> values(std::uint32_t count, std::span<const double> symbols) {
        std::vector<double> v(count, 0.0);
        std::map<std::uint32_t, std::vector<double>> solved;  // by list start
        for (std::uint32_t i = 0; i < count; ++i) {
            const Node r = g_.node(NodeId{i});
            auto x = [&](std::uint32_t id) { return v.at(id); };
            switch (r.kind()) {
                case NodeKind::Const: v[i] = g_.constant_value(r.w1()); break;
                case NodeKind::Sym:
                    v[i] = r.w1() < symbols.size() ? symbols[r.w1()] : std::numeric_limits<double>::quiet_NaN();
                    break;
                case NodeKind::Add: v[i] = x(r.w1()) + x(r.w2()); break;
                case NodeKind::Mul: v[i] = x(r.w1()) * x(r.w2()); break;
                case NodeKind::Neg: v[i] = -x(r.w1()); break;
                case NodeKind::Powi: v[i] = powi(x(r.w1()), r.exponent()); break;
                case NodeKind::Unary: v[i] = unary_eval(static_cast<UnaryKind>(r.op()), x(r.w1())); break;
                case NodeKind::Binary: v[i] = binary_eval(static_cast<BinaryKind>(r.op()), x(r.w1()), x(r.w2())); break;
                case NodeKind::Cmp: v[i] = compare_ref(static_cast<CmpKind>(r.op()), x(r.w1()), x(r.w2())); break;
                case NodeKind::Select: {
                    double c = x(r.w1());
                    v[i] = (c != 0.0 || std::isnan(c)) ? x(r.w2()) : x(r.w3());
                    break;
                }
                case NodeKind::Reduce: v[i] = reduce(static_cast<ReduceKind>(r.op()), list(v, r.w1(), r.w2())); break;
                case NodeKind::Dot: v[i] = dot(list(v, r.w1(), r.w2())); break;
                case NodeKind::Solve: {
                    auto it = solved.find(r.w2());
                    if (it == solved.end()) it = solved.emplace(r.w2(), solve(list(v, r.w2(), r.w3()))).first;
                    v[i] = it->second.at(r.w1());
                    break;
                }
                case NodeKind::CallOutput: v[i] = call(r, v); break;
            }
        }
        return v;
    }

private:
    std::vector<double> list(const std::vector<double>& v, std::uint32_t start, std::uint32_t len) const {
        std::vector<double> out;
        for (NodeId id : g_.pool_slice({start, len})) out.push_back(v.at(raw(id)));
        return out;
    }

    double powi(double x, std::int64_t n) const {
        if (arithmetic_ == Arithmetic::Kernels) return powi_ref(x, static_cast<std::int32_t>(n));
        return std::pow(x, static_cast<double>(n));
    }

    // The list holds both factors: the first half, then the second.
    double dot(const std::vector<double>& l) const {
        std::span<const double> all(l);
        std::size_t half = l.size() / 2;
        if (arithmetic_ == Arithmetic::Kernels) return dot_lanes(all.first(half), all.subspan(half));
        double s = 0.0;
        for (std::size_t k = 0; k < half; ++k) s += l[k] * l[half + k];
        return s;
    }

    double reduce(ReduceKind k, const std::vector<double>& xs) const {
        if (arithmetic_ == Arithmetic::Kernels) return reduce_values(k, xs);
        double acc = k == ReduceKind::Product ? 1.0 : 0.0;
        if (k == ReduceKind::Min || k == ReduceKind::Max) acc = xs.at(0);
        for (std::size_t i = 0; i < xs.size(); ++i) {
            switch (k) {
                case ReduceKind::Sum: acc += xs[i]; break;
                case ReduceKind::Product: acc *= xs[i]; break;
                case ReduceKind::Min: if (xs[i] < acc) acc = xs[i]; break;
                case ReduceKind::Max: if (xs[i] > acc) acc = xs[i]; break;
            }
        }
        return acc;
    }

    // The list is [A | b], A n x n row-major.
    static std::vector<double> solve(const std::vector<double>& l) {
        std::size_t n = 1;
        while (n * n + n < l.size()) ++n;
        auto mid = l.begin() + static_cast<std::ptrdiff_t>(n * n);
        return eliminate({l.begin(), mid}, {mid, l.end()}, n);
    }

    // The callee's output evaluated with each of its columns (parameters,
    // then globals) bound to the value the call passes for it.
    double call(const Node& r, const std::vector<double>& v) {
        CallTargetPair t = g_.call_target_pair(r.w1());
        const Func& f = g_.func(t.callee);
        const FuncOutput& out = f.output(t.output);
        if (out.tag != OutputTag::Node) return 0.0;
        std::vector<double> symbols(g_.n_symbols(), std::numeric_limits<double>::quiet_NaN());
        std::uint32_t columns = f.n_params() + static_cast<std::uint32_t>(f.globals(g_)->size());
        for (std::uint32_t c = 0; c < columns; ++c) {
            NodeId arg = g_.call_arg(r.w1(), {r.w2(), r.w3()}, c);
            symbols.at(raw(g_.param_symbol(t.callee, c))) = v.at(raw(arg));
        }
        return values(out.value + 1, symbols).back();
    }

    const Graph& g_;
    Arithmetic arithmetic_;
};

}  // namespace kelto::test
