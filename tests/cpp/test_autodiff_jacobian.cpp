// Jacobian assembly: the structurally nonzero entries per row, their dense
// and sparse forms, the choice between forward sweeps (15 or fewer
// dependencies) and one reverse sweep (16 or more), inputs requested twice,
// and dependencies that arrive through calls.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "autodiff/autodiff.h"
#include "autodiff_eval.h"
#include "display/display.h"
#include "graph/graph.h"
#include "graph_symbols.h"

namespace kelto {
namespace {

std::vector<std::uint64_t> columns_of(const JacobianRow& row) {
    std::vector<std::uint64_t> c;
    for (const JacobianEntry& e : row) c.push_back(e.column);
    return c;
}

// The five outputs yield rows of 2, 1, 0, 1 and 2 entries. x*y gives y and x, and sin(z) gives
// cos(z). The constant gives nothing. floor(x) + y keeps only its y column, because floor's
// derivative is the zero node. The select gives one entry per branch operand. Those are the six
// (row, column) pairs checked below.
TEST(Jacobian, SparsePatternKeepsOnlyStructuralNonzeros) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
    NodeId outputs[] = {
        g.mul(x, y),
        g.unary(UnaryKind::Sin, z),
        g.constant(3.0),
        g.add(g.unary(UnaryKind::Floor, x), y),  // d/dx is the zero node: dropped
        g.select(g.cmp(CmpKind::Gt, x, g.zero()), y, z),  // the condition gives no entry
    };
    SymbolId wrt[] = {symbol_of(g, x), symbol_of(g, y), symbol_of(g, z)};
    SparseJacobian s = sparse_jacobian(g, outputs, wrt);
    // rows and cols are parallel arrays in row-major order; pair k names the position of nodes[k].
    EXPECT_EQ(s.rows, (std::vector<std::uint64_t>{0, 0, 1, 3, 4, 4}));
    EXPECT_EQ(s.cols, (std::vector<std::uint64_t>{0, 1, 2, 1, 1, 2}));
    std::vector<std::string> texts;
    for (NodeId n : s.nodes) texts.push_back(expression_text(g, n));
    EXPECT_EQ(texts, (std::vector<std::string>{"y", "x", "cos(z)", "1.0", "select((x > 0.0), 1.0, 0.0)",
                                               "select((x > 0.0), 0.0, 1.0)"}));

    // The dense form is row-major, 5 outputs by 3 inputs, so 15 nodes, with entry (r, c) at r * 3
    // + c; the cos(z) entry at row 1, column 2 sits at index 5.
    std::vector<NodeId> dense = dense_jacobian(g, outputs, wrt);
    ASSERT_EQ(dense.size(), 15u);
    // Each sparse entry must be the very node stored in the dense form, compared by id, not merely
    // an equal expression.
    for (std::size_t k = 0; k < s.nodes.size(); ++k) EXPECT_EQ(dense[s.rows[k] * 3 + s.cols[k]], s.nodes[k]);
    std::size_t zeros = 0;
    // Every other dense slot must hold the shared zero node, so 15 - 6 = 9 zeros.
    for (NodeId n : dense) zeros += n == g.zero();
    EXPECT_EQ(zeros, 15u - s.nodes.size());
}

// No outputs give no rows. No requested inputs give one empty row per output, and a dense array of
// 2 * 0 = 0 nodes.
TEST(Jacobian, EmptyShapes) {
    Graph g;
    NodeId x = g.sym("x");
    SymbolId wrt[] = {symbol_of(g, x)};
    EXPECT_TRUE(jacobian_entries(g, {}, wrt).empty());
    NodeId outputs[] = {x, g.mul(x, x)};
    std::vector<JacobianRow> rows = jacobian_entries(g, outputs, {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].empty());
    EXPECT_TRUE(rows[1].empty());
    EXPECT_TRUE(dense_jacobian(g, outputs, {}).empty());
    SparseJacobian s = sparse_jacobian(g, std::span<const NodeId>(), wrt);
    EXPECT_TRUE(s.nodes.empty() && s.rows.empty() && s.cols.empty());
}

// Row r is the sum of squares of inputs 0 .. widths[r] - 1. A forward entry
// of it is (x_i + x_i), a reverse one sum(x_i, x_i).
struct SquaresRows {
    Graph g;
    std::vector<NodeId> inputs;
    std::vector<SymbolId> symbols;
    std::vector<NodeId> outputs;

    // Creates every symbol before any output, then one sum-of-squares row per width. inputs[i] is
    // read unchecked, so no width may exceed n_inputs.
    SquaresRows(int n_inputs, std::initializer_list<int> widths) {
        for (int i = 0; i < n_inputs; ++i) {
            inputs.push_back(g.sym(test::indexed_name('x', i)));
            symbols.push_back(symbol_of(g, inputs.back()));
        }
        for (int w : widths) {
            std::vector<NodeId> sq;
            for (int i = 0; i < w; ++i) sq.push_back(g.mul(inputs[i], inputs[i]));
            outputs.push_back(g.reduce(ReduceKind::Sum, sq));
        }
    }
    // Sets x_i = 0.25 * (i + 1) - 1, so x0 = -0.75, x3 = 0 and x4 = 0.25; distinct values let a
    // value in the wrong column fail the 2 * x_k check.
    test::Inputs point() const {
        test::Inputs at;
        for (std::size_t i = 0; i < inputs.size(); ++i) at[test::indexed_name('x', i)] = 0.25 * (i + 1) - 1.0;
        return at;
    }
};

// Widths 15, 16 and 1 sit on both sides of the forward/reverse threshold. The kind of each entry
// node shows which sweep built it: Add for a forward entry and Reduce for a reverse one. Only row
// 1 has 16 dependencies, so only it is expected to be Reduce.
TEST(Jacobian, FifteenDependenciesGoForwardSixteenGoReverse) {
    SquaresRows t(20, {15, 16, 1});
    std::vector<JacobianRow> rows = jacobian_entries(t.g, t.outputs, t.symbols);
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(rows[0].size(), 15u);
    ASSERT_EQ(rows[1].size(), 16u);
    ASSERT_EQ(rows[2].size(), 1u);
    test::Evaluator ev(t.g);
    test::Inputs at = t.point();
    for (std::size_t r = 0; r < 3; ++r) {
        NodeKind want = r == 1 ? NodeKind::Reduce : NodeKind::Add;
        for (std::size_t k = 0; k < rows[r].size(); ++k) {
            const JacobianEntry& e = rows[r][k];
            EXPECT_EQ(e.column, k) << "ascending columns";
            EXPECT_EQ(t.g.kind(e.node), want) << "row " << r;
            // Exact equality is fair here, because doubling x_k, whether as x_k + x_k or as a
            // two-term sum, is exact in floating point.
            EXPECT_EQ(ev.value(e.node, at), 2.0 * at[test::indexed_name('x', k)]);
        }
    }
    // The reverse row is exactly the gradient.
    std::vector<NodeId> grad = gradient(t.g, t.outputs[1], std::span<const SymbolId>(t.symbols).first(16));
    // The reverse row and the gradient over the same 16 symbols must give identical node ids, not
    // just equal values.
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(rows[1][k].node, grad[k]);
}

// Past 4096 requested inputs the flow keeps each row's columns as a sorted
// list instead of bit words; rows still list their columns ascending, by
// forward sweeps or by one reverse sweep.
TEST(Jacobian, ManyRequestedInputs) {
    // 5000 symbols and no prebuilt rows. Row 0 depends on x7 and x4999, a count of 2 that takes
    // forward sweeps. Row 1 depends on x4980..x4999, a count of 20 that takes one reverse sweep.
    // Row 2 depends on nothing.
    SquaresRows t(5000, {});
    Graph& g = t.g;
    NodeId wide_terms[20];
    for (int i = 0; i < 20; ++i) wide_terms[i] = g.mul(t.inputs[4980 + i], t.inputs[4980 + i]);
    NodeId outputs[] = {
        g.mul(t.inputs[4999], t.inputs[7]),
        g.reduce(ReduceKind::Sum, std::vector<NodeId>(std::begin(wide_terms), std::end(wide_terms))),
        g.constant(2.0),
    };
    std::vector<JacobianRow> rows = jacobian_entries(g, outputs, t.symbols);
    ASSERT_EQ(rows.size(), 3u);
    // Columns come out ascending although x4999 is the first operand. The entry for x7 is the
    // other factor x4999, and the entry for x4999 is x7.
    EXPECT_EQ(columns_of(rows[0]), (std::vector<std::uint64_t>{7, 4999}));
    EXPECT_EQ(rows[0][0].node, t.inputs[4999]);
    EXPECT_EQ(rows[0][1].node, t.inputs[7]);
    ASSERT_EQ(rows[1].size(), 20u);
    for (std::size_t k = 0; k < 20; ++k) {
        EXPECT_EQ(rows[1][k].column, 4980 + k);
        EXPECT_EQ(g.kind(rows[1][k].node), NodeKind::Reduce) << "one reverse sweep";
    }
    EXPECT_TRUE(rows[2].empty());
}

// x is requested at columns 0 and 2, so each of those columns gets its own entry, and both hold
// the same node y.
TEST(Jacobian, AnInputRequestedTwiceGetsItsDerivativeInEveryColumn) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y");
    NodeId outputs[] = {g.mul(x, y), g.unary(UnaryKind::Sin, y)};
    SymbolId sx = symbol_of(g, x), sy = symbol_of(g, y);
    SymbolId wrt[] = {sx, sy, sx};
    std::vector<JacobianRow> rows = jacobian_entries(g, outputs, wrt);
    ASSERT_EQ(columns_of(rows[0]), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(rows[0][0].node, y);
    EXPECT_EQ(rows[0][1].node, x);
    EXPECT_EQ(rows[0][2].node, y);
    // sin(y) depends only on y, which is column 1; neither x column gets an entry.
    EXPECT_EQ(columns_of(rows[1]), (std::vector<std::uint64_t>{1}));
    // As the gradient does.
    EXPECT_EQ(gradient(g, outputs[0], wrt), (std::vector<NodeId>{y, x, y}));

    std::vector<NodeId> dense = dense_jacobian(g, outputs, wrt);
    // Row-major 2 by 3: row 1 holds the sin rule's node in column 1 and the zero node in both x
    // columns.
    EXPECT_EQ(dense, (std::vector<NodeId>{y, x, y, g.zero(), unary_derivative(g, UnaryKind::Sin, y), g.zero()}));
    // A name asked for twice is one symbol, so this is the same request.
    SymbolId by_name[] = {symbol_of(g, g.sym("y")), symbol_of(g, g.sym("y"))};
    // Both calls to g.sym("y") give the same symbol, so both columns are y. Row 0 (x*y) gets x in
    // each of them, and row 1 gets the sin derivative in each.
    SparseJacobian s = sparse_jacobian(g, outputs, by_name);
    EXPECT_EQ(s.rows, (std::vector<std::uint64_t>{0, 0, 1, 1}));
    EXPECT_EQ(s.cols, (std::vector<std::uint64_t>{0, 1, 0, 1}));
}

TEST(Jacobian, RepeatedInputsInAReverseRow) {
    // One row of 16 dependencies, so a reverse sweep. The request grows to 18 columns, with x15 at
    // columns 0 and 16 and x3 at columns 4 and 17.
    SquaresRows t(16, {16});
    std::vector<SymbolId> wrt = t.symbols;
    wrt.push_back(t.symbols[3]);
    wrt.insert(wrt.begin(), t.symbols[15]);  // columns: x15, x0 .. x15, x3
    std::vector<JacobianRow> rows = jacobian_entries(t.g, t.outputs, wrt);
    ASSERT_EQ(rows[0].size(), 18u);
    std::vector<NodeId> grad = gradient(t.g, t.outputs[0], wrt);
    // Every column, duplicates included, must hold the gradient's node for that column, and every
    // entry must be a Reduce from the one reverse sweep.
    for (std::size_t c = 0; c < 18; ++c) {
        EXPECT_EQ(rows[0][c].column, c);
        EXPECT_EQ(rows[0][c].node, grad[c]);
        EXPECT_EQ(t.g.kind(rows[0][c].node), NodeKind::Reduce);
    }
}

// Inside f, q reaches the output only through a comparison, so the call's row keeps the x column
// alone. Row 1 adds z's direct term, whose derivative is the one node.
TEST(Jacobian, DependenciesThroughCallsFollowTheCalleesFlow) {
    Graph g;
    NodeId p = g.sym("p"), q = g.sym("q");
    // f(p, q) = p * (q > 0): the output does not depend on q differentiably.
    NodeId y = g.mul(p, g.cmp(CmpKind::Gt, q, g.zero()));
    SymbolId params[] = {symbol_of(g, p), symbol_of(g, q)};
    FuncId f = g.register_func("f", params, std::span<const NodeId>(&y, 1));
    NodeId x = g.sym("x"), z = g.sym("z");
    NodeId args[] = {g.mul(x, x), z};
    NodeId call = g.call_output(f, 0, kNoBinding, g.intern_list(args));
    NodeId outputs[] = {call, g.add(call, z)};
    SymbolId wrt[] = {symbol_of(g, x), symbol_of(g, z)};
    std::vector<JacobianRow> rows = jacobian_entries(g, outputs, wrt);
    EXPECT_EQ(columns_of(rows[0]), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(columns_of(rows[1]), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(rows[1][1].node, g.one());
    test::Evaluator ev(g);
    // With p = x*x, d/dx is 2x * (z > 0). At x = 1.5 that gives 3.0 for z = 2 and 0.0 for z = -2.
    EXPECT_EQ(ev.value(rows[0][0].node, {{"x", 1.5}, {"z", 2.0}}), 3.0);
    EXPECT_EQ(ev.value(rows[0][0].node, {{"x", 1.5}, {"z", -2.0}}), 0.0);
}

}  // namespace
}  // namespace kelto
