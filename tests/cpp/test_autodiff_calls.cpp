// Differentiation through calls: a call's derivative is a sum of calls of the
// callee's partial-derivative outputs, which the sweeps add to the callee on
// demand (one forward sweep each up to 15 missing, one reverse sweep from 16)
// and reuse afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "autodiff/autodiff.h"
#include "autodiff_eval.h"
#include "base/fatal.h"
#include "display/display.h"
#include "graph/graph.h"
#include "graph_symbols.h"

namespace kelto {
namespace {

// f(p, q) = p*p*q, called as f(x*z, z).
struct SquareTimes {
    Graph g;
    NodeId p, q, x, z, xz, call;
    FuncId f;

    SquareTimes() {
        p = g.sym("p");
        q = g.sym("q");
        NodeId pp = g.mul(p, p);
        NodeId y = g.mul(pp, q);
        SymbolId params[] = {symbol_of(g, p), symbol_of(g, q)};
        f = g.register_func("f", params, std::span<const NodeId>(&y, 1));
        x = g.sym("x");
        z = g.sym("z");
        xz = g.mul(x, z);
        NodeId args[] = {xz, z};
        call = g.call_output(f, 0, kNoBinding, g.intern_list(args));
    }
};

TEST(CallDerivatives, PartialOutputsAreAddedOnDemandAndReused) {
    SquareTimes t;
    Graph& g = t.g;
    SymbolId wrt[] = {symbol_of(g, t.x), symbol_of(g, t.z)};
    std::vector<NodeId> grad = gradient(g, t.call, wrt);

    const Func& f = g.func(t.f);
    ASSERT_EQ(f.n_outputs(), 3u);
    EXPECT_TRUE(f.output_key(1).is_derivative());
    EXPECT_EQ(f.output_key(1).a, 0u);
    EXPECT_EQ(f.output_key(1).b, 0u);
    EXPECT_EQ(f.output_key(2).b, 1u);
    EXPECT_EQ(expression_text(g, NodeId{f.output(1).value}), "q*((p + p))");
    EXPECT_EQ(expression_text(g, NodeId{f.output(2).value}), "p*p");
    EXPECT_EQ(expression_text(g, grad[0]), "z*f#1(x*z, z)");

    // Again, and forwards: every partial is found, nothing is added.
    std::vector<NodeId> again = gradient(g, t.call, wrt);
    EXPECT_EQ(again, grad);
    EXPECT_EQ(tangent_of(g, t.call, wrt[0]), grad[0]);
    tangent_of(g, t.call, wrt[1]);
    EXPECT_EQ(g.func(t.f).n_outputs(), 3u);

    test::Evaluator ev(g);
    double x = 0.8, z = -1.3;
    // f(xz, z) = x^2 z^3
    EXPECT_TRUE(test::close(ev.value(grad[0], {{"x", x}, {"z", z}}), 2 * x * z * z * z));
    EXPECT_TRUE(test::close(ev.value(grad[1], {{"x", x}, {"z", z}}), 3 * x * x * z * z));
}

TEST(CallDerivatives, IdenticallyZeroPartialsAreStoredAsZeroOutputs) {
    Graph g;
    NodeId p = g.sym("p"), q = g.sym("q");
    NodeId y = g.add(p, g.unary(UnaryKind::Floor, q));
    SymbolId params[] = {symbol_of(g, p), symbol_of(g, q)};
    FuncId f = g.register_func("f", params, std::span<const NodeId>(&y, 1));
    NodeId x = g.sym("x"), z = g.sym("z");
    NodeId args[] = {x, z};
    NodeId call = g.call_output(f, 0, kNoBinding, g.intern_list(args));
    SymbolId wrt[] = {symbol_of(g, x), symbol_of(g, z)};
    std::vector<NodeId> grad = gradient(g, call, wrt);
    EXPECT_EQ(expression_text(g, grad[0]), "f#1(x, z)");
    EXPECT_EQ(grad[1], g.zero());
    ASSERT_EQ(g.func(f).n_outputs(), 3u);
    EXPECT_EQ(g.func(f).output(2).tag, OutputTag::Zero);
    EXPECT_EQ(g.func(f).output_key(2).b, 1u);
    EXPECT_EQ(tangent_of(g, call, wrt[1]), g.zero());
}

// f(p0 .. p(n-1)) = sum of p_i * p_i. A forward partial is (p_i + p_i), a
// reverse one sum(p_i, p_i): the node kind tells which sweep built it.
NodeKind partial_kind_for_params(int n) {
    Graph g;
    std::vector<SymbolId> params;
    std::vector<NodeId> squares, args;
    for (int i = 0; i < n; ++i) {
        NodeId p = g.sym(test::indexed_name('p', i));
        params.push_back(symbol_of(g, p));
        squares.push_back(g.mul(p, p));
    }
    NodeId y = g.reduce(ReduceKind::Sum, squares);
    FuncId f = g.register_func("f", params, std::span<const NodeId>(&y, 1));
    std::vector<SymbolId> wrt;
    for (int i = 0; i < n; ++i) {
        NodeId x = g.sym(test::indexed_name('x', i));
        wrt.push_back(symbol_of(g, x));
        args.push_back(g.unary(UnaryKind::Sin, x));
    }
    NodeId call = g.call_output(f, 0, kNoBinding, g.intern_list(args));
    std::vector<NodeId> grad = gradient(g, call, wrt);

    const Func& func = g.func(f);
    EXPECT_EQ(func.n_outputs(), static_cast<std::uint32_t>(n + 1));
    NodeKind kind = g.kind(NodeId{func.output(1).value});
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(func.output_key(i + 1).b, static_cast<std::uint32_t>(i)) << "partials are appended in column order";
        EXPECT_EQ(g.kind(NodeId{func.output(i + 1).value}), kind);
    }
    test::Inputs at;
    for (int i = 0; i < n; ++i) at[test::indexed_name('x', i)] = 0.1 * (i + 1);
    test::Evaluator ev(g);
    for (int i = 0; i < n; ++i) {
        double xi = 0.1 * (i + 1);
        EXPECT_TRUE(test::close(ev.value(grad[i], at), 2 * std::sin(xi) * std::cos(xi)));
    }
    return kind;
}

TEST(CallDerivatives, FifteenMissingPartialsTakeForwardSweepsSixteenOneReverseSweep) {
    EXPECT_EQ(partial_kind_for_params(15), NodeKind::Add);
    EXPECT_EQ(partial_kind_for_params(16), NodeKind::Reduce);
}

TEST(CallDerivatives, GlobalsBindingsAndNestedCalls) {
    Graph g;
    NodeId p = g.sym("p"), q = g.sym("q"), w = g.sym("w");
    // f(p, q) = p*sin(q) + q*q*w, w a global of f.
    NodeId y = g.add(g.mul(p, g.unary(UnaryKind::Sin, q)), g.mul(g.mul(q, q), w));
    SymbolId fparams[] = {symbol_of(g, p), symbol_of(g, q)};
    FuncId f = g.register_func("f", fparams, std::span<const NodeId>(&y, 1));

    // h(r) = f(r, r*r) + r, through an ordinary call.
    NodeId r = g.sym("r");
    NodeId fargs[] = {r, g.mul(r, r)};
    NodeId hy = g.add(g.call_output(f, 0, kNoBinding, g.intern_list(fargs)), r);
    SymbolId hparams[] = {symbol_of(g, r)};
    FuncId h = g.register_func("h", hparams, std::span<const NodeId>(&hy, 1));

    NodeId x = g.sym("x"), v = g.sym("v");
    // f bound at q = v, called with x; h called with x*v.
    std::pair<std::uint32_t, NodeId> bound[] = {{1u, v}};
    BindingId b = g.intern_binding(f, bound);
    NodeId bargs[] = {x};
    NodeId fb = g.call_output(f, 0, b, g.intern_list(bargs));
    NodeId hargs[] = {g.mul(x, v)};
    NodeId hc = g.call_output(h, 0, kNoBinding, g.intern_list(hargs));
    NodeId root = g.mul(fb, hc);

    SymbolId wrt[] = {symbol_of(g, x), symbol_of(g, v), symbol_of(g, w)};
    std::vector<NodeId> grad = gradient(g, root, wrt);
    std::vector<NodeId> tan;
    for (SymbolId s : wrt) tan.push_back(tangent_of(g, root, s));

    test::Evaluator ev(g);
    test::Inputs at{{"x", 0.6}, {"v", -0.9}, {"w", 1.7}};
    const char* names[] = {"x", "v", "w"};
    for (int i = 0; i < 3; ++i) {
        double want = test::central_difference_in(ev, root, at, names[i]);
        EXPECT_TRUE(test::close(ev.value(grad[i], at), want, 1e-5, 1e-6)) << names[i];
        EXPECT_TRUE(test::close(ev.value(tan[i], at), want, 1e-5, 1e-6)) << names[i];
    }
    // f's global is its column 2; h reaches w through f, so w is h's global too.
    EXPECT_TRUE(g.func(f).partial(0, 2).has_value());
    EXPECT_TRUE(g.func(h).partial(0, 1).has_value());
}

// Partial outputs are outputs like any other: differentiating a derivative
// takes partials of partials, and a solve inside the callee differentiates
// through the call.
TEST(CallDerivatives, SecondDerivativesThroughCallsMatchCentralDifferences) {
    Graph g;
    NodeId p = g.sym("p"), q = g.sym("q");
    NodeId three = g.cached_constant(3.0), two = g.cached_constant(2.0);
    std::vector<NodeId> s = g.solve({g.add(p, three), q, g.one(), g.add(q, two)}, {p, g.mul(p, q)});
    // f(p, q) = sin(p q) p^2 + x0 + x1^2, (x0, x1) solving the 2 x 2 system.
    NodeId y = g.reduce(ReduceKind::Sum, {g.mul(g.unary(UnaryKind::Sin, g.mul(p, q)), g.mul(p, p)), s[0],
                                          g.mul(s[1], s[1])});
    SymbolId params[] = {symbol_of(g, p), symbol_of(g, q)};
    FuncId f = g.register_func("f", params, std::span<const NodeId>(&y, 1));
    NodeId x = g.sym("x"), z = g.sym("z");
    NodeId args[] = {g.mul(x, z), g.add(x, z)};
    NodeId call = g.call_output(f, 0, kNoBinding, g.intern_list(args));
    SymbolId wrt[] = {symbol_of(g, x), symbol_of(g, z)};
    std::vector<NodeId> grad = gradient(g, call, wrt);
    std::vector<NodeId> hessian = dense_jacobian(g, grad, wrt);
    std::uint32_t outputs = g.func(f).n_outputs();
    EXPECT_GT(outputs, 3u) << "partials of the partial outputs were added";
    // The transposed order (forward over each gradient entry) finds them all.
    std::vector<NodeId> forward;
    for (NodeId d : grad) {
        for (SymbolId w : wrt) forward.push_back(tangent_of(g, d, w));
    }
    EXPECT_EQ(g.func(f).n_outputs(), outputs);

    test::Evaluator ev(g);
    test::Inputs at{{"x", 0.7}, {"z", -0.4}};
    const char* names[] = {"x", "z"};
    auto moved = [&](NodeId n, int j) { return test::central_difference_in(ev, n, at, names[j]); };
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(test::close(ev.value(grad[i], at), moved(call, i), 1e-5, 1e-6)) << names[i];
        for (int j = 0; j < 2; ++j) {
            double want = moved(grad[i], j);
            EXPECT_TRUE(test::close(ev.value(hessian[i * 2 + j], at), want, 1e-5, 1e-6)) << names[i] << names[j];
            EXPECT_TRUE(test::close(ev.value(forward[i * 2 + j], at), want, 1e-5, 1e-6)) << names[i] << names[j];
        }
    }
}

// Every sweep gives its mark set back to the graph's pool, nested ones too,
// so the pool ends with as many sets as were in use at once; a sweep that
// fails drops its set and leaves the graph usable.
TEST(CallDerivatives, NestedSweepsReturnTheirMarkSets) {
    SquareTimes t;
    Graph& g = t.g;
    SymbolId wrt[] = {symbol_of(g, t.x), symbol_of(g, t.z)};
    gradient(g, t.call, wrt);  // the reverse sweep, with a forward sweep per partial inside
    EXPECT_EQ(g.idle_mark_sets(), 2u);
    NodeId out[] = {t.call};
    jacobian_entries(g, out, wrt);  // forward sweeps; the partials exist now
    EXPECT_EQ(g.idle_mark_sets(), 2u);

    NodeId bad = g.unary(UnaryKind::Trigamma, t.x);
    EXPECT_THROW(reverse_sweep(g, bad, wrt), Panic);
    EXPECT_EQ(g.idle_mark_sets(), 1u);
    EXPECT_EQ(gradient(g, g.mul(t.x, t.z), wrt), (std::vector<NodeId>{t.z, t.x}));
    EXPECT_EQ(g.idle_mark_sets(), 1u);
}

}  // namespace
}  // namespace kelto
