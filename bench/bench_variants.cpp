// Select-pattern variants of a callee body against the unspecialised body.
//
// The callee f(p0 .. p7, x) sums eight selects, each on a pure parameter and
// each choosing between two different chains of functions of x. A caller
// compiled with pure flags calls it (once, and as a batch of 16 instances
// whose patterns differ); its tape is evaluated with the body's variant set,
// and with the same set under a policy that keeps every instance on the
// unspecialised body (same tape, same state layout). Printed: the estimated
// gain (share of live nodes the better extreme pattern removes) and time
// without variants / time with variants, whole evaluations and main part only.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compile/calls.h"
#include "compile/compile.h"
#include "compile/variant.h"
#include "graph/graph.h"
#include "tape/eval.h"

namespace {

using namespace kelto;

constexpr std::uint32_t kSelects = 8;

SymbolId symbol(const Graph& g, NodeId sym) { return SymbolId{g.node(sym).w1()}; }

struct Caller {
    Graph g;
    FuncId f{};
    std::vector<SymbolId> inputs;
    std::vector<std::uint8_t> pure;
    std::vector<NodeId> outputs;
};

FuncId define_callee(Graph& g) {
    std::vector<NodeId> p;
    for (std::uint32_t i = 0; i < kSelects; ++i) p.push_back(g.sym("p" + std::to_string(i)));
    const NodeId x = g.sym("x");
    std::vector<NodeId> terms;
    for (std::uint32_t i = 0; i < kSelects; ++i) {
        const NodeId c = g.constant(0.25 + 0.125 * i);
        const NodeId xc = g.mul(x, c);
        const NodeId then = g.add(g.mul(g.unary(UnaryKind::Sin, xc), g.unary(UnaryKind::Cos, g.add(x, c))),
                                  g.unary(UnaryKind::Exp, g.neg(g.mul(xc, xc))));
        const NodeId other = g.add(g.unary(UnaryKind::Atan, xc),
                                   g.mul(g.unary(UnaryKind::Tanh, g.add(x, g.neg(c))), g.powi(xc, 3)));
        terms.push_back(g.select(g.cmp(CmpKind::Gt, p[i], g.zero()), then, other));
    }
    const NodeId outs[] = {g.reduce(ReduceKind::Sum, terms)};
    std::vector<SymbolId> params;
    for (NodeId s : p) params.push_back(symbol(g, s));
    params.push_back(symbol(g, x));
    const FuncId f = g.register_func("f", params, outs);
    for (std::uint32_t i = 0; i < kSelects; ++i) g.func(f).param_kinds[i].tag = 2;
    return f;
}

// Instance j passes q or -q as its pure arguments by the bits of j (instance 0 all q).
std::unique_ptr<Caller> make_caller(std::uint32_t instances) {
    auto c = std::make_unique<Caller>();
    Graph& g = c->g;
    c->f = define_callee(g);
    std::vector<NodeId> q;
    for (std::uint32_t i = 0; i < kSelects; ++i) {
        q.push_back(g.sym("q" + std::to_string(i)));
        c->inputs.push_back(symbol(g, q.back()));
        c->pure.push_back(1);
    }
    for (std::uint32_t j = 0; j < instances; ++j) {
        const NodeId y = g.sym("y" + std::to_string(j));
        c->inputs.push_back(symbol(g, y));
        c->pure.push_back(0);
        std::vector<NodeId> args;
        for (std::uint32_t i = 0; i < kSelects; ++i) args.push_back((j >> (i % 4)) & 1 ? g.neg(q[i]) : q[i]);
        args.push_back(y);
        c->outputs.push_back(g.call_output(c->f, 0, kNoBinding, g.intern_list(args)));
    }
    return c;
}

template <class F>
double best_ns(std::uint64_t reps, F&& run_once) {
    double best = 1e300;
    for (int trial = 0; trial < 7; ++trial) {
        auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t r = 0; r < reps; ++r) run_once();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(reps));
    }
    return best;
}

struct Timing {
    double whole_ns, main_ns;
};

Timing time_tape(const Tape& t, const std::vector<double>& x, std::uint64_t reps) {
    std::vector<double> work(t.work_len()), out(t.outputs.size());
    Timing r;
    r.whole_ns = best_ns(reps, [&] { t.eval(x, work, out); });
    t.interpret(x, work, 0, t.prolog_len);
    r.main_ns = best_ns(reps, [&] { eval_main(t, x, work, out); });
    return r;
}

void run(std::uint32_t instances, std::uint64_t reps) {
    std::unique_ptr<Caller> c = make_caller(instances);
    const Tape with = compile_tape(c->g, c->outputs, c->inputs, std::span<const std::uint8_t>(c->pure));
    auto set = std::dynamic_pointer_cast<const VariantSet>(with.bodies.at(0));
    if (!set) {
        std::printf("the callee did not become a variant set\n");
        return;
    }
    Tape without = with;
    without.bodies[0] = std::make_shared<const VariantSet>(set->table(), std::nullopt,
                                                           VariantPolicy{64, 10, false, true});

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> val(-1.5, 1.5);
    std::vector<double> x(c->inputs.size());
    for (double& v : x) v = val(rng);
    std::vector<double> a(with.outputs.size()), b(with.outputs.size()), work(with.work_len());
    with.eval(x, work, a);
    without.eval(x, work, b);
    if (a != b) std::printf("results differ\n");

    const Timing tw = time_tape(with, x, reps), to = time_tape(without, x, reps);
    std::printf("%2u instance(s), %zu variants, estimated gain %llu%%: whole eval %.2fx (%.0f ns vs %.0f ns), "
                "main part %.2fx (%.0f ns vs %.0f ns)\n",
                instances, set->table()->n_variants(),
                static_cast<unsigned long long>(set->table()->condition()->gain_percent), to.whole_ns / tw.whole_ns,
                to.whole_ns, tw.whole_ns, to.main_ns / tw.main_ns, to.main_ns, tw.main_ns);
}

}  // namespace

int main() {
    std::printf("variants: time without variants / time with variants (above 1: variants are faster)\n");
    run(1, 20000);
    run(16, 2000);
    return 0;
}
