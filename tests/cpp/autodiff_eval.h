// A plain evaluator of graph nodes for the differentiation tests: walks the
// ids in ascending order (an evaluation order) with the scalar semantics, a
// textbook elimination for solves and a recursive evaluation of callee
// outputs for calls. Deliberately simple; it only has to be obviously right.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "semantics.h"

namespace kelto::test {

// Input values by symbol name; a symbol without a value is NaN.
using Inputs = std::map<std::string, double>;

class Evaluator {
public:
    explicit Evaluator(const Graph& g) : g_(g) {}

    double value(NodeId root, const Inputs& in) {
        std::unordered_map<std::uint32_t, double> env;
        for (const auto& [name, v] : in) {
            for (std::uint32_t s = 0; s < g_.n_symbols(); ++s) {
                if (g_.symbol_name(SymbolId{s}) == name) env[s] = v;
            }
        }
        return run(root, env);
    }

private:
    double run(NodeId root, const std::unordered_map<std::uint32_t, double>& env) {
        std::uint32_t n = raw(root) + 1;
        std::vector<double> v(n, 0.0);
        std::map<std::uint32_t, std::vector<double>> solved;  // by list start
        for (std::uint32_t i = 0; i < n; ++i) {
            const Node r = g_.node(NodeId{i});
            auto x = [&](std::uint32_t id) { return v.at(id); };
            switch (r.kind()) {
                case NodeKind::Const: v[i] = g_.constant_value(r.w1()); break;
                case NodeKind::Sym: {
                    auto it = env.find(r.w1());
                    v[i] = it == env.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
                    break;
                }
                case NodeKind::Add: v[i] = x(r.w1()) + x(r.w2()); break;
                case NodeKind::Mul: v[i] = x(r.w1()) * x(r.w2()); break;
                case NodeKind::Neg: v[i] = -x(r.w1()); break;
                case NodeKind::Powi: v[i] = std::pow(x(r.w1()), static_cast<double>(r.exponent())); break;
                case NodeKind::Unary: v[i] = unary_eval(static_cast<UnaryKind>(r.op()), x(r.w1())); break;
                case NodeKind::Binary: v[i] = binary_eval(static_cast<BinaryKind>(r.op()), x(r.w1()), x(r.w2())); break;
                case NodeKind::Cmp: v[i] = compare(static_cast<CmpKind>(r.op()), x(r.w1()), x(r.w2())); break;
                case NodeKind::Select: {
                    double c = x(r.w1());
                    v[i] = (c != 0.0 || std::isnan(c)) ? x(r.w2()) : x(r.w3());
                    break;
                }
                case NodeKind::Reduce: v[i] = reduce(static_cast<ReduceKind>(r.op()), list(v, r.w1(), r.w2())); break;
                case NodeKind::Dot: {
                    std::vector<double> l = list(v, r.w1(), r.w2());
                    double s = 0.0;
                    for (std::size_t k = 0; k < l.size() / 2; ++k) s += l[k] * l[l.size() / 2 + k];
                    v[i] = s;
                    break;
                }
                case NodeKind::Solve: {
                    auto it = solved.find(r.w2());
                    if (it == solved.end()) it = solved.emplace(r.w2(), solve(list(v, r.w2(), r.w3()))).first;
                    v[i] = it->second.at(r.w1());
                    break;
                }
                case NodeKind::CallOutput: v[i] = call(r, v); break;
            }
        }
        return v[n - 1];
    }

    std::vector<double> list(const std::vector<double>& v, std::uint32_t start, std::uint32_t len) const {
        std::vector<double> out;
        for (NodeId id : g_.pool_slice({start, len})) out.push_back(v.at(raw(id)));
        return out;
    }

    static double compare(CmpKind k, double a, double b) {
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

    static double reduce(ReduceKind k, const std::vector<double>& xs) {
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

    // Gaussian elimination with partial pivoting on [A | b].
    static std::vector<double> solve(std::vector<double> l) {
        std::size_t n = 1;
        while (n * n + n < l.size()) ++n;
        std::vector<double> a(l.begin(), l.begin() + static_cast<long>(n * n)), b(l.begin() + static_cast<long>(n * n), l.end());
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

    // The callee's output evaluated with each of its columns (parameters,
    // then globals) bound to the value the call passes for it.
    double call(const Node& r, const std::vector<double>& v) {
        CallTargetPair t = g_.call_target_pair(r.w1());
        const Func& f = g_.func(t.callee);
        const FuncOutput& out = f.output(t.output);
        if (out.tag != OutputTag::Node) return 0.0;
        std::unordered_map<std::uint32_t, double> env;
        std::uint32_t columns = f.n_params() + static_cast<std::uint32_t>(f.globals(g_)->size());
        for (std::uint32_t c = 0; c < columns; ++c) {
            NodeId arg = g_.call_arg(r.w1(), {r.w2(), r.w3()}, c);
            env[raw(g_.param_symbol(t.callee, c))] = v.at(raw(arg));
        }
        return run(NodeId{out.value}, env);
    }

    const Graph& g_;
};

// "x12" for ('x', 12), without string concatenation (g++ 12 reports a false
// -Wrestrict on it at -O3).
inline std::string indexed_name(char prefix, std::size_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%zu", prefix, i);
    return buf;
}

// Central difference of f at x.
template <class F>
double central_difference(F&& f, double x) {
    double h = 1e-6 * std::fmax(1.0, std::fabs(x));
    return (f(x + h) - f(x - h)) / (2.0 * h);
}

inline bool close(double got, double want, double rel = 1e-6, double abs = 1e-7) {
    if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want);
    return std::fabs(got - want) <= abs + rel * std::fabs(want);
}

}  // namespace kelto::test
