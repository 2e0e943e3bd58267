// The emit phase on hand-made programs and orders: slot reuse, run slots for
// kernel operands, block encodings, epilogues, prolog and state.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "compile_ir_builder.h"
#include "panic_text.h"
#include "semantics/semantics.h"
#include "tape/dump.h"

namespace kelto {
namespace {

using test::in;
using test::IrBuilder;
using test::nd;

std::vector<std::uint32_t> identity_order(const IrProgram& p) {
    std::vector<std::uint32_t> order(p.nodes.size());
    std::iota(order.begin(), order.end(), 0u);
    return order;
}

Tape emit_in_index_order(const IrProgram& p, bool prolog = false) { return emit_tape(p, identity_order(p), prolog); }

TEST(Emit, ValueTakesTheSlotOfAnOperandDyingAtIt) {
    IrBuilder b;
    b.op(OpKind::Neg, {in(0)});          // 0, read again by 3
    b.op(OpKind::Neg, {in(1)});          // 1, dies at 2
    b.op(OpKind::Add, {nd(0), nd(1)});   // 2
    b.op(OpKind::Mul, {nd(0), nd(2)});   // 3
    b.p.outputs = {nd(3)};
    Tape t = emit_in_index_order(b.p);
    EXPECT_EQ(dump_tape(t),
              "    0: s0 <- Neg(i0)\n    1: s1 <- Neg(i1)\n    2: s1 <- Add(s0, s1)\n    3: s1 <- Mul(s0, s1)\n"
              "outputs [s1]\n");
    EXPECT_EQ(t.n_slots, 2u);
    EXPECT_EQ(t.gather_len, 0u);
    EXPECT_EQ(t.n_inputs, 0u);
}

// Dying operands are freed in ascending node order, so the value takes the slot
// of the one with the higher index, whatever the op order.
TEST(Emit, TwoDyingOperandsGiveTheHigherNodesSlot) {
    IrBuilder b;
    b.op(OpKind::Neg, {in(0)});          // 0
    b.op(OpKind::Neg, {in(1)});          // 1
    b.op(OpKind::Add, {nd(0), nd(1)});   // 2
    b.p.outputs = {nd(2)};
    std::vector<std::uint32_t> order{1, 0, 2};
    Tape t = emit_tape(b.p, order, false);
    EXPECT_EQ(dump_tape(t), "    0: s0 <- Neg(i1)\n    1: s1 <- Neg(i0)\n    2: s0 <- Add(s1, s0)\noutputs [s0]\n");
}

// Outputs keep their slots to the end; a value read by nothing keeps its slot too.
TEST(Emit, OutputsAndUnreadValuesAreNeverReused) {
    IrBuilder b;
    b.op(OpKind::Neg, {in(0)});          // 0: output and operand of 1
    b.op(OpKind::Neg, {nd(0)});          // 1: read by nothing
    b.op(OpKind::Neg, {in(1)});          // 2
    b.p.outputs = {nd(0), nd(2)};
    Tape t = emit_in_index_order(b.p);
    EXPECT_EQ(t.dst, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(t.n_slots, 3u);
}

// Four single-value results read by a kernel block get consecutive run slots
// in block order, and the block is read in place.
TEST(Emit, KernelBlockOfFourResultsGetsRunSlots) {
    IrBuilder b;
    for (std::uint32_t i = 0; i < 4; ++i) b.op(OpKind::Neg, {in(8 + i)});
    b.add(IrNode::gemv(2, 4), {in(0), in(1), in(2), in(3), in(4), in(5), in(6), in(7), nd(3), nd(2), nd(1), nd(0)});
    b.p.outputs = {nd(4, 1)};
    Tape t = emit_in_index_order(b.p);
    EXPECT_EQ(t.dst, (std::vector<std::uint32_t>{3, 2, 1, 0, 4}));
    GemvOp g = t.ops[4].as_gemv();
    EXPECT_EQ(g.a.mode, BlockMode::InputRun);
    EXPECT_EQ(g.a.start, 0u);
    EXPECT_EQ(g.x.mode, BlockMode::WorkRun);
    EXPECT_EQ(g.x.start, 0u);
    EXPECT_EQ(g.addend, AddendMode::NoEpilogue);
    EXPECT_EQ(t.outputs, (std::vector<ValueRef>{ValueRef::slot(5)}));
    EXPECT_TRUE(t.pool.empty());
    EXPECT_EQ(t.gather_len, 8u + 4 + 2);
    EXPECT_EQ(t.n_slots, 6u);
}

// Three such results get no run slots; listed out of slot order they are gathered.
TEST(Emit, KernelBlockOfThreeResultsIsGathered) {
    IrBuilder b;
    for (std::uint32_t i = 0; i < 3; ++i) b.op(OpKind::Neg, {in(6 + i)});
    b.add(IrNode::gemv(2, 3), {in(0), in(1), in(2), in(3), in(4), in(5), nd(2), nd(1), nd(0)});
    b.p.outputs = {nd(3)};
    Tape t = emit_in_index_order(b.p);
    EXPECT_EQ(t.dst, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    GemvOp g = t.ops[3].as_gemv();
    EXPECT_EQ(g.x.mode, BlockMode::PoolList);
    EXPECT_EQ(t.pool, (std::vector<std::uint32_t>{2, 1, 0}));
    EXPECT_EQ(dump_tape(t).substr(dump_tape(t).find("3: ")),
              "3: s3 <- Gemv(2x3 i0..i6, [s2, s1, s0]) -> 2\noutputs [s3]\n");
}

// The run scan steps over an operand that does not qualify (an input, a value
// that already has a slot) and goes on: a run behind it still gets its slots.
TEST(Emit, RunScanStepsOverOperandsThatDoNotQualify) {
    IrBuilder b;
    for (std::uint32_t i = 0; i < 7; ++i) b.op(OpKind::Neg, {in(10 + i)});  // 0..6
    // x: input, two results (a run too short), input, four results.
    b.add(IrNode::gemv(1, 8), {in(0), in(1), in(2), in(3), in(4), in(5), in(6), in(7),
                               in(9), nd(5), nd(6), in(9), nd(0), nd(1), nd(2), nd(3)});
    // A block that starts with a value another kernel already placed.
    b.add(IrNode::solve(2, 1, 1), {nd(0), nd(4), nd(5), nd(6), in(0), in(1)});
    b.p.outputs = {nd(7), nd(8)};
    Tape t = emit_in_index_order(b.p);
    // Nodes 0..3 got run slots 0..3 from the Gemv; 4, 5, 6 (after node 0 in
    // the Solve's A block) form a run of three: no run slots.
    EXPECT_EQ(t.dst[0], 0u);
    EXPECT_EQ(t.dst[3], 3u);
    EXPECT_EQ(t.dst[4], 4u);
    GemvOp g = t.ops[7].as_gemv();
    EXPECT_EQ(g.x.mode, BlockMode::PoolList);
    SolveOp s = t.ops[8].as_solve();
    EXPECT_EQ(s.b.mode, BlockMode::InputRun);
    EXPECT_EQ(t.scratch_len, solve_workspace_len(2, 1));
}

TEST(Emit, EmptyBlocksArePoolLists) {
    IrBuilder b;
    b.add(IrNode::gemv(2, 0), {});
    b.p.outputs = {nd(0)};
    Tape t = emit_in_index_order(b.p);
    GemvOp g = t.ops[0].as_gemv();
    EXPECT_EQ(g.a.mode, BlockMode::PoolList);
    EXPECT_EQ(g.x.mode, BlockMode::PoolList);
    EXPECT_EQ(g.a.start, 0u);
    EXPECT_TRUE(t.pool.empty());
    EXPECT_EQ(t.gather_len, 2u);
}

struct EpilogueCase {
    const char* name;
    std::vector<std::uint32_t> words;
    AddendMode addend;
    std::vector<std::uint32_t> pool;  // after A and x, which are runs here
};

class EmitEpilogue : public ::testing::TestWithParam<EpilogueCase> {};

// Addend operands i6, i7; the addend block is written only when a word reads it.
TEST_P(EmitEpilogue, AddendModeAndWords) {
    const EpilogueCase& c = GetParam();
    IrBuilder b;
    std::uint32_t nan = b.constant(std::bit_cast<double>(kQuietNanBits));
    b.p.nan_node = nan;
    std::uint32_t gv = b.add(IrNode::gemv(2, 2), {in(0), in(1), in(2), in(3), in(4), in(5), in(6), in(7)});
    b.words(gv, c.words);
    b.p.outputs = {nd(gv)};
    Tape t = emit_in_index_order(b.p);
    GemvOp g = t.ops[1].as_gemv();
    EXPECT_EQ(g.addend, c.addend);
    EXPECT_EQ(t.pool, c.pool);
    EXPECT_EQ(g.words_start, 0u);
    if (c.addend == AddendMode::InputRun) {
        EXPECT_EQ(g.addend_start, 6u);
    }
}

const EpilogueCase kEpilogueCases[] = {
    {"AddAndSubtractReadTheAddend", {2, 1}, AddendMode::InputRun, {2, 1}},
    {"NegatedAndPlainOnly", {3, 0}, AddendMode::EpilogueOnly, {3, 0}},
    // Output 0 adds output 1 of the same product: the addend block is not read.
    {"SameProductAddend", {2 + 4 + 8 * 1, 0}, AddendMode::EpilogueOnly, {14, 0}},
};

INSTANTIATE_TEST_SUITE_P(Compile, EmitEpilogue, ::testing::ValuesIn(kEpilogueCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Emit, GemmKeepsItsAModeInWordZero) {
    IrBuilder b;
    std::vector<IrOperand> ops;
    b.op(OpKind::Neg, {in(20)});  // 0
    // A (2 x 2): node 0 then inputs 1..3, gathered; B (2 x 2): inputs 4..7, a run.
    std::uint32_t gm = b.add(IrNode::gemm(2, 2, 2), {nd(0), in(1), in(2), in(3), in(4), in(5), in(6), in(7)});
    b.p.outputs = {nd(gm, 3)};
    Tape t = emit_in_index_order(b.p);
    EXPECT_EQ(t.ops[1].w[0], static_cast<std::uint32_t>(BlockMode::PoolList));
    EXPECT_EQ(t.ops[1].kind(), OpKind::Gemm);
    GemmOp g = t.ops[1].as_gemm();
    EXPECT_EQ(g.b.mode, BlockMode::InputRun);
    EXPECT_EQ(g.b.start, 4u);
    EXPECT_EQ(t.dst[1], 1u);
    EXPECT_EQ(t.outputs, (std::vector<ValueRef>{ValueRef::slot(4)}));
    EXPECT_EQ(t.gather_len, 12u);
}

// Prolog: the leading pure run. Values the main part reads become state in
// slots 0.., except the fuse phase's NaN placeholder.
TEST(Emit, PrologStateAndThePlaceholder) {
    for (bool placeholder : {false, true}) {
        IrBuilder b;
        std::uint32_t nan = b.constant(std::bit_cast<double>(kQuietNanBits));  // 0
        b.op(OpKind::Neg, {in(0)}, true);                                        // 1: pure, dies in the prolog
        b.op(OpKind::Neg, {nd(1)}, true);                                        // 2: pure, read by main
        b.op(OpKind::Add, {nd(2), in(1)});                                       // 3
        b.op(OpKind::Mul, {nd(3), nd(nan)});                                     // 4
        if (placeholder) b.p.nan_node = nan;
        b.p.outputs = {nd(4)};
        std::vector<std::uint32_t> order{1, 2, 0, 3, 4};
        Tape t = emit_tape(b.p, order, true);
        EXPECT_EQ(t.prolog_len, 3u);
        if (placeholder) {
            EXPECT_EQ(t.state_len, 1u);
            EXPECT_EQ(dump_tape(t),
                      "    0: s1 <- Neg(i0)\n    1: s0 <- Neg(s1)\n    2: s1 <- Const(NaN)\n---- main ----\n"
                      "    3: s2 <- Add(s0, i1)\n    4: s2 <- Mul(s2, s1)\noutputs [s2]\n");
        } else {
            EXPECT_EQ(t.state_len, 2u);
            EXPECT_EQ(dump_tape(t),
                      "    0: s2 <- Neg(i0)\n    1: s0 <- Neg(s2)\n    2: s1 <- Const(NaN)\n---- main ----\n"
                      "    3: s2 <- Add(s0, i1)\n    4: s2 <- Mul(s2, s1)\noutputs [s2]\n");
        }
    }
}

TEST(Emit, WithoutPrologNothingIsState) {
    IrBuilder b;
    b.op(OpKind::Neg, {in(0)}, true);
    b.p.outputs = {nd(0)};
    Tape t = emit_in_index_order(b.p, false);
    EXPECT_EQ(t.prolog_len, 0u);
    EXPECT_EQ(t.state_len, 0u);
    Tape with = emit_in_index_order(b.p, true);
    EXPECT_EQ(with.prolog_len, 1u);
    EXPECT_EQ(with.state_len, 1u);
}

struct FatalCase {
    const char* name;
    std::function<void(IrBuilder&, std::vector<std::uint32_t>&)> build;
    std::string message;
};

class EmitFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(EmitFatal, Message) {
    IrBuilder b;
    std::vector<std::uint32_t> order;
    GetParam().build(b, order);
    if (order.empty()) order = identity_order(b.p);
    std::string text = panic_text([&] { emit_tape(b.p, order, false); });
    EXPECT_EQ(text.substr(0, GetParam().message.size()), GetParam().message);
}

const FatalCase kFatalCases[] = {
    {"GemvShortOfItsBlocks", [](IrBuilder& b, auto&) { b.add(IrNode::gemv(2, 2), {in(0), in(1), in(2), in(3), in(4)}); },
     "mid > len"},
    {"SolveShortOfItsMatrix", [](IrBuilder& b, auto&) { b.add(IrNode::solve(2, 1, 1), {in(0), in(1), in(2)}); },
     "mid > len"},
    {"CallWithoutInstances",
     [](IrBuilder& b, auto&) {
         IrNode call = IrNode::scalar(OpKind::Call);
         call.width = 0;
         b.add(call, {});
     },
     "attempt to divide by zero"},
    {"ScalarShortOfOperands", [](IrBuilder& b, auto&) { b.op(OpKind::Add, {in(0)}); }, "index out of bounds"},
    {"OperandAfterItsReader",
     [](IrBuilder& b, auto& order) {
         b.op(OpKind::Neg, {nd(1)});
         b.op(OpKind::Neg, {in(0)});
         order = {0, 1};
     },
     "an operand precedes its consumer"},
    {"NodeTwiceInTheOrder",
     [](IrBuilder& b, auto& order) {
         b.op(OpKind::Neg, {in(0)});
         b.op(OpKind::Neg, {in(0)});
         order = {0, 0};
     },
     "assertion failed"},
};

INSTANTIATE_TEST_SUITE_P(Compile, EmitFatal, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto
