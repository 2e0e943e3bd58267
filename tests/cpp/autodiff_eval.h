// The graph values the differentiation tests compare against: the reference
// evaluator in plain arithmetic, with inputs given by symbol name.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph_reference.h"

namespace kelto::test {

// Input values by symbol name; a symbol without a value is NaN.
using Inputs = std::map<std::string, double>;

class Evaluator {
public:
    explicit Evaluator(const Graph& g) : g_(g) {}

    double value(NodeId root, const Inputs& in) const {
        std::vector<double> symbols(g_.n_symbols(), std::numeric_limits<double>::quiet_NaN());
        for (const auto& [name, v] : in) {
            for (std::uint32_t s = 0; s < g_.n_symbols(); ++s) {
                if (g_.symbol_name(SymbolId{s}) == name) symbols[s] = v;
            }
        }
        return GraphReference(g_, Arithmetic::Plain).values(raw(root) + 1, symbols).back();
    }

private:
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

// Central difference of node `n` in input `name` at `point`, the other inputs held.
inline double central_difference_in(const Evaluator& ev, NodeId n, const Inputs& point, const std::string& name) {
    return central_difference(
        [&](double v) {
            Inputs moved = point;
            moved[name] = v;
            return ev.value(n, moved);
        },
        point.at(name));
}

inline bool close(double got, double want, double rel = 1e-6, double abs = 1e-7) {
    if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want);
    return std::fabs(got - want) <= abs + rel * std::fabs(want);
}

}  // namespace kelto::test
