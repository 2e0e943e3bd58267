// The estimated cost of a point against its measured time, one thread.
//
// Each program is a chain of one kind of op (every step reads the step
// before, as a callee's straight-line code does), so the time of a point is
// the ops' and not the loop's. A point's time is the best of seven runs of
// run_points over 256 points on the calling thread, in nanoseconds; the
// estimate is the compiled program's point_cost, about one unit a nanosecond.
// The last column is the step's own time with the affine step it rides on
// (v * a + b, measured alone in the first row) taken off: the weight the
// estimate should give that op.
//
//     build/<dir>/bench/bench_estimate [filter]
//
// Goal: measured / estimate between 0.5 and 2 for every row.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "compile/compile.h"
#include "graph/graph.h"
#include "pipeline/native.h"

namespace {

using namespace kelto;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPoints = 256;

SymbolId symbol(const Graph& g, NodeId sym) { return SymbolId{g.node(sym).w1()}; }

// v * a + b.
NodeId affine(Graph& g, NodeId v, double a, double b) { return g.add(g.mul(v, g.constant(a)), g.constant(b)); }

// A chain of `steps` steps over inputs x (the start) and y.
using Step = std::function<NodeId(Graph&, NodeId v, NodeId y)>;

struct Case {
    std::string name;
    std::uint32_t steps;
    Step step;
    std::uint32_t per_step_outputs = 1;  // values a step carries (a vector for products)
    bool affine_base = true;             // the step rides on one affine map per value
};

struct Row {
    double ns = 0.0;
    std::uint64_t estimate = 0;
};

double best_ns_per_point(const jit::NativeProgram& p, std::size_t n_outputs) {
    std::vector<double> block(2 * kPoints);
    for (std::size_t i = 0; i < kPoints; ++i) {
        block[2 * i] = 0.1 + 0.8 * double(i) / kPoints;
        block[2 * i + 1] = 0.7;
    }
    std::vector<double> work(p.work_len()), out(kPoints * n_outputs);
    double best = 1e300;
    for (int rep = 0; rep < 7; ++rep) {
        const auto t0 = Clock::now();
        p.run_points(block, 2, 0, kPoints, work, out, n_outputs);
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kPoints);
    }
    return best;
}

Row measure(const Graph& g, std::span<const NodeId> outputs, NodeId x, NodeId y) {
    const SymbolId inputs[] = {symbol(g, x), symbol(g, y)};
    const Tape tape = compile_tape(g, outputs, inputs);
    jit::CompileConfig config = jit::CompileConfig::for_programs();
    config.background_compile = 0;
    jit::CompileResult c = jit::compile_native_program(tape, config);
    if (!c.ok()) {
        std::fprintf(stderr, "native compile failed\n");
        std::exit(1);
    }
    return Row{best_ns_per_point(*c.value(), outputs.size()), c.value()->point_cost};
}

Row run_chain(const Case& c) {
    Graph g;
    const NodeId x = g.sym("x"), y = g.sym("y");
    std::vector<NodeId> v(c.per_step_outputs);
    for (std::uint32_t i = 0; i < c.per_step_outputs; ++i) v[i] = affine(g, x, 1.0 + 0.01 * i, 0.001 * i);
    NodeId carried = v[0];
    for (std::uint32_t s = 0; s < c.steps; ++s) carried = c.step(g, carried, y);
    const NodeId outs[] = {carried};
    return measure(g, outs, x, y);
}

// A step of unary `k` on v * a + b.
Case unary_case(UnaryKind k, double a, double b, std::string note = "") {
    return Case{std::string(unary_name(k)) + note, 64,
                [=](Graph& g, NodeId v, NodeId) { return g.unary(k, affine(g, v, a, b)); }};
}

Case binary_case(BinaryKind k, double a, double b) {
    return Case{std::string(binary_name(k)), 64,
                [=](Graph& g, NodeId v, NodeId y) { return g.binary(k, affine(g, v, a, b), y); }};
}

// x_{s+1} = A x_s + c for a fixed n x n matrix A of norm below 1; the
// product is formed from dots as matmul forms it. The step's value is the
// vector's sum, passed on to the next through an affine fan-out.
std::vector<NodeId> matvec(Graph& g, std::span<const NodeId> xs, std::uint32_t n) {
    std::vector<NodeId> out;
    std::vector<NodeId> ab(2 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < n; ++j) {
            ab[j] = g.constant((i == j ? 0.5 : 0.0) + 0.25 * double((i * 7 + j * 3) % 11) / (11.0 * n));
            ab[n + j] = xs[j];
        }
        out.push_back(g.add(g.dot_joined(ab), g.constant(0.01 * i)));
    }
    return out;
}

Row run_matvec(std::uint32_t n, std::uint32_t steps) {
    Graph g;
    const NodeId x = g.sym("x"), y = g.sym("y");
    std::vector<NodeId> v;
    for (std::uint32_t i = 0; i < n; ++i) v.push_back(affine(g, i % 2 ? y : x, 1.0 + 0.01 * i, 0.001 * i));
    for (std::uint32_t s = 0; s < steps; ++s) v = matvec(g, v, n);
    return measure(g, v, x, y);
}

// X_{s+1} = A X_s for n x n matrices, A fixed of norm below 1, each entry a
// dot as matmul forms it.
Row run_matmul(std::uint32_t n, std::uint32_t steps) {
    Graph g;
    const NodeId x = g.sym("x"), y = g.sym("y");
    std::vector<NodeId> m;
    for (std::uint32_t i = 0; i < n * n; ++i) m.push_back(affine(g, i % 2 ? y : x, 1.0 + 0.01 * i, 0.001 * i));
    std::vector<NodeId> ab(2 * n);
    for (std::uint32_t s = 0; s < steps; ++s) {
        std::vector<NodeId> next;
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t j = 0; j < n; ++j) {
                for (std::uint32_t k = 0; k < n; ++k) {
                    ab[k] = g.constant((i == k ? 0.5 : 0.0) + 0.25 * double((i * 7 + k * 3) % 11) / (11.0 * n));
                    ab[n + k] = m[k * n + j];
                }
                next.push_back(g.dot_joined(ab));
            }
        }
        m = std::move(next);
    }
    return measure(g, m, x, y);
}

// x_{s+1} = M^-1 x_s for a fixed diagonally dominant n x n matrix M.
Row run_solve(std::uint32_t n, std::uint32_t steps) {
    Graph g;
    const NodeId x = g.sym("x"), y = g.sym("y");
    std::vector<NodeId> v;
    for (std::uint32_t i = 0; i < n; ++i) v.push_back(affine(g, i % 2 ? y : x, 1.0 + 0.01 * i, 0.001 * i));
    for (std::uint32_t s = 0; s < steps; ++s) {
        std::vector<NodeId> m;
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t j = 0; j < n; ++j) {
                const NodeId c = g.constant((i == j ? 2.0 : 0.0) + 0.5 * double((i * 7 + j * 3) % 11) / (11.0 * n));
                // The matrix depends on the input, as a Newton step's does.
                m.push_back(i == j ? g.add(c, g.mul(y, g.constant(0.01))) : c);
            }
        }
        v = g.solve(m, v);
    }
    return measure(g, v, x, y);
}

// v * b + 0.25, then `host` of it when given, `steps` times: the callee of
// the call rows, with parameters v and b.
FuncId chain_callee(Graph& g, const char* name, std::uint32_t steps, std::optional<UnaryKind> host) {
    const NodeId v0 = g.sym(std::string(name) + "_v"), b = g.sym(std::string(name) + "_b");
    NodeId v = v0;
    for (std::uint32_t s = 0; s < steps; ++s) {
        v = g.add(g.mul(v, b), g.constant(0.25));
        if (host) v = g.unary(*host, v);
    }
    const NodeId outs[] = {v};
    const SymbolId params[] = {symbol(g, v0), symbol(g, b)};
    return g.register_func(name, params, outs);
}

NodeId call(Graph& g, FuncId f, NodeId a, NodeId b) {
    const NodeId args[] = {a, b};
    return g.call_output(f, 0, kNoBinding, g.intern_list(args));
}

// `calls` calls of the callee one after the other, each on the last's result.
Row run_call_chain(std::uint32_t callee_steps, std::optional<UnaryKind> host, std::uint32_t calls) {
    Graph g;
    const NodeId x = g.sym("x"), y = g.sym("y");
    const FuncId f = chain_callee(g, "f", callee_steps, host);
    NodeId v = x;
    for (std::uint32_t i = 0; i < calls; ++i) v = call(g, f, v, y);
    const NodeId outs[] = {v};
    return measure(g, outs, x, y);
}

// A callee that calls the sine chain twice in a row, called `calls` times in a row.
Row run_nested_calls(std::uint32_t calls) {
    Graph g;
    const NodeId x = g.sym("x"), y = g.sym("y");
    const FuncId f = chain_callee(g, "f", 15, UnaryKind::Sin);
    const NodeId gv = g.sym("g_v"), gb = g.sym("g_b");
    const NodeId inner[] = {g.unary(UnaryKind::Exp, g.mul(call(g, f, call(g, f, gv, gb), gb), g.constant(-0.5)))};
    const SymbolId params[] = {symbol(g, gv), symbol(g, gb)};
    const FuncId outer = g.register_func("g", params, inner);
    NodeId v = x;
    for (std::uint32_t i = 0; i < calls; ++i) v = call(g, outer, v, y);
    const NodeId outs[] = {v};
    return measure(g, outs, x, y);
}

// The sum of `calls` independent calls of the 30-step sine chain: one call
// op of that many instances.
Row run_wide_calls(std::uint32_t calls) {
    Graph g;
    const NodeId x = g.sym("x"), y = g.sym("y");
    const FuncId f = chain_callee(g, "f", 30, UnaryKind::Sin);
    std::vector<NodeId> terms;
    for (std::uint32_t i = 0; i < calls; ++i) terms.push_back(call(g, f, g.add(x, g.constant(0.001 * i)), y));
    const NodeId outs[] = {g.reduce(ReduceKind::Sum, terms)};
    return measure(g, outs, x, y);
}

}  // namespace

int main(int argc, char** argv) {
    // Batched callee instances stay on this thread too.
    setenv("KELTO_NUM_THREADS", "1", 1);
    jit::install_native_bodies();
    const std::string filter = argc > 1 ? argv[1] : "";

    const Case base{"add/mul", 256, [](Graph& g, NodeId v, NodeId) { return affine(g, v, 0.999, 0.25); }};
    using U = UnaryKind;
    using B = BinaryKind;
    std::vector<Case> cases = {
        base,
        unary_case(U::Sqrt, 1.0 + 1.0 / 64, 2.0), unary_case(U::Abs, -0.9, 0.25), unary_case(U::Floor, 0.9, 1.7),
        unary_case(U::Ceil, 0.9, 0.7), unary_case(U::Trunc, 0.9, 1.7), unary_case(U::Round, 0.9, 1.7),
        unary_case(U::Sign, -0.9, 0.25),
        unary_case(U::Exp, -0.9, 0.0), unary_case(U::Expm1, -0.5, 0.5), unary_case(U::Ln, 0.9, 2.0),
        unary_case(U::Log10, 0.9, 2.0), unary_case(U::Log2, 0.9, 2.0), unary_case(U::Log1p, 0.9, 1.0),
        unary_case(U::Cbrt, 0.9, 2.0), unary_case(U::Sin, 1.3, 0.25), unary_case(U::Cos, 1.3, 0.25),
        unary_case(U::Tan, 0.5, 0.25), unary_case(U::Asin, 0.5, 0.1), unary_case(U::Acos, 0.3, 0.0),
        unary_case(U::Atan, 1.3, 0.25), unary_case(U::Sinh, 0.5, 0.1), unary_case(U::Cosh, 0.3, 0.2),
        unary_case(U::Tanh, 1.3, 0.25), unary_case(U::Asinh, 1.3, 0.25), unary_case(U::Acosh, 0.9, 1.5),
        unary_case(U::Atanh, -0.5, 0.5), 
        unary_case(U::Erf, 1.3, 0.25, " on (0.6, 1.6)"), unary_case(U::Erf, 0.5, 0.1, " on (0.1, 0.4)"),
        unary_case(U::Erfc, 1.3, 0.25, " on (0.3, 2.8)"), unary_case(U::Erfc, 0.3, 0.1, " on (0.1, 0.7)"),
        unary_case(U::Lgamma, 0.9, 1.5), unary_case(U::Lgamma, 0.1, 5.0, " on (5, 6)"),
        unary_case(U::Sin, 1.3, 40.0, " on (39, 41)"), unary_case(U::Exp, -0.05, 3.0, " on (2.9, 3)"),
        unary_case(U::Tanh, 0.3, 0.1, " on (0, 0.4)"), unary_case(U::Atan, 0.3, 2.0, " on (2, 2.5)"),
        unary_case(U::Tgamma, 0.3, 1.5), unary_case(U::Digamma, 0.9, 2.0),
        unary_case(U::Trigamma, 0.9, 1.0), unary_case(U::RandUniform, 1.3, 0.25),
        binary_case(B::Powf, 0.5, 1.0), binary_case(B::Mod, 1.3, 0.25), binary_case(B::Atan2, 1.3, 0.25),
        binary_case(B::Hypot, 0.5, 0.1),
        Case{"powi 3", 64, [](Graph& g, NodeId v, NodeId) { return g.powi(affine(g, v, 0.5, 0.5), 3); }},
        Case{"powi 101", 64, [](Graph& g, NodeId v, NodeId) { return g.powi(affine(g, v, 0.001, 1.0), 101); }},
        Case{"max of 8", 32,
             [](Graph& g, NodeId v, NodeId y) {
                 std::vector<NodeId> xs;
                 for (int i = 0; i < 7; ++i) xs.push_back(affine(g, v, 0.9 - 0.01 * i, 0.01 * i));
                 xs.push_back(y);
                 return g.reduce(ReduceKind::Max, xs);
             }},
    };

    std::printf("%-24s %10s %10s %9s %12s\n", "op", "ns/point", "estimate", "ratio", "ns/step-base");
    bool met = true;
    std::vector<std::string> failed;
    double base_step = 0.0;
    auto report = [&](const std::string& name, const Row& r, double own_step) {
        const double ratio = r.ns / double(std::max<std::uint64_t>(r.estimate, 1));
        const bool ok = ratio >= 0.5 && ratio <= 2.0;
        if (!ok) {
            met = false;
            failed.push_back(name);
        }
        if (own_step >= 0.0) {
            std::printf("%-24s %10.1f %10llu %9.2f %12.2f%s\n", name.c_str(), r.ns, (unsigned long long)r.estimate,
                        ratio, own_step, ok ? "" : "  <-");
        } else {
            std::printf("%-24s %10.1f %10llu %9.2f %12s%s\n", name.c_str(), r.ns, (unsigned long long)r.estimate,
                        ratio, "", ok ? "" : "  <-");
        }
    };
    for (const Case& c : cases) {
        if (!filter.empty() && c.name.find(filter) == std::string::npos && c.name != "add/mul") continue;
        const Row r = run_chain(c);
        if (c.name == "add/mul") base_step = r.ns / c.steps;
        const double per_step = r.ns / c.steps;
        const double own = c.name == "max of 8" ? per_step - 7 * base_step : per_step - base_step;
        report(c.name, r, c.name == "add/mul" ? per_step : own);
    }
    if (filter.empty() || filter == "products") {
        for (std::uint32_t n : {8u, 16u, 32u}) {
            const std::uint32_t steps = n == 32 ? 4 : 8;
            const Row r = run_matvec(n, steps);
            // Per multiply-add of the product, its n additions of the addend taken off.
            const double own = (r.ns / steps - n * base_step / 2) / (double(n) * n);
            report(std::to_string(n) + "x" + std::to_string(n) + " matvec (ns/madd)", r, own);
        }
        for (std::uint32_t n : {8u, 16u}) {
            const std::uint32_t steps = 4;
            const Row r = run_matmul(n, steps);
            report(std::to_string(n) + "x" + std::to_string(n) + " matmul (ns/madd)", r,
                   r.ns / steps / (double(n) * n * n));
        }
        for (std::uint32_t n : {8u, 16u}) {
            const std::uint32_t steps = 4;
            const Row r = run_solve(n, steps);
            report(std::to_string(n) + "x" + std::to_string(n) + " solve (ns/madd)", r,
                   r.ns / steps / (double(n) * n * n / 3.0 + double(n) * n));
        }
    }
    if (filter.empty() || filter == "calls") {
        report("call: 30 x sin, x8", run_call_chain(30, UnaryKind::Sin, 8), -1.0);
        report("call: 30 x erf, x8", run_call_chain(30, UnaryKind::Erf, 8), -1.0);
        report("call: 30 x add/mul, x8", run_call_chain(30, std::nullopt, 8), -1.0);
        report("call: 1 x add/mul, x64", run_call_chain(1, std::nullopt, 64), -1.0);
        report("nested: 2 x 15 x sin, x4", run_nested_calls(4), -1.0);
        report("20 calls: 30 x sin", run_wide_calls(20), -1.0);
    }
    if (met) {
        std::printf("goals: all met\n");
    } else {
        std::printf("goals: failed for");
        for (const std::string& f : failed) std::printf(" [%s]", f.c_str());
        std::printf("\n");
    }
    return 0;
}
