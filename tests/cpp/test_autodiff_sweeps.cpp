// Forward and reverse sweeps over call-free graphs: the edge cases of seeding
// and activity, the exact terms of the per-kind rules where the build order
// shows, and values of both modes against central differences over a table of
// expressions that uses every node kind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

TEST(Sweeps, SymbolsAndIndependentNodes) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y");
    SymbolId sx = symbol_of(g, x), sy = symbol_of(g, y);
    EXPECT_EQ(tangent_of(g, x, sx), g.one());
    EXPECT_EQ(tangent_of(g, x, sy), g.zero());

    NodeId e = g.mul(g.unary(UnaryKind::Sin, y), g.unary(UnaryKind::Exp, y));
    std::uint32_t n = g.n_nodes();
    EXPECT_EQ(tangent_of(g, e, sx), g.zero());
    EXPECT_EQ(g.n_nodes(), n) << "nothing is built for a node that does not depend on the symbol";

    SymbolId wanted[] = {sx, sy, sx};
    std::vector<NodeId> r = reverse_sweep(g, x, wanted);
    EXPECT_EQ(r, (std::vector<NodeId>{g.one(), g.zero(), g.one()}));
    r = reverse_sweep(g, g.constant(3.0), wanted);
    EXPECT_EQ(r, (std::vector<NodeId>{g.zero(), g.zero(), g.zero()}));
    r = reverse_sweep(g, e, wanted);
    EXPECT_EQ(r[0], g.zero());
    EXPECT_EQ(r[2], g.zero());
    EXPECT_NE(r[1], g.zero());
    EXPECT_TRUE(reverse_sweep(g, e, {}).empty());

    NodeId xy = g.mul(x, y);
    SymbolId twice[] = {sy, sy};
    r = reverse_sweep(g, xy, twice);
    EXPECT_EQ(r[0], x);
    EXPECT_EQ(r[1], x);
}

TEST(Sweeps, ConditionsAndComparisonsCarryNoDerivative) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y");
    SymbolId sx = symbol_of(g, x);
    NodeId c = g.cmp(CmpKind::Gt, x, g.zero());
    NodeId sel = g.select(c, y, g.mul(y, y));
    EXPECT_EQ(tangent_of(g, sel, sx), g.zero());
    EXPECT_EQ(tangent_of(g, c, sx), g.zero());
    SymbolId w[] = {sx};
    EXPECT_EQ(reverse_sweep(g, sel, w)[0], g.zero());
    EXPECT_EQ(reverse_sweep(g, g.add(c, sel), w)[0], g.zero());
}

TEST(Sweeps, SquareOfOneNode) {
    Graph g;
    NodeId x = g.sym("x");
    SymbolId sx = symbol_of(g, x);
    NodeId xx = g.mul(x, x);
    // Backwards: one contribution per operand slot, summed once.
    SymbolId w[] = {sx};
    EXPECT_EQ(expression_text(g, reverse_sweep(g, xx, w)[0]), "sum(x, x)");
    // Forwards: the two product-rule terms intern to one node.
    NodeId t = tangent_of(g, xx, sx);
    EXPECT_EQ(g.kind(t), NodeKind::Add);
    EXPECT_EQ(g.node(t).w1(), g.node(t).w2());
    EXPECT_EQ(expression_text(g, t), "(x + x)");
}

// Rules whose terms show their build order in the text.
struct TextCase {
    const char* name;
    std::function<NodeId(Graph&, NodeId, NodeId)> build;
    const char* forward;  // tangent by x
    const char* reverse;  // adjoint of x
};

class RuleText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RuleText, ForwardAndReverse) {
    {
        Graph g;
        NodeId x = g.sym("x"), y = g.sym("y");
        NodeId root = GetParam().build(g, x, y);
        EXPECT_EQ(expression_text(g, tangent_of(g, root, symbol_of(g, x))), GetParam().forward);
    }
    {
        Graph g;
        NodeId x = g.sym("x"), y = g.sym("y");
        NodeId root = GetParam().build(g, x, y);
        SymbolId w[] = {symbol_of(g, x)};
        EXPECT_EQ(expression_text(g, reverse_sweep(g, root, w)[0]), GetParam().reverse);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RuleText,
    ::testing::Values(
        TextCase{"add", [](Graph& g, NodeId x, NodeId y) { return g.add(x, y); }, "1.0", "1.0"},
        TextCase{"mul", [](Graph& g, NodeId x, NodeId y) { return g.mul(x, y); }, "y", "y"},
        // Backwards the seed one becomes the constant -1.0, made after the root.
        TextCase{"neg", [](Graph& g, NodeId x, NodeId y) { return g.neg(g.mul(x, y)); }, "-y", "y*-1.0"},
        // c first, then the power: the constant has the smaller id.
        TextCase{"powi", [](Graph& g, NodeId x, NodeId) { return g.powi(x, 3); }, "3.0*x^2", "3.0*x^2"},
        TextCase{"powi_of_sum", [](Graph& g, NodeId x, NodeId y) { return g.powi(g.add(x, y), -2); },
                 "-2.0*((x + y))^-3", "-2.0*((x + y))^-3"},
        TextCase{"unary", [](Graph& g, NodeId x, NodeId y) { return g.unary(UnaryKind::Sin, g.mul(x, y)); },
                 "y*cos(x*y)", "y*cos(x*y)"},
        TextCase{"select",
                 [](Graph& g, NodeId x, NodeId y) {
                     NodeId c = g.cmp(CmpKind::Gt, x, y);
                     NodeId t = g.mul(x, y);
                     NodeId e = g.unary(UnaryKind::Sin, x);
                     return g.select(c, t, e);
                 },
                 // The branch masks are built before the chain factors.
                 "select((x > y), y, cos(x))",
                 "sum(y*select((x > y), 1.0, 0.0), select((x > y), 0.0, 1.0)*cos(x))"},
        TextCase{"dot",
                 [](Graph& g, NodeId x, NodeId y) {
                     NodeId s = g.unary(UnaryKind::Sin, x);
                     return g.dot({x, y}, {y, s});
                 },
                 // The order of a sum is fixed by the terms' structural hashes.
                 "sum(y*cos(x), y)", "sum(y*cos(x), y)"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// ---- values of both modes against central differences ----

using Builder = std::function<NodeId(Graph&, NodeId, NodeId, NodeId)>;

struct ValueCase {
    const char* name;
    Builder build;
};

NodeId sub(Graph& g, NodeId a, NodeId b) { return g.add(a, g.neg(b)); }
NodeId div(Graph& g, NodeId a, NodeId b) { return g.mul(a, g.powi(b, -1)); }
NodeId un(Graph& g, UnaryKind k, NodeId a) { return g.unary(k, a); }
NodeId num(Graph& g, double v) { return g.cached_constant(v); }

const ValueCase kValueCases[] = {
    {"polynomial",
     [](Graph& g, NodeId x, NodeId y, NodeId z) {
         NodeId a = g.mul(g.mul(x, x), y);
         NodeId b = g.powi(g.neg(z), 3);
         return g.add(a, sub(g, b, g.powi(g.add(x, z), -2)));
     }},
    {"unary_mix",
     [](Graph& g, NodeId x, NodeId y, NodeId z) {
         NodeId a = g.mul(un(g, UnaryKind::Sin, x), un(g, UnaryKind::Exp, y));
         NodeId b = un(g, UnaryKind::Ln, g.add(g.mul(z, z), g.one()));
         NodeId c = un(g, UnaryKind::Sqrt, g.add(g.mul(x, x), num(g, 2.0)));
         NodeId d = g.add(un(g, UnaryKind::Atan, y), un(g, UnaryKind::Tanh, z));
         NodeId e = g.mul(un(g, UnaryKind::Cbrt, x), un(g, UnaryKind::Erf, y));
         return g.reduce(ReduceKind::Sum, {a, b, c, d, e});
     }},
    {"binary_mix",
     [](Graph& g, NodeId x, NodeId y, NodeId z) {
         NodeId a = g.binary(BinaryKind::Powf, g.add(g.mul(x, x), g.one()), y);
         NodeId b = g.binary(BinaryKind::Atan2, x, z);
         NodeId c = g.binary(BinaryKind::Hypot, y, z);
         NodeId d = g.binary(BinaryKind::Mod, g.mul(x, num(g, 3.0)), g.add(g.mul(z, z), g.one()));
         return g.reduce(ReduceKind::Sum, {a, b, c, d});
     }},
    {"selects",
     [](Graph& g, NodeId x, NodeId y, NodeId z) {
         NodeId a = g.select(g.cmp(CmpKind::Gt, x, y), g.mul(x, z), g.mul(y, y));
         NodeId b = g.select(g.cmp(CmpKind::Lt, z, g.zero()), un(g, UnaryKind::Sin, x), un(g, UnaryKind::Cos, y));
         return g.add(a, b);
     }},
    {"reductions",
     [](Graph& g, NodeId x, NodeId y, NodeId z) {
         NodeId a = g.reduce(ReduceKind::Sum, {x, g.mul(y, z), x});
         NodeId b = g.reduce(ReduceKind::Product, {x, y, z, x});
         NodeId c = g.reduce(ReduceKind::Min, {x, y, z});
         NodeId d = g.reduce(ReduceKind::Max, {g.mul(x, num(g, 2.0)), y, un(g, UnaryKind::Sin, z)});
         return g.reduce(ReduceKind::Sum, {a, b, c, d});
     }},
    {"dot", [](Graph& g, NodeId x, NodeId y, NodeId z) { return g.dot({x, y, z}, {y, z, g.mul(x, x)}); }},
    {"solve",
     [](Graph& g, NodeId x, NodeId y, NodeId z) {
         NodeId a00 = g.add(x, num(g, 2.0));
         NodeId a11 = sub(g, num(g, 3.0), x);
         std::vector<NodeId> s = g.solve({a00, y, z, a11}, {g.mul(x, y), g.one()});
         return g.add(g.mul(s[0], s[1]), s[0]);
     }},
    {"solve3",
     [](Graph& g, NodeId x, NodeId y, NodeId z) {
         NodeId four = num(g, 4.0);
         std::vector<NodeId> s = g.solve({g.add(x, four), y, g.one(), z, g.add(y, four), x, g.one(), z, four},
                                         {g.one(), x, g.mul(y, z)});
         return g.reduce(ReduceKind::Sum, {g.mul(s[0], s[2]), s[1]});
     }},
    {"quotients",
     [](Graph& g, NodeId x, NodeId y, NodeId z) {
         return sub(g, div(g, x, g.add(g.mul(y, y), g.one())), div(g, z, g.add(g.mul(x, x), num(g, 3.0))));
     }},
};

struct Point {
    double x, y, z;
};
const Point kPoints[] = {{0.7, -0.4, 1.3}, {1.9, 0.6, -0.8}};

class SweepValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SweepValues, ForwardAndReverseMatchCentralDifferences) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
    NodeId root = GetParam().build(g, x, y, z);
    SymbolId syms[] = {symbol_of(g, x), symbol_of(g, y), symbol_of(g, z)};
    std::vector<NodeId> adj = reverse_sweep(g, root, syms);
    std::vector<NodeId> tan;
    for (SymbolId s : syms) tan.push_back(tangent_of(g, root, s));
    const char* names[] = {"x", "y", "z"};
    test::Evaluator ev(g);
    for (const Point& p : kPoints) {
        test::Inputs at{{"x", p.x}, {"y", p.y}, {"z", p.z}};
        for (int i = 0; i < 3; ++i) {
            double want = test::central_difference_in(ev, root, at, names[i]);
            EXPECT_TRUE(test::close(ev.value(adj[i], at), want, 1e-5, 1e-6))
                << "reverse d/d" << names[i] << ": " << ev.value(adj[i], at) << " vs " << want;
            EXPECT_TRUE(test::close(ev.value(tan[i], at), want, 1e-5, 1e-6))
                << "forward d/d" << names[i] << ": " << ev.value(tan[i], at) << " vs " << want;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Expressions, SweepValues, ::testing::ValuesIn(kValueCases),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// ---- ties, products, solves ----

TEST(Sweeps, MinAndMaxTiesFollowTheFirstStoredElement) {
    for (ReduceKind kind : {ReduceKind::Min, ReduceKind::Max}) {
        Graph g;
        NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
        NodeId m = g.reduce(kind, {x, y, z});
        std::span<const NodeId> stored = g.pool_slice({g.node(m).w1(), g.node(m).w2()});
        std::vector<NodeId> order(stored.begin(), stored.end());
        SymbolId syms[] = {symbol_of(g, order[0]), symbol_of(g, order[1]), symbol_of(g, order[2])};
        std::vector<NodeId> adj = reverse_sweep(g, m, syms);
        std::vector<NodeId> tan;
        for (SymbolId s : syms) tan.push_back(tangent_of(g, m, s));
        test::Evaluator ev(g);
        auto at = [&](double a, double b, double c) {
            test::Inputs in;
            in[std::string(g.symbol_name(syms[0]))] = a;
            in[std::string(g.symbol_name(syms[1]))] = b;
            in[std::string(g.symbol_name(syms[2]))] = c;
            return in;
        };
        // The tied extreme is shared by the last two stored elements, then by all three.
        double best = kind == ReduceKind::Min ? -1.0 : 5.0;
        double other = kind == ReduceKind::Min ? 2.0 : 0.0;
        struct Case {
            test::Inputs in;
            std::vector<double> want;
        };
        const Case cases[] = {
            {at(other, best, best), {0, 1, 0}},
            {at(best, best, best), {1, 0, 0}},
            {at(best, other, best), {1, 0, 0}},
            {at(other, other, best), {0, 0, 1}},
        };
        for (const Case& c : cases) {
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(ev.value(adj[i], c.in), c.want[i]) << reduce_name(kind) << " reverse " << i;
                EXPECT_EQ(ev.value(tan[i], c.in), c.want[i]) << reduce_name(kind) << " forward " << i;
            }
        }
    }
}

std::size_t count_kind(const Graph& g, NodeKind k) {
    std::size_t n = 0;
    for (std::uint32_t i = 0; i < g.n_nodes(); ++i) n += g.kind(NodeId{i}) == k;
    return n;
}

TEST(Sweeps, ASolveIsDifferentiatedOncePerSweep) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
    NodeId a11 = g.add(z, g.one());
    std::vector<NodeId> s = g.solve({x, y, y, a11}, {z, g.one()});
    NodeId root = g.mul(s[0], s[1]);
    ASSERT_EQ(count_kind(g, NodeKind::Solve), 2u);

    // Forwards: one tangent system for both components.
    tangent_of(g, root, symbol_of(g, x));
    EXPECT_EQ(count_kind(g, NodeKind::Solve), 4u);
    // Backwards: one transposed system for the pair.
    SymbolId syms[] = {symbol_of(g, x), symbol_of(g, y), symbol_of(g, z)};
    reverse_sweep(g, root, syms);
    EXPECT_EQ(count_kind(g, NodeKind::Solve), 6u);
}

TEST(Sweeps, ProductRuleBuildsPrefixesThenSuffixes) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y");
    NodeId p = g.reduce(ReduceKind::Product, {x, y});
    std::span<const NodeId> stored = g.pool_slice({g.node(p).w1(), g.node(p).w2()});
    NodeId first = stored[0], second = stored[1];
    // Prefixes 1, x0, x0*x1 (the product itself); suffix 1, then x1: the
    // coefficient of x1 is x0, of x0 is x1.
    NodeId t = tangent_of(g, p, symbol_of(g, second));
    EXPECT_EQ(t, first);
    SymbolId w[] = {symbol_of(g, first), symbol_of(g, second)};
    std::vector<NodeId> adj = reverse_sweep(g, p, w);
    EXPECT_EQ(adj, (std::vector<NodeId>{second, first}));
}

// The nodes a sweep appends, in id order: the order of the rules that the
// text of the final result cannot show. The elements of a reduction are
// stored by structural hash, here as (y, x, z).
std::vector<std::string> built_since(const Graph& g, std::uint32_t first) {
    std::vector<std::string> built;
    for (std::uint32_t i = first; i < g.n_nodes(); ++i) built.push_back(expression_text(g, NodeId{i}));
    return built;
}

TEST(Sweeps, ReductionRulesBuildTheirNodesInOrder) {
    {
        // Backwards through a min: every running minimum and whether it
        // moved first, then from the last element down its share and the
        // next "not replaced" factor.
        Graph g;
        NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
        NodeId m = g.reduce(ReduceKind::Min, {x, y, z});
        std::uint32_t first = g.n_nodes();
        SymbolId w[] = {symbol_of(g, x), symbol_of(g, y), symbol_of(g, z)};
        reverse_sweep(g, m, w);
        EXPECT_EQ(built_since(g, first),
                  (std::vector<std::string>{"min(y, x)", "(y != min(y, x))", "min(min(y, x), z)",
                                            "(min(y, x) != min(min(y, x), z))", "-(min(y, x) != min(min(y, x), z))",
                                            "(1.0 + -(min(y, x) != min(min(y, x), z)))",
                                            "(y != min(y, x))*((1.0 + -(min(y, x) != min(min(y, x), z))))",
                                            "-(y != min(y, x))", "(1.0 + -(y != min(y, x)))",
                                            "((1.0 + -(min(y, x) != min(min(y, x), z))))*((1.0 + -(y != min(y, x))))"}));
        // Forwards by y, the first element: one select per later element.
        first = g.n_nodes();
        tangent_of(g, m, symbol_of(g, y));
        EXPECT_EQ(built_since(g, first),
                  (std::vector<std::string>{"select((y != min(y, x)), 0.0, 1.0)",
                                            "select((min(y, x) != min(min(y, x), z)), 0.0, "
                                            "select((y != min(y, x)), 0.0, 1.0))"}));
    }
    {
        // Backwards through a product: all prefixes (1, y, y*x, y*x*z) first,
        // then the suffix pass from the last element, which also builds the
        // suffix after the first element.
        Graph g;
        NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
        NodeId p = g.reduce(ReduceKind::Product, {x, y, z});
        std::uint32_t first = g.n_nodes();
        SymbolId w[] = {symbol_of(g, x), symbol_of(g, y), symbol_of(g, z)};
        reverse_sweep(g, p, w);
        EXPECT_EQ(built_since(g, first), (std::vector<std::string>{"x*y", "z*x*y", "y*z", "x*z", "y*x*z"}));
    }
}

TEST(Sweeps, SolveRulesBuildTheirNodesInOrder) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
    std::vector<NodeId> s = g.solve({x, y, z, x}, {y, z});
    NodeId root = g.mul(s[0], s[1]);
    // Forwards: per row the product of the matrix tangents with x and its
    // negation (the right-hand side's tangent is zero), then the tangent
    // system, then the product rule of the root.
    std::uint32_t first = g.n_nodes();
    tangent_of(g, root, symbol_of(g, x));
    EXPECT_EQ(built_since(g, first),
              (std::vector<std::string>{"dot(1.0*solve2[0] + 0.0*solve2[1])", "-dot(1.0*solve2[0] + 0.0*solve2[1])",
                                        "dot(0.0*solve2[0] + 1.0*solve2[1])", "-dot(0.0*solve2[0] + 1.0*solve2[1])",
                                        "solve2[0]", "solve2[1]", "solve2[1]*solve2[0]", "solve2[0]*solve2[1]",
                                        "(solve2[1]*solve2[0] + solve2[0]*solve2[1])"}));
    // Backwards: the transposed system, then per row the matrix entries'
    // contributions -lambda_i * x_j (only the entries x are active).
    first = g.n_nodes();
    SymbolId w[] = {symbol_of(g, x)};
    reverse_sweep(g, root, w);
    EXPECT_EQ(built_since(g, first),
              (std::vector<std::string>{"solve2[0]", "solve2[1]", "solve2[0]*solve2[0]", "-solve2[0]*solve2[0]",
                                        "solve2[1]*solve2[1]", "-solve2[1]*solve2[1]",
                                        "sum(-solve2[0]*solve2[0], -solve2[1]*solve2[1])"}));
    // The transposed system's matrix is A^T and its right-hand side holds the
    // adjoints of both components: d(x0 x1)/dx0 = x1 and d/dx1 = x0.
    NodeId lambda0{first};
    std::span<const NodeId> list = g.pool_slice({g.node(lambda0).w2(), g.node(lambda0).w3()});
    EXPECT_EQ(std::vector<NodeId>(list.begin(), list.end()), (std::vector<NodeId>{x, z, y, x, s[1], s[0]}));
}

// ---- depth ----

TEST(Sweeps, AMillionNodeChainDifferentiatesWithoutRecursion) {
    constexpr int kDepth = 1000000;
    Graph g;
    NodeId x = g.sym("x");
    NodeId y = x;
    for (int i = 0; i < kDepth; ++i) y = g.unary(UnaryKind::Sin, y);
    SymbolId w[] = {symbol_of(g, x)};
    NodeId adj = reverse_sweep(g, y, w)[0];
    NodeId tan = tangent_of(g, y, w[0]);
    NodeId out[] = {y};
    std::vector<JacobianRow> rows = jacobian_entries(g, out, w);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 1u);
    EXPECT_EQ(rows[0][0].node, tan);

    // d/dx sin(sin(...sin(x))) is the product of cos at every step.
    double v = 0.5, want = 1.0;
    for (int i = 0; i < kDepth; ++i) {
        want *= std::cos(v);
        v = std::sin(v);
    }
    test::Evaluator ev(g);
    EXPECT_TRUE(test::close(ev.value(adj, {{"x", 0.5}}), want, 1e-9, 0.0));
    EXPECT_TRUE(test::close(ev.value(tan, {{"x", 0.5}}), want, 1e-9, 0.0));
}

}  // namespace
}  // namespace kelto
