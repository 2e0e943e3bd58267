/*
 * Tests two ways of writing graph values as text. format_constant writes a double with the fewest
 * digits that read back, either positionally with ".0" on whole numbers or in exponent form.
 * expression_text writes a node's cone inline as one nested expression while a size estimate stays
 * at most 4096. Past that it writes one "%id = ..." line per non-leaf node and ends with the
 * root's name. Each case builds a fresh Graph, whose first new node gets id 2, so the expected ids
 * follow from the order in which the test creates nodes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "display/display.h"
#include "graph/graph.h"

namespace kelto {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Positional form covers 0.0001 up to 9999999999999998.0. The double just below 0.0001, and
// anything from 1e16 up, switches to exponent form, which drops the ".0" ("1e16"). Zero keeps its
// sign, and both NaN bit patterns print "NaN".
TEST(FormatConstant, ShortestDigitsInTwoNotations) {
    struct Row {
        double v;
        const char* text;
    };
    const Row rows[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.0001, "0.0001"},
        {std::nextafter(1e-4, 0.0), "9.999999999999999e-5"},
        {0.00015, "0.00015"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {123456780000000.0, "123456780000000.0"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e23, "1e23"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.00001, "1e-5"},
        {-2.5e-7, "-2.5e-7"},
        {-1e-300, "-1e-300"},
        {5e-324, "5e-324"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {std::bit_cast<double>(0x7ff8000000000000ull), "NaN"},
        {std::bit_cast<double>(0xfff0000000000001ull), "NaN"},
    };
    for (const Row& r : rows) EXPECT_EQ(format_constant(r.v), r.text);
}

// Each row makes its own Env, so x, y, z and c get the same ids in a fresh graph every time and no
// row sees another row's nodes.
struct Env {
    Graph g;
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    NodeId z = g.sym("z");
    NodeId c = g.sym("c");
};

// Sums and comparisons carry their own parentheses, and a product or negation wraps them in a
// second pair: "x*((y + z))". A negated operand of "*" or "^" is parenthesised, but a negative
// exponent is not ("x^-1"). Calls add "#" and the output index to the name.
TEST(ExpressionText, InlineForms) {
    struct Row {
        const char* text;
        std::function<NodeId(Env&)> build;
    };
    const Row rows[] = {
        {"x", [](Env& e) { return e.x; }},
        {"1.0", [](Env& e) { return e.g.one(); }},
        {"1e16", [](Env& e) { return e.g.constant(1e16); }},
        {"(x + y)", [](Env& e) { return e.g.add(e.x, e.y); }},
        {"x*y", [](Env& e) { return e.g.mul(e.x, e.y); }},
        {"x*((y + z))", [](Env& e) { return e.g.mul(e.x, e.g.add(e.y, e.z)); }},
        {"x*(-y)", [](Env& e) { return e.g.mul(e.x, e.g.neg(e.y)); }},
        {"-((x + y))", [](Env& e) { return e.g.neg(e.g.add(e.x, e.y)); }},
        {"(-x)^2", [](Env& e) { return e.g.powi(e.g.neg(e.x), 2); }},
        {"x^-1", [](Env& e) { return e.g.powi(e.x, -1); }},
        {"x*y^2", [](Env& e) { return e.g.powi(e.g.mul(e.x, e.y), 2); }},
        {"exp(x)", [](Env& e) { return e.g.unary(UnaryKind::Exp, e.x); }},
        {"rand_uniform((x + y))", [](Env& e) { return e.g.unary(UnaryKind::RandUniform, e.g.add(e.x, e.y)); }},
        {"hypot(x, y)", [](Env& e) { return e.g.binary(BinaryKind::Hypot, e.x, e.y); }},
        {"powf(x, 0.5)", [](Env& e) { return e.g.binary(BinaryKind::Powf, e.x, e.g.constant(0.5)); }},
        {"(x > y)", [](Env& e) { return e.g.cmp(CmpKind::Gt, e.x, e.y); }},
        {"(x != -y)", [](Env& e) { return e.g.cmp(CmpKind::Ne, e.x, e.g.neg(e.y)); }},
        {"select(c, x, y)", [](Env& e) { return e.g.select(e.c, e.x, e.y); }},
        {"dot(x*z + y*c)", [](Env& e) { return e.g.dot({e.x, e.y}, {e.z, e.c}); }},
        {"dot((-x)*z + y*((z + c)))",
         [](Env& e) { return e.g.dot({e.g.neg(e.x), e.y}, {e.z, e.g.add(e.z, e.c)}); }},
        {"solve3[1]",
         [](Env& e) {
             // Nine copies of x form a 3x3 matrix. The solve yields one node per unknown, and the
             // second one prints as "solve3[1]" without its operands.
             std::vector<NodeId> m(9, e.x), r{e.y, e.z, e.c};
             return e.g.solve(m, r).at(1);
         }},
        {"program#0(x, y)",
         [](Env& e) {
             FuncId f = e.g.add_func(std::make_unique<Func>("program", std::vector<SymbolId>{SymbolId{0}, SymbolId{1}}));
             std::vector<NodeId> args{e.x, e.y};
             PoolRange r = e.g.intern_list(args);
             return e.g.intern(make_node(NodeKind::CallOutput, 0, e.g.call_target(f, 0, kNoBinding), r.start, r.len));
         }},
    };
    for (const Row& r : rows) {
        Env e;
        EXPECT_EQ(expression_text(e.g, r.build(e)), r.text);
    }
}

// The expected text follows the operand order read back from the graph, not the order given to
// reduce. A max over x twice keeps both copies.
TEST(ExpressionText, SumListsOperandsInStoredOrder) {
    Env e;
    NodeId s = e.g.reduce(ReduceKind::Sum, {e.x, e.y, e.z, e.g.constant(2.0)});
    std::string want = "sum(";
    std::span<const NodeId> ops = e.g.operands(s).as_slice();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        want += i ? ", " : "";
        want += e.g.kind(ops[i]) == NodeKind::Const ? "2.0" : std::string(e.g.symbol_name(SymbolId{e.g.node(ops[i]).w1()}));
    }
    want += ")";
    EXPECT_EQ(expression_text(e.g, s), want);
    EXPECT_EQ(expression_text(e.g, e.g.reduce(ReduceKind::Max, {e.x, e.x})), "max(x, x)");
}

// exp applied `depth` times to a symbol of `name_len` bytes: estimate name_len + 8 * depth.
NodeId exp_tower(Graph& g, std::size_t name_len, int depth) {
    NodeId t = g.sym(std::string(name_len, 'n'));
    for (int i = 0; i < depth; ++i) t = g.unary(UnaryKind::Exp, t);
    return t;
}

// 4096 is the last estimate printed inline. 511 exps over an 8-byte name estimate exactly 4096,
// and one more byte of name gives 4097 and the named form.
TEST(ExpressionText, EstimateOf4096IsInlineAbove4096Named) {
    {
        Graph g;
        NodeId t = exp_tower(g, 8, 511);  // 8 + 8 * 511 = 4096
        std::string text = expression_text(g, t);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // Each level writes "exp(" and ")", 5 bytes, so the text is 511 * 5 + 8 = 2563 bytes, well
        // under the estimate.
        EXPECT_EQ(text.size(), 511 * 5 + 8u);
        EXPECT_EQ(text.substr(0, 9), "exp(exp(e");
    }
    {
        Graph g;
        NodeId t = exp_tower(g, 9, 511);  // 4097
        std::string text = expression_text(g, t);
        // The symbol is node 2 and is written inline. The exps are nodes 3 to 513, each line
        // naming the one before.
        std::string want = "%3 = exp(" + std::string(9, 'n') + ")\n";
        for (std::uint32_t id = 4; id <= 513; ++id) want += "%" + std::to_string(id) + " = exp(%" + std::to_string(id - 1) + ")\n";
        want += "%513";
        EXPECT_EQ(text, want);
        EXPECT_EQ(raw(t), 513u);
    }
}

// Long leaves stay inline even in the named form: the 4000-byte symbol appears in both sum lines.
// The constant 0.25 becomes node 5 because it is built before its add.
TEST(ExpressionText, NamedFormRefersToInnerNodesAndWritesLeavesInline) {
    Graph g;
    std::string a(4000, 'a');
    NodeId la = g.sym(a);  // 2
    NodeId y = g.sym("y");  // 3
    NodeId s1 = g.add(la, y);  // 4
    NodeId s2 = g.add(la, g.constant(0.25));  // 5 is 0.25, 6
    NodeId p = g.neg(g.mul(s1, s2));  // 7, 8
    ASSERT_EQ(raw(p), 8u);
    EXPECT_EQ(expression_text(g, p), "%4 = (" + a + " + y)\n%6 = (" + a + " + 0.25)\n%7 = %4*%6\n%8 = -%7\n%8");
}

// A leaf alone prints at any length. A negation over it passes 4096, so it gets line %3, while x
// (node 4) stays inline in the sum %5.
TEST(ExpressionText, LongLeafPrintsInline) {
    Graph g;
    std::string name(5000, 'q');
    NodeId leaf = g.sym(name);
    EXPECT_EQ(expression_text(g, leaf), name);
    NodeId n = g.neg(leaf);
    EXPECT_EQ(expression_text(g, n), "%3 = -" + name + "\n%3");
    NodeId s = g.add(g.sym("x"), n);
    EXPECT_EQ(expression_text(g, s), "%3 = -" + name + "\n%5 = (%3 + x)\n%5");
}

// The inline text doubles with each level; the estimate stops at 4097 and the
// named form prints every shared node once.
TEST(ExpressionText, SharedSubexpressionsPrintOnce) {
    Graph g;
    NodeId y = g.sym("y");
    NodeId t = g.sym("x");
    // Each level adds a sum and a product that use t twice, so the inline text doubles per level.
    // The named form gives 2 lines per level, 400 in all.
    for (int i = 0; i < 200; ++i) t = g.mul(t, g.add(t, y));
    std::string text = expression_text(g, t);
    std::size_t lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_EQ(lines, 400u);
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "%" + std::to_string(raw(t)));
}

// The 4100-byte symbol forces the named form. The solve line writes no operands, yet the exp is
// listed because it lies in the cone. Node 4 is the big symbol, so the solve is %5.
TEST(ExpressionText, NamedFormListsUnreferencedConeNodes) {
    Graph g;
    std::string big(4100, 'b');
    NodeId x = g.sym("x");
    NodeId e = g.unary(UnaryKind::Exp, x);
    std::vector<NodeId> m{e, x, x, g.sym(big)}, r{x, x};
    NodeId s = g.solve(m, r).at(0);
    // The solve's operands are not written, but the exp line is in its cone.
    EXPECT_EQ(expression_text(g, s), "%3 = exp(x)\n%5 = solve2[0]\n%5");
}

// The binding fixes parameter 1 to sin(b), so the call's own list holds only a0 and prints
// "f#1(a0)". The hash of the full list is recorded for the binding. In the named form the bound
// value still gets its line %4.
TEST(ExpressionText, BoundCallShowsItsOwnArgumentsAndNamesBoundValues) {
    Graph g;
    NodeId a0 = g.sym("a0");
    NodeId bound = g.unary(UnaryKind::Sin, g.sym("b"));
    FuncId f = g.add_func(std::make_unique<Func>("f", std::vector<SymbolId>{SymbolId{0}, SymbolId{1}}));
    Binding b;
    b.positions = {1};
    b.slots = {0, std::int32_t(0x80000000u)};
    std::vector<NodeId> vals{bound};
    b.values = g.intern_list(vals);
    b.callee = f;
    BindingId bid = g.add_binding(b);
    std::vector<NodeId> own{a0};
    PoolRange r = g.intern_list(own);
    std::vector<NodeId> full{a0, bound};
    g.record_call_list_hash(bid, r, g.list_hash(full));
    NodeId call = g.intern(make_node(NodeKind::CallOutput, 0, g.call_target(f, 1, bid), r.start, r.len));
    EXPECT_EQ(expression_text(g, call), "f#1(a0)");

    NodeId big = g.add(call, g.sym(std::string(4100, 'w')));
    std::string text = expression_text(g, big);
    EXPECT_EQ(text, "%4 = sin(b)\n%5 = f#1(a0)\n%7 = (%5 + " + std::string(4100, 'w') + ")\n%7");
}

// One line per add: the first is %3 and the last %1000002, which is 2 plus one million.
TEST(ExpressionText, MillionNodeChainIsNamedWithoutRecursion) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId t = x;
    for (int i = 0; i < 1000000; ++i) t = g.add(t, x);
    std::string text = expression_text(g, t);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000000);
    EXPECT_EQ(text.substr(0, 14), "%3 = (x + x)\n%");
    EXPECT_EQ(text.substr(text.size() - 8), "%1000002");
}

// A fresh graph has no node 7, so using it as the root panics.
TEST(ExpressionText, UnknownRootIsFatal) {
    Graph g;
    EXPECT_THROW(expression_text(g, NodeId{7}), Panic);
}

}  // namespace
}  // namespace kelto
