// Building the gradient of the n-dimensional Rosenbrock function
//   sum_i 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2
// by one reverse sweep, beside building the function itself in the same
// process, for n = 10 .. 10000. Also the dense Jacobian of its n - 1 residual
// pairs (two dependencies per row: forward sweeps). Prints times and ratios.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "autodiff/autodiff.h"
#include "graph/graph.h"
#include "bench_timing.h"

using namespace kelto;

namespace {

// Each phase reports the best of five fresh builds.
constexpr int kReps = 5;

using bench::seconds_since;

// symbols runs parallel to x. residuals holds two entries per adjacent pair, and f is the summed
// function.
struct Rosenbrock {
    std::vector<NodeId> x;
    std::vector<SymbolId> symbols;
    std::vector<NodeId> residuals;  // 10 (x[i+1] - x[i]^2) and 1 - x[i], per i
    NodeId f{};
};

// Appends one symbol node per name x0, x1, …, and the node's w1 becomes the SymbolId pushed onto
// symbols.
std::vector<NodeId> make_inputs(Graph& g, int n, std::vector<SymbolId>& symbols) {
    std::vector<NodeId> x;
    char name[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "x%d", i);
        x.push_back(g.sym(name));
        symbols.push_back(SymbolId{g.node(x.back()).w1()});
    }
    return x;
}

// n inputs give n - 1 pairs, each adding two terms and two residuals (n = 10 gives 18 of each).
// The residuals squared reproduce the terms: (10 d)^2 = 100 d^2 and e^2.
void build_function(Graph& g, Rosenbrock& r) {
    // The two constants are made once and shared by every pair.
    NodeId hundred = g.cached_constant(100.0), ten = g.cached_constant(10.0);
    std::vector<NodeId> terms;
    for (std::size_t i = 0; i + 1 < r.x.size(); ++i) {
        NodeId sq = g.powi(r.x[i], 2);
        NodeId d = g.add(r.x[i + 1], g.neg(sq));
        NodeId e = g.add(g.one(), g.neg(r.x[i]));
        terms.push_back(g.mul(hundred, g.powi(d, 2)));
        terms.push_back(g.powi(e, 2));
        r.residuals.push_back(g.mul(ten, d));
        r.residuals.push_back(e);
    }
    r.f = g.reduce(ReduceKind::Sum, std::move(terms));
}

struct Times {
    double function = 1e30, gradient = 1e30, jacobian = 1e30;
    std::uint32_t function_nodes = 0, gradient_nodes = 0;
};

// Each rep uses a new graph, so one rep's nodes never reach the next. Each time is minimised on
// its own, and the node counts come from the last rep.
Times measure(int n) {
    Times t;
    for (int rep = 0; rep < kReps; ++rep) {
        Graph g;
        Rosenbrock r;
        r.x = make_inputs(g, n, r.symbols);
        // The count starts after the inputs exist, so function_nodes excludes the symbol nodes.
        std::uint32_t before = g.n_nodes();
        auto t0 = std::chrono::steady_clock::now();
        build_function(g, r);
        t.function = std::min(t.function, seconds_since(t0));
        t.function_nodes = g.n_nodes() - before;

        // The gradient is built into the same graph as f, so only the nodes it adds are counted.
        before = g.n_nodes();
        t0 = std::chrono::steady_clock::now();
        std::vector<NodeId> grad = gradient(g, r.f, r.symbols);
        t.gradient = std::min(t.gradient, seconds_since(t0));
        t.gradient_nodes = g.n_nodes() - before;
        if (grad.size() != r.symbols.size()) std::abort();

        // The Jacobian is timed last, in the graph that already holds f and its gradient, and its
        // node count is not recorded.
        t0 = std::chrono::steady_clock::now();
        std::vector<JacobianRow> rows = jacobian_entries(g, r.residuals, r.symbols);
        t.jacobian = std::min(t.jacobian, seconds_since(t0));
        // One JacobianRow is expected per residual, which is 2 (n - 1) rows.
        if (rows.size() != r.residuals.size()) std::abort();
    }
    return t;
}

}  // namespace

int main() {
    std::printf("Rosenbrock: build f, its gradient (reverse sweep), the Jacobian of its residuals (forward sweeps)\n");
    std::printf("%8s %12s %12s %12s %10s %10s %10s %10s\n", "n", "f [s]", "grad [s]", "jac [s]", "grad/f", "jac/f",
                "f nodes", "grad nodes");
    for (int n : {10, 100, 1000, 10000}) {
        Times t = measure(n);
        // The ratios divide each derivative build time by the time to build f itself.
        std::printf("%8d %12.3e %12.3e %12.3e %10.2f %10.2f %10u %10u\n", n, t.function, t.gradient, t.jacobian,
                    t.gradient / t.function, t.jacobian / t.function, t.function_nodes, t.gradient_nodes);
    }
    return 0;
}
