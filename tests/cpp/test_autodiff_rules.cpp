// The local derivative rules: the exact expressions they build (the build
// order shows in the operand order of every Add and Mul, which the graph keeps
// by id) and their values against central differences of the scalar
// semantics, including the clamped regions of exp, ln and sqrt.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "autodiff/autodiff.h"
#include "autodiff_eval.h"
#include "base/fatal.h"
#include "display/display.h"
#include "graph/graph.h"
#include "panic_text.h"
#include "semantics/semantics.h"

namespace kelto {
namespace {

// One kind together with the exact printout of its derivative with respect to a lone symbol x.
struct UnaryTextCase {
    UnaryKind kind;
    const char* text;
};

class UnaryDerivativeText : public ::testing::TestWithParam<UnaryTextCase> {};

// Printed operand order follows node ids, so matching text checks the order in which the rule
// builds its terms, not only the math.
TEST_P(UnaryDerivativeText, BuildsTheTermsInOrder) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId d = unary_derivative(g, GetParam().kind, x);
    EXPECT_EQ(expression_text(g, d), GetParam().text);
}

// Exp and Expm1 change form above 80. Ln gives 0.0 at or below 1e-30, and Sqrt gives 0.0 at or
// below 0. Floor, Sign, Ceil, Round, Trunc and RandUniform all give the constant 0.0.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, UnaryDerivativeText,
    ::testing::Values(
        UnaryTextCase{UnaryKind::Exp, "select((x > 80.0), 5.54062238439351e34, exp(x))"},
        UnaryTextCase{UnaryKind::Ln, "select((x <= 1e-30), 0.0, x^-1)"},
        UnaryTextCase{UnaryKind::Sqrt, "select((x <= 0.0), 0.0, sqrt(x)^-1*0.5)"},
        UnaryTextCase{UnaryKind::Sin, "cos(x)"}, UnaryTextCase{UnaryKind::Cos, "-sin(x)"},
        UnaryTextCase{UnaryKind::Sinh, "cosh(x)"}, UnaryTextCase{UnaryKind::Cosh, "sinh(x)"},
        UnaryTextCase{UnaryKind::Tanh, "(1.0 + -tanh(x)*tanh(x))"},
        UnaryTextCase{UnaryKind::Atan, "((1.0 + x*x))^-1"}, UnaryTextCase{UnaryKind::Floor, "0.0"},
        UnaryTextCase{UnaryKind::Tan, "(1.0 + tan(x)*tan(x))"},
        UnaryTextCase{UnaryKind::Log10, "x^-1*0.43429448190325176"},
        UnaryTextCase{UnaryKind::Log2, "x^-1*1.4426950408889634"},
        UnaryTextCase{UnaryKind::Log1p, "((1.0 + x))^-1"}, UnaryTextCase{UnaryKind::Expm1, "select((x > 80.0), (1.0 + expm1(x)), exp(x))"},
        UnaryTextCase{UnaryKind::Cbrt, "cbrt(x)*cbrt(x)*3.0^-1"}, UnaryTextCase{UnaryKind::Abs, "sign(x)"},
        UnaryTextCase{UnaryKind::Sign, "0.0"}, UnaryTextCase{UnaryKind::Ceil, "0.0"},
        UnaryTextCase{UnaryKind::Round, "0.0"}, UnaryTextCase{UnaryKind::Trunc, "0.0"},
        UnaryTextCase{UnaryKind::Asin, "sqrt((1.0 + -x*x))^-1"},
        UnaryTextCase{UnaryKind::Acos, "-sqrt((1.0 + -x*x))^-1"},
        UnaryTextCase{UnaryKind::Asinh, "sqrt((1.0 + x*x))^-1"},
        UnaryTextCase{UnaryKind::Acosh, "sqrt((x*x + -1.0))^-1"},
        UnaryTextCase{UnaryKind::Atanh, "((1.0 + -x*x))^-1"},
        UnaryTextCase{UnaryKind::Erf, "exp(-x*x)*1.1283791670955126"},
        UnaryTextCase{UnaryKind::Erfc, "-exp(-x*x)*1.1283791670955126"},
        UnaryTextCase{UnaryKind::Lgamma, "digamma(x)"}, UnaryTextCase{UnaryKind::Tgamma, "tgamma(x)*digamma(x)"},
        UnaryTextCase{UnaryKind::Digamma, "trigamma(x)"}, UnaryTextCase{UnaryKind::RandUniform, "0.0"}));

// The guarded rules build their nodes in a fixed order that the text of the
// result cannot show (a select's operands print in place, not by id).
TEST(UnaryDerivative, GuardedRulesBuildTheirNodesInOrder) {
    struct Case {
        UnaryKind kind;
        std::vector<std::string> built;
    };
    // Each list is the text of every node one call appends, in id order. Exp builds its guard
    // before exp(x) and the clamp value. Sqrt builds its unguarded branch first and its comparison
    // last. No 0.0 appears for Ln or Sqrt, so that zero node already exists in a fresh graph.
    const Case cases[] = {
        {UnaryKind::Exp,
         {"80.0", "(x > 80.0)", "exp(x)", "5.54062238439351e34", "select((x > 80.0), 5.54062238439351e34, exp(x))"}},
        {UnaryKind::Ln, {"1e-30", "(x <= 1e-30)", "x^-1", "select((x <= 1e-30), 0.0, x^-1)"}},
        {UnaryKind::Sqrt,
         {"sqrt(x)", "sqrt(x)^-1", "0.5", "sqrt(x)^-1*0.5", "(x <= 0.0)", "select((x <= 0.0), 0.0, sqrt(x)^-1*0.5)"}},
    };
    for (const Case& c : cases) {
        Graph g;
        NodeId x = g.sym("x");
        // Nodes from first up to n_nodes() afterwards are exactly those this one call appended.
        std::uint32_t first = g.n_nodes();
        unary_derivative(g, c.kind, x);
        std::vector<std::string> built;
        for (std::uint32_t i = first; i < g.n_nodes(); ++i) built.push_back(expression_text(g, NodeId{i}));
        EXPECT_EQ(built, c.built) << unary_name(c.kind);
    }
}

// 80.0 is cached before the rule runs. A second derivative of the same operand must add no nodes,
// and the cache must still return the first 80.0 node. The clamp value's cached node must be the
// same node g.constant gives for that value.
TEST(UnaryDerivative, GuardConstantsComeFromTheNumberCache) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId cached = g.cached_constant(80.0);
    unary_derivative(g, UnaryKind::Exp, x);
    // The guard found the cached node; a second derivative builds nothing new.
    std::uint32_t n = g.n_nodes();
    unary_derivative(g, UnaryKind::Exp, x);
    EXPECT_EQ(g.n_nodes(), n);
    EXPECT_EQ(g.cached_constant(80.0), cached);
    EXPECT_EQ(g.cached_constant(5.54062238439351e34), g.constant(5.54062238439351e34));
}

// A constant operand folds to one constant node. 100 > 80 gives the clamp value, while 80 fails
// the strict guard and gives exp evaluated at 80. Ln at exactly 1e-30 and Sqrt at -4 give the
// shared zero node.
TEST(UnaryDerivative, ConstantOperandsFoldToOneConstant) {
    Graph g;
    NodeId above = unary_derivative(g, UnaryKind::Exp, g.constant(100.0));
    EXPECT_EQ(g.const_value(above), 5.54062238439351e34);
    NodeId at = unary_derivative(g, UnaryKind::Exp, g.constant(80.0));
    EXPECT_EQ(g.const_value(at), unary_eval(UnaryKind::Exp, 80.0));
    EXPECT_EQ(unary_derivative(g, UnaryKind::Ln, g.constant(1e-30)), g.zero());
    EXPECT_EQ(unary_derivative(g, UnaryKind::Sqrt, g.constant(-4.0)), g.zero());
}

// Trigamma panics with this exact text. Digamma's derivative is trigamma, so a second tangent_of
// over digamma(x) must panic as well. SymbolId{0} is x, the only symbol in this graph.
TEST(UnaryDerivative, TrigammaHasNoDerivative) {
    Graph g;
    NodeId x = g.sym("x");
    EXPECT_EQ(panic_text([&] { unary_derivative(g, UnaryKind::Trigamma, x); }),
              "kelto: the derivative of trigamma (polygamma of order 2) is not available");
    // Differentiating digamma twice reaches it too.
    NodeId d1 = tangent_of(g, g.unary(UnaryKind::Digamma, x), SymbolId{0});
    EXPECT_EQ(expression_text(g, d1), "trigamma(x)");
    EXPECT_THROW(tangent_of(g, d1, SymbolId{0}), Panic);
}

// Values of unary_derivative against central differences of unary_eval.
struct UnaryPointCase {
    UnaryKind kind;
    double x;
};

class UnaryDerivativeValue : public ::testing::TestWithParam<UnaryPointCase> {};

// The rule's value from the evaluator is compared to a central difference of the scalar semantics
// at the same point, with tolerances 1e-5 and 1e-6.
TEST_P(UnaryDerivativeValue, MatchesCentralDifference) {
    auto [kind, x0] = GetParam();
    Graph g;
    NodeId x = g.sym("x");
    NodeId d = unary_derivative(g, kind, x);
    double got = test::Evaluator(g).value(d, {{"x", x0}});
    double want = test::central_difference([kind](double v) { return unary_eval(kind, v); }, x0);
    EXPECT_TRUE(test::close(got, want, 1e-5, 1e-6)) << unary_name(kind) << " at " << x0 << ": " << got << " vs " << want;
}

// Ln at -2.0 and Sqrt at -3.0 lie where their guards give zero, and Exp at 100.0 lies past its
// guard at 80. At those points the scalar semantics must agree with the clamped rules.
INSTANTIATE_TEST_SUITE_P(
    Points, UnaryDerivativeValue,
    ::testing::Values(
        UnaryPointCase{UnaryKind::Exp, -1.5}, UnaryPointCase{UnaryKind::Exp, 0.7}, UnaryPointCase{UnaryKind::Exp, 79.0},
        UnaryPointCase{UnaryKind::Exp, 100.0}, UnaryPointCase{UnaryKind::Ln, 0.5}, UnaryPointCase{UnaryKind::Ln, 30.0},
        UnaryPointCase{UnaryKind::Ln, -2.0}, UnaryPointCase{UnaryKind::Sqrt, 2.0}, UnaryPointCase{UnaryKind::Sqrt, -3.0},
        UnaryPointCase{UnaryKind::Sin, 0.4}, UnaryPointCase{UnaryKind::Cos, 2.2}, UnaryPointCase{UnaryKind::Sinh, -1.1},
        UnaryPointCase{UnaryKind::Cosh, 0.9}, UnaryPointCase{UnaryKind::Tanh, 0.3}, UnaryPointCase{UnaryKind::Atan, -2.5},
        UnaryPointCase{UnaryKind::Floor, 1.5}, UnaryPointCase{UnaryKind::Tan, 0.6}, UnaryPointCase{UnaryKind::Log10, 3.0},
        UnaryPointCase{UnaryKind::Log2, 0.25}, UnaryPointCase{UnaryKind::Log1p, 0.5}, UnaryPointCase{UnaryKind::Expm1, -0.3},
        UnaryPointCase{UnaryKind::Cbrt, 2.0}, UnaryPointCase{UnaryKind::Cbrt, -0.5}, UnaryPointCase{UnaryKind::Abs, -2.0},
        UnaryPointCase{UnaryKind::Abs, 3.0}, UnaryPointCase{UnaryKind::Sign, 0.5}, UnaryPointCase{UnaryKind::Ceil, 0.5},
        UnaryPointCase{UnaryKind::Round, 0.3}, UnaryPointCase{UnaryKind::Trunc, -1.7}, UnaryPointCase{UnaryKind::Asin, 0.3},
        UnaryPointCase{UnaryKind::Acos, -0.6}, UnaryPointCase{UnaryKind::Asinh, 1.7}, UnaryPointCase{UnaryKind::Acosh, 2.5},
        UnaryPointCase{UnaryKind::Atanh, 0.4}, UnaryPointCase{UnaryKind::Erf, 0.8}, UnaryPointCase{UnaryKind::Erfc, -0.2},
        UnaryPointCase{UnaryKind::Lgamma, 3.5}, UnaryPointCase{UnaryKind::Tgamma, 2.5},
        UnaryPointCase{UnaryKind::Digamma, 1.5}));

// These cases test the guard edges. Exp at exactly 80 takes exp(x), because the guard is strict.
// Ln clamps at exactly 1e-30 but not at 2e-30, which gives 1 / 2e-30. Sqrt clamps at 0 and at a
// tiny negative value. At 4 it gives 2^-1 * 0.5 = 0.25 exactly.
TEST(UnaryDerivative, ClampedRegionsAreExact) {
    struct Case {
        UnaryKind kind;
        double x, want;
    };
    const double exp80 = std::exp(80.0);
    const Case cases[] = {
        {UnaryKind::Exp, 100.0, 5.54062238439351e34},
        {UnaryKind::Exp, 80.0, unary_eval(UnaryKind::Exp, 80.0)},
        {UnaryKind::Exp, 1e300, 5.54062238439351e34},
        {UnaryKind::Ln, 1e-30, 0.0},
        {UnaryKind::Ln, 0.0, 0.0},
        {UnaryKind::Ln, 2e-30, 1.0 / 2e-30},
        {UnaryKind::Sqrt, 0.0, 0.0},
        {UnaryKind::Sqrt, -1e-300, 0.0},
        {UnaryKind::Sqrt, 4.0, 0.25},
    };
    // Shows that the clamp value and std::exp(80) agree to a relative 1e-15.
    EXPECT_NEAR(exp80 / 5.54062238439351e34, 1.0, 1e-15);
    for (const Case& c : cases) {
        Graph g;
        NodeId x = g.sym("x");
        NodeId d = unary_derivative(g, c.kind, x);
        EXPECT_EQ(test::Evaluator(g).value(d, {{"x", c.x}}), c.want) << unary_name(c.kind) << " at " << c.x;
    }
    // A NaN operand takes the unguarded branch of all three.
    Graph g;
    NodeId x = g.sym("x");
    // Every comparison with a NaN is false, so neither guard fires and each result is NaN, not a
    // clamp value.
    for (UnaryKind k : {UnaryKind::Exp, UnaryKind::Ln, UnaryKind::Sqrt}) {
        EXPECT_TRUE(std::isnan(test::Evaluator(g).value(unary_derivative(g, k, x), {{"x", NAN}})));
    }
}

// ---- binary partials ----

struct BinaryTextCase {
    BinaryKind kind;
    const char* da;
    const char* db;
};

class BinaryPartialsText : public ::testing::TestWithParam<BinaryTextCase> {};

TEST_P(BinaryPartialsText, BuildsDaThenDb) {
    Graph g;
    NodeId a = g.sym("a"), b = g.sym("b");
    // Both partials are requested, so neither is replaced by the zero node.
    auto [da, db] = binary_partials(g, GetParam().kind, a, b, true, true);
    EXPECT_EQ(expression_text(g, da), GetParam().da);
    EXPECT_EQ(expression_text(g, db), GetParam().db);
}

// Atan2 and Hypot both print the factor hypot(a, b)^-1, the node the next test shows they share.
INSTANTIATE_TEST_SUITE_P(AllKinds, BinaryPartialsText,
                         ::testing::Values(BinaryTextCase{BinaryKind::Powf, "b*powf(a, (b + -1.0))", "powf(a, b)*ln(a)"},
                                           BinaryTextCase{BinaryKind::Mod, "1.0", "-round(((a + -mod(a, b)))*b^-1)"},
                                           BinaryTextCase{BinaryKind::Atan2, "hypot(a, b)^-1*b*hypot(a, b)^-1",
                                                          "-hypot(a, b)^-1*a*hypot(a, b)^-1"},
                                           BinaryTextCase{BinaryKind::Hypot, "a*hypot(a, b)^-1", "b*hypot(a, b)^-1"}));

// With both flags off, Mod's a-partial is still the one node. Atan2 returns two zero nodes but
// still builds hypot(a, b) and its reciprocal, which are 2 nodes. Hypot then finds those nodes and
// adds only its b-partial product.
TEST(BinaryPartials, UnwantedPartialsAreZeroButCommonFactorsAreBuilt) {
    Graph g;
    NodeId a = g.sym("a"), b = g.sym("b");
    auto mod = binary_partials(g, BinaryKind::Mod, a, b, false, false);
    EXPECT_EQ(mod.first, g.one());
    EXPECT_EQ(mod.second, g.zero());

    std::uint32_t before = g.n_nodes();
    auto atan2 = binary_partials(g, BinaryKind::Atan2, a, b, false, false);
    EXPECT_EQ(atan2, std::make_pair(g.zero(), g.zero()));
    EXPECT_EQ(g.n_nodes(), before + 2);  // hypot(a, b) and its reciprocal

    before = g.n_nodes();
    auto hypot = binary_partials(g, BinaryKind::Hypot, a, b, false, true);
    EXPECT_EQ(hypot.first, g.zero());
    EXPECT_EQ(expression_text(g, hypot.second), "b*hypot(a, b)^-1");
    EXPECT_EQ(g.n_nodes(), before + 1);  // the common factor is atan2's
}

// With a constant whole-number exponent, the a-partial becomes 3.0 * a^2 rather than a powf of (b
// + -1.0). The unwanted b-partial is the zero node.
TEST(BinaryPartials, ConstantIntegerExponentBecomesAnIntegerPower) {
    Graph g;
    NodeId a = g.sym("a");
    auto [da, db] = binary_partials(g, BinaryKind::Powf, a, g.constant(3.0), true, false);
    EXPECT_EQ(expression_text(g, da), "3.0*a^2");
    EXPECT_EQ(db, g.zero());
}

TEST(BinaryPartials, ValuesMatchCentralDifferences) {
    struct Case {
        BinaryKind kind;
        double a, b;
    };
    const Case cases[] = {{BinaryKind::Powf, 1.5, 2.3},  {BinaryKind::Powf, 0.7, -1.2}, {BinaryKind::Mod, 5.5, 2.0},
                          {BinaryKind::Mod, -5.5, 2.1}, {BinaryKind::Atan2, 0.3, -0.7}, {BinaryKind::Atan2, -2.0, 1.5},
                          {BinaryKind::Hypot, 3.0, 4.0}, {BinaryKind::Hypot, -1.0, 0.5}};
    // Each partial is checked against a one-variable central difference, holding the other operand
    // fixed.
    for (const Case& c : cases) {
        Graph g;
        NodeId a = g.sym("a"), b = g.sym("b");
        auto [da, db] = binary_partials(g, c.kind, a, b, true, true);
        test::Evaluator ev(g);
        test::Inputs at{{"a", c.a}, {"b", c.b}};
        double want_a = test::central_difference([&](double v) { return binary_eval(c.kind, v, c.b); }, c.a);
        double want_b = test::central_difference([&](double v) { return binary_eval(c.kind, c.a, v); }, c.b);
        EXPECT_TRUE(test::close(ev.value(da, at), want_a, 1e-5)) << binary_name(c.kind) << " da " << ev.value(da, at);
        EXPECT_TRUE(test::close(ev.value(db, at), want_b, 1e-5)) << binary_name(c.kind) << " db " << ev.value(db, at);
    }
}

// fmod takes the quotient of the exact a / b, which the rounded a * b^-1 can
// put past a whole number: the partial in b is minus the quotient taken.
TEST(BinaryPartials, ModDivisorPartialIsMinusTheQuotientFmodTook) {
    struct Case {
        double a, b, partial;
    };
    // The expected values show the quotient fmod took. 0.3 * 0.1^-1 rounds to 3, but the quotient
    // is 2, so the partial is -2.0. For -0.6 mod 0.2 and for 0.6 mod -0.2 the quotient is -2,
    // giving 2.0. 1.5 mod 0.5 is exact, with quotient 3 and partial -3.0.
    const Case cases[] = {{0.3, 0.1, -2.0},  {0.7, 0.1, -6.0},  {1.0, 0.1, -9.0},
                          {-0.6, 0.2, 2.0},  {0.6, -0.2, 2.0},  {1.5, 0.5, -3.0}};
    Graph g;
    NodeId a = g.sym("a"), b = g.sym("b");
    // The b-partial prints as -round((a - mod(a, b)) * b^-1); the round turns the near-whole
    // product back into the quotient fmod used.
    NodeId db = binary_partials(g, BinaryKind::Mod, a, b, false, true).second;
    test::Evaluator ev(g);
    for (const Case& c : cases) {
        EXPECT_EQ(ev.value(db, {{"a", c.a}, {"b", c.b}}), c.partial) << c.a << " mod " << c.b;
    }
}

// ---- differentiable operands ----

TEST(DifferentiableOperands, SkipComparisonsAndSelectConditions) {
    // The call refills out instead of appending: the stale x is gone after the comparison. A
    // comparison lists nothing, and a select lists only its two branches. x*x lists x twice. A
    // symbol lists nothing.
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
    std::vector<NodeId> out{x};
    NodeId c = g.cmp(CmpKind::Lt, x, y);
    differentiable_operands(g, c, out);
    EXPECT_TRUE(out.empty());
    differentiable_operands(g, g.select(c, y, z), out);
    EXPECT_EQ(out, (std::vector<NodeId>{y, z}));
    NodeId xx = g.mul(x, x);
    differentiable_operands(g, xx, out);
    EXPECT_EQ(out, (std::vector<NodeId>{x, x}));
    differentiable_operands(g, x, out);
    EXPECT_TRUE(out.empty());
    NodeId s = g.reduce(ReduceKind::Sum, {x, y, z});
    differentiable_operands(g, s, out);
    // A reduce lists its operands in the order the pool stores them, which may differ from the
    // order passed to reduce.
    std::span<const NodeId> stored = g.pool_slice({g.node(s).w1(), g.node(s).w2()});
    EXPECT_EQ(out, std::vector<NodeId>(stored.begin(), stored.end()));
    std::vector<NodeId> sol = g.solve({x, y, z, x}, {y, z});
    // A solve output lists all four matrix entries and then both right-hand entries, so x, y and z
    // come twice.
    differentiable_operands(g, sol[1], out);
    EXPECT_EQ(out, (std::vector<NodeId>{x, y, z, x, y, z}));
}

TEST(DifferentiableOperands, CallsListOnlyArgumentsOnTheOutputsFlow) {
    Graph g;
    NodeId p = g.sym("p"), q = g.sym("q"), r = g.sym("r");
    // The output reads q only through a comparison, and r not at all.
    NodeId body = g.mul(p, g.cmp(CmpKind::Gt, q, g.zero()));
    // p, q and r were created first, so symbols 0, 1 and 2 are those parameters.
    SymbolId params[] = {SymbolId{0}, SymbolId{1}, SymbolId{2}};
    FuncId f = g.register_func("f", params, std::span<const NodeId>(&body, 1));
    (void)r;
    NodeId x = g.sym("x"), y = g.sym("y");
    NodeId a0 = g.unary(UnaryKind::Sin, x);
    NodeId args[] = {a0, y, x};
    NodeId call = g.call_output(f, 0, kNoBinding, g.intern_list(args));
    std::vector<NodeId> out;
    differentiable_operands(g, call, out);
    // q is read only through a comparison and r not at all, so only the first argument is listed.
    // x as the third argument is dropped although it is a differentiable node.
    EXPECT_EQ(out, std::vector<NodeId>{a0});
}

}  // namespace
}  // namespace kelto
