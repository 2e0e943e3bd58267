// Lowering as the tape shows it: fusion of Mul and Neg into their Add, constants,
// symbols that are not inputs, and outputs that name inputs or constants.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "compile/phases.h"
#include "graph/graph.h"
#include "panic_text.h"
#include "semantics/semantics.h"
#include "tape/dump.h"

namespace kelto {
namespace {

// Symbols x, y, z, w are made first, so they are SymbolIds 0 to 3 and the
// compile's inputs 0 to 3 unless a case says otherwise.
struct Vars {
    NodeId x, y, z, w;
};

struct LowerCase {
    const char* name;
    // Builds the graph (builder calls sequenced, so node ids are fixed) and returns the outputs.
    std::function<std::vector<NodeId>(Graph&, const Vars&)> build;
    std::vector<std::uint32_t> inputs;  // SymbolIds in input order
    std::string tape;
};

class LowerTape : public ::testing::TestWithParam<LowerCase> {};

TEST_P(LowerTape, DumpsAsExpected) {
    const LowerCase& c = GetParam();
    Graph g;
    Vars v{g.sym("x"), g.sym("y"), g.sym("z"), g.sym("w")};
    std::vector<NodeId> outputs = c.build(g, v);
    std::vector<SymbolId> inputs;
    for (std::uint32_t s : c.inputs) inputs.push_back(SymbolId{s});
    Tape t = compile_tape(g, outputs, inputs);
    EXPECT_EQ(dump_tape(t), c.tape);
    EXPECT_EQ(t.n_inputs, inputs.size());
    EXPECT_EQ(t.prolog_len, 0u);
    EXPECT_EQ(t.state_len, 0u);
}

const LowerCase kLowerCases[] = {
    {"MulIntoAdd",
     [](Graph& g, const Vars& v) {
         NodeId m = g.mul(v.x, v.y);
         return std::vector{g.add(m, v.z)};
     },
     {0, 1, 2},
     "    0: s0 <- MulAdd(i0, i1, i2)\noutputs [s0]\n"},
    {"NegIntoAdd",
     [](Graph& g, const Vars& v) {
         NodeId n = g.neg(v.x);
         return std::vector{g.add(v.z, n)};
     },
     {0, 1, 2},
     "    0: s0 <- Sub(i2, i0)\noutputs [s0]\n"},
    // Both operands qualify: the one with the smaller id (the Mul) is absorbed.
    {"SmallerOperandAbsorbed",
     [](Graph& g, const Vars& v) {
         NodeId m = g.mul(v.x, v.y);
         NodeId n = g.neg(v.z);
         return std::vector{g.add(m, n)};
     },
     {0, 1, 2},
     "    0: s0 <- Neg(i2)\n    1: s0 <- MulAdd(i0, i1, s0)\noutputs [s0]\n"},
    {"NegFirstIsAbsorbed",
     [](Graph& g, const Vars& v) {
         NodeId n = g.neg(v.z);
         NodeId m = g.mul(v.x, v.y);
         return std::vector{g.add(m, n)};
     },
     {0, 1, 2},
     "    0: s0 <- Mul(i0, i1)\n    1: s0 <- Sub(s0, i2)\noutputs [s0]\n"},
    {"MulUsedTwiceStays",
     [](Graph& g, const Vars& v) {
         NodeId m = g.mul(v.x, v.y);
         NodeId a = g.add(m, v.z);
         NodeId b = g.add(m, v.w);
         return std::vector{a, b};
     },
     {0, 1, 2, 3},
     // Add keeps the smaller id first. Both Adds read the Mul, so the
     // trade does not apply and the later-ready one (a) goes first; the Mul's
     // slot is free again at its last reader.
     "    0: s0 <- Mul(i0, i1)\n    1: s1 <- Add(i2, s0)\n    2: s0 <- Add(i3, s0)\noutputs [s1, s0]\n"},
    // The smaller operand, a Mul read twice, does not qualify: the Neg is absorbed.
    {"NegAbsorbedBesideSharedMul",
     [](Graph& g, const Vars& v) {
         NodeId m = g.mul(v.x, v.y);
         NodeId n = g.neg(v.z);
         NodeId a = g.add(m, n);
         return std::vector{a, g.unary(UnaryKind::Sin, m)};
     },
     {0, 1, 2},
     "    0: s0 <- Mul(i0, i1)\n    1: s1 <- Sub(s0, i2)\n    2: s0 <- Unary(Sin, s0)\noutputs [s1, s0]\n"},
    {"MulThatIsAnOutputStays",
     [](Graph& g, const Vars& v) {
         NodeId m = g.mul(v.x, v.y);
         return std::vector{g.add(m, v.z), m};
     },
     {0, 1, 2},
     "    0: s0 <- Mul(i0, i1)\n    1: s1 <- Add(i2, s0)\noutputs [s1, s0]\n"},
    {"SameMulTwiceInOneAdd",
     [](Graph& g, const Vars& v) {
         NodeId m = g.mul(v.x, v.y);
         return std::vector{g.add(m, m)};
     },
     {0, 1},
     "    0: s0 <- Mul(i0, i1)\n    1: s0 <- Add(s0, s0)\noutputs [s0]\n"},
    {"Constants",
     [](Graph& g, const Vars& v) {
         NodeId c = g.constant(2.5);
         NodeId a = g.mul(v.x, c);
         return std::vector{a, g.constant(-7.0), c};
     },
     {0},
     "    0: s0 <- Const(2.5)\n    1: s1 <- Mul(i0, s0)\n    2: s2 <- Const(-7)\noutputs [s1, s2, s0]\n"},
    // y and z are not inputs: each reads its own NaN constant.
    {"SymbolsNotInputsReadNaN",
     [](Graph& g, const Vars& v) {
         NodeId a = g.binary(BinaryKind::Atan2, v.x, v.y);
         return std::vector{g.binary(BinaryKind::Hypot, a, v.z)};
     },
     {0},
     "    0: s0 <- Const(NaN)\n    1: s0 <- Binary(Atan2, i0, s0)\n    2: s1 <- Const(NaN)\n"
     "    3: s0 <- Binary(Hypot, s0, s1)\noutputs [s0]\n"},
    {"OutputsNameInputsAndConstants",
     [](Graph& g, const Vars& v) { return std::vector{v.y, v.x, g.constant(4.0), v.y}; },
     {0, 1},
     "    0: s0 <- Const(4)\noutputs [i1, i0, s0, i1]\n"},
    {"OnlyAnInput", [](Graph&, const Vars& v) { return std::vector{v.z}; }, {0, 1, 2}, "outputs [i2]\n"},
    {"NoOutputs", [](Graph&, const Vars&) { return std::vector<NodeId>{}; }, {0}, "outputs []\n"},
    // A symbol listed twice reads its last position.
    {"RepeatedInputKeepsLastPosition", [](Graph&, const Vars& v) { return std::vector{v.x}; }, {0, 1, 0},
     "outputs [i2]\n"},
    {"ScalarKinds",
     [](Graph& g, const Vars& v) {
         NodeId p = g.powi(v.x, 3);
         NodeId u = g.unary(UnaryKind::Tanh, p);
         NodeId c = g.cmp(CmpKind::Lt, u, v.y);
         NodeId s = g.select(c, v.z, v.w);
         // The builder orders the reduced list by structural hash.
         NodeId r = g.reduce(ReduceKind::Max, {s, v.x, v.y});
         return std::vector{g.dot({r, v.x}, {v.y, v.z})};
     },
     {0, 1, 2, 3},
     "    0: s0 <- Powi(i0, 3)\n    1: s0 <- Unary(Tanh, s0)\n    2: s0 <- Cmp(Lt, s0, i1)\n"
     "    3: s0 <- Select(s0, i2, i3)\n    4: s0 <- Reduce(Max, [i1, i0, s0])\n"
     "    5: s0 <- Dot([s0, i0], [i1, i2])\noutputs [s0]\n"},
};

INSTANTIATE_TEST_SUITE_P(Compile, LowerTape, ::testing::ValuesIn(kLowerCases),
                         [](const auto& info) { return std::string(info.param.name); });

IrProgram lower(const Graph& g, const std::vector<NodeId>& outputs, const std::vector<SymbolId>& inputs) {
    CompileAnalysis a = analyze_graph(g, outputs, inputs, std::nullopt);
    std::uint8_t calls_lowered = 0;
    IrProgram p = lower_graph(a, g, outputs, calls_lowered);
    EXPECT_EQ(calls_lowered, 0);
    EXPECT_FALSE(p.nan_node.has_value());
    return p;
}

// Independent outputs: the last one's unit and what it reads are lowered
// first; the same node twice gives equal operands.
TEST(Lowering, LastOutputFirstAndRepeatedOutputs) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    NodeId p = g.unary(UnaryKind::Sin, x);
    NodeId q = g.unary(UnaryKind::Cos, y);
    IrProgram ir = lower(g, {p, q, q}, {SymbolId{0}, SymbolId{1}});
    ASSERT_EQ(ir.nodes.size(), 2u);
    EXPECT_EQ(ir.nodes[0].op, static_cast<std::uint8_t>(UnaryKind::Cos));
    EXPECT_EQ(ir.outputs, (std::vector<IrOperand>{IrOperand::node(1), IrOperand::node(0), IrOperand::node(0)}));
    EXPECT_EQ(ir.operands, (std::vector<IrOperand>{IrOperand::input(1), IrOperand::input(0)}));
}

// The graph's own NaN constant and the NaN of a symbol that is not an input are
// separate Const nodes with the same bits.
TEST(Lowering, GraphNaNAndMissingSymbolAreSeparateConstants) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId q = g.sym("q");
    NodeId nan = g.constant(std::bit_cast<double>(kQuietNanBits));
    IrProgram ir = lower(g, {nan, q, x}, {SymbolId{0}});
    ASSERT_EQ(ir.nodes.size(), 2u);
    for (const IrNode& n : ir.nodes) {
        EXPECT_EQ(n.kind, OpKind::Const);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(n.value()), kQuietNanBits);
        EXPECT_TRUE(n.pure);
    }
    EXPECT_NE(ir.outputs[0], ir.outputs[1]);
    EXPECT_EQ(ir.outputs[2], IrOperand::input(0));
}

TEST(Lowering, PushConstNeverShares) {
    LoweringState s;
    EXPECT_EQ(push_const(s, 2.0), IrOperand::node(0));
    EXPECT_EQ(push_const(s, 2.0), IrOperand::node(1));
    EXPECT_EQ(s.program.nodes.size(), 2u);
}

TEST(Lowering, LookupBeforeLoweringIsFatal) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId n = g.neg(x);
    std::vector<NodeId> outputs{n};
    std::vector<SymbolId> inputs{SymbolId{0}};
    CompileAnalysis a = analyze_graph(g, outputs, inputs, std::nullopt);
    LoweringState s;
    s.operand_of.assign(a.n_positions(), IrOperand{});
    EXPECT_EQ(panic_text([&] { lookup_operand(a, s, n); }), "an operand precedes its consumer");
}

}  // namespace
}  // namespace kelto
