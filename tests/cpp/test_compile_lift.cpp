// Lifting a tape back into compile IR, and compacting a rewritten program.
//
// The strongest witness is the round trip: a tape lifted, scheduled and
// emitted again must compute what the original computes, bit for bit, over
// the random graphs of the compiler's oracle test.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compile/compile.h"
#include "compile/lift.h"
#include "compile/phases.h"
#include "compile_ir_builder.h"
#include "panic_text.h"
#include "random_graph.h"
#include "tape/compiled_body.h"
#include "tape/dump.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using testing::I;
using testing::S;
using testing::TapeBuilder;

// Lifts the tape into IR, orders the nodes with the scheduler and emits them again; the original's
// having a prolog decides whether emission splits one off.
Tape reemit(const Tape& t) {
    IrProgram p = lift_tape(t);
    std::vector<std::uint32_t> order = schedule_order(p);
    Tape back = emit_tape(p, order, t.prolog_len > 0);
    // emit_tape is given no input count, so the original's is copied for the rebuilt tape to be
    // run on the same inputs.
    back.n_inputs = t.n_inputs;
    return back;
}

TEST(CompileLift, LiftedAndReemittedTapesEvaluateAsTheOriginal) {
    std::mt19937 rng(7031);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    int with_prolog = 0, with_placeholder = 0;
    // Rounds where round % 3 is zero compile without pure flags, so a third of the tapes take the
    // path with no prolog.
    for (int round = 0; round < 300; ++round) {
        test::RandomGraph r = test::make_random_graph(rng);
        std::vector<std::uint8_t> pure(r.inputs.size());
        for (auto& p : pure) p = rng() % 2;
        std::optional<std::span<const std::uint8_t>> flags;
        if (round % 3 != 0) flags = std::span<const std::uint8_t>(pure);
        const Tape t = compile_tape(r.g, r.outputs, r.inputs, flags);

        const IrProgram p = lift_tape(t);
        // Each tape op lifts to exactly one node at the same index. When a NaN placeholder is
        // needed it is one extra node, so a gemv at node 0 puts it at node 1.
        ASSERT_EQ(p.nodes.size(), t.ops.size() + (p.nan_node ? 1 : 0));
        for (std::size_t i = 0; i < t.ops.size(); ++i) {
            EXPECT_EQ(p.nodes[i].kind, t.ops[i].kind());
            // A node is pure exactly when its op sat in the prolog, that is, when its index is
            // below prolog_len.
            EXPECT_EQ(p.nodes[i].pure, i < t.prolog_len);
        }
        with_prolog += t.prolog_len > 0 ? 1 : 0;
        with_placeholder += p.nan_node ? 1 : 0;

        const Tape back = reemit(t);
        // Three random points per round check that the rebuilt tape agrees with the original away
        // from any one input.
        for (int point = 0; point < 3; ++point) {
            std::vector<double> x(r.inputs.size());
            for (double& v : x) v = val(rng);
            const std::vector<double> want = testing::run(t, x), got = testing::run(back, x);
            ASSERT_EQ(got.size(), want.size());
            // The trace carries both dumps, so a mismatch shows the original tape beside its
            // re-emitted form.
            SCOPED_TRACE(::testing::Message() << "round " << round << "\n" << dump_tape(t) << "\n" << dump_tape(back));
            for (std::size_t o = 0; o < want.size(); ++o) EXPECT_SAME_DOUBLE(got[o], want[o]);
        }
    }
    // The table of graphs reaches prologs and fused products with placeholders.
    EXPECT_GT(with_prolog, 50);
    // These floors make sure the random graphs really reach prologs and placeholders, so the round
    // trip is tested on them.
    EXPECT_GT(with_placeholder, 5);
}

TEST(CompileLift, ATapeOfInputsLiftsToNoNodes) {
    TapeBuilder b;
    // Outputs that only name inputs need no node; their order, input 1 then input 0, survives the
    // lift.
    b.out(I(1)).out(I(0));
    IrProgram p = lift_tape(b.t);
    EXPECT_TRUE(p.nodes.empty());
    EXPECT_EQ(p.outputs, (std::vector<IrOperand>{IrOperand::input(1), IrOperand::input(0)}));
    // Compacting a program with no nodes leaves it empty.
    compact_ir(p);
    EXPECT_TRUE(p.nodes.empty());
}

TEST(CompileLift, AnOutputSlotWrittenInTurnLiftsToItsLastWriter) {
    TapeBuilder b;
    // Slot 0 is written twice, first by the constant and then by the Neg; the Add reads slot 0
    // after both writes and stores into slot 1.
    b.op(TapeOp::constant(2.0), 0).op(TapeOp::neg(S(0)), 0).op(TapeOp::binary_ref(OpKind::Add, S(0), I(0)), 1);
    b.out(S(0)).out(S(1));
    const IrProgram p = lift_tape(b.t);
    // An output slot resolves to the last op that wrote it before the outputs, so s0 becomes node
    // 1 (the Neg) and not node 0.
    EXPECT_EQ(p.outputs, (std::vector<IrOperand>{IrOperand::node(1), IrOperand::node(2)}));
    // The Neg read the constant that the slot held before the Neg wrote it.
    EXPECT_EQ(p.operands_of(1)[0], IrOperand::node(0));
    // The Add runs after the Neg overwrote slot 0, so it reads node 1.
    EXPECT_EQ(p.operands_of(2)[0], IrOperand::node(1));
}

// A body whose prolog keeps two values.
std::shared_ptr<const FunctionBody> body_with_state(std::uint64_t state_len) {
    // Only the state length is set on the body's tape; the test needs nothing else from it.
    auto t = std::make_shared<Tape>();
    t->state_len = state_len;
    return std::make_shared<const CompiledBody>(std::move(t), std::vector<std::uint8_t>{1, 0}, 1);
}

TEST(CompileLift, ACallWithStateReadsItsPrologCallLast) {
    TapeBuilder b;
    b.t.bodies = {body_with_state(2)};
    CallPrologOp prolog{0, b.refs({I(0), I(2)}), 2, 1, 0};
    CallOp call{0, b.refs({I(1), I(3)}), 2, 2, 1, b.words({1}), 1, 0, 0};
    // The prolog op writes four slots from slot 0 and the call writes two from slot 4; the outputs
    // are the call's two results.
    b.op(TapeOp::call_prolog(prolog), 0, 4).op(TapeOp::call(call), 4, 2).out(S(4)).out(S(5));
    b.t.prolog_len = 1;
    b.t.state_len = 4;
    const IrProgram p = lift_tape(b.t);
    ASSERT_EQ(p.nodes.size(), 2u);
    // The lifted prolog node keeps the width of four that the op wrote.
    EXPECT_EQ(p.nodes[0].width, 4u);
    EXPECT_TRUE(p.nodes[0].pure);
    EXPECT_EQ(p.nodes[0].args_per_instance(), 1u);
    const IrNode& c = p.nodes[1];
    EXPECT_TRUE(c.stateful);
    EXPECT_FALSE(c.pure);
    EXPECT_EQ(c.instances(), 2u);
    EXPECT_EQ(c.args_per_instance(), 2u);
    EXPECT_EQ(at(p.lists, c.list), (std::vector<std::uint32_t>{1}));
    // The call's arguments come first and the prolog node that fills its state comes last.
    const std::vector<IrOperand> want{IrOperand::input(1), IrOperand::input(3), IrOperand::node(0)};
    EXPECT_EQ(std::vector<IrOperand>(p.operands_of(1).begin(), p.operands_of(1).end()), want);
    EXPECT_EQ(p.bodies, b.t.bodies);

    // Without a state slot the call reads its arguments only.
    call.state_slot = kNone;
    call.map_start = kNone;
    call.refs_per_instance = 2;
    // Two instances of two arguments each give four refs, and no prolog value is appended.
    call.args_start = b.refs({I(1), I(0), I(3), I(2)});
    TapeBuilder plain;
    plain.t.bodies = b.t.bodies;
    plain.t.pool = b.t.pool;
    plain.op(TapeOp::call(call), 0, 2).out(S(1));
    const IrProgram q = lift_tape(plain.t);
    EXPECT_FALSE(q.nodes[0].stateful);
    EXPECT_EQ(q.nodes[0].list, kNone);
    // The operand count is four, the arguments alone, with no trailing prolog operand.
    EXPECT_EQ(q.nodes[0].op_count, 4u);
}

TEST(CompileLift, ProductAddendsThatNoWordReadsBecomeThePlaceholder) {
    TapeBuilder b;
    GemvOp g;
    g.a = {BlockMode::InputRun, 0};
    g.x = {BlockMode::InputRun, 4};
    g.rows = 2;
    g.cols = 2;
    // EpilogueOnly gives the product words but no addend block.
    g.addend = AddendMode::EpilogueOnly;
    g.words_start = b.words({epilogue_word(EpilogueOp::Product), epilogue_word(EpilogueOp::Product)});
    b.op(TapeOp::gemv(g), 0, 2).out(S(0)).out(S(1));
    IrProgram p = lift_tape(b.t);
    ASSERT_EQ(p.nodes.size(), 2u);
    ASSERT_EQ(p.nan_node, std::optional<std::uint32_t>(1));
    EXPECT_EQ(p.nodes[1].kind, OpKind::Const);
    EXPECT_TRUE(std::isnan(p.nodes[1].value()));
    std::span<const IrOperand> ops = p.operands_of(0);
    // Eight operands: four from A, two from x, then one addend for each row.
    ASSERT_EQ(ops.size(), 8u);
    EXPECT_EQ(ops[5], IrOperand::input(5));
    // Both Product words read no addend, so both addend operands point at the placeholder, node 1.
    EXPECT_EQ(ops[6], IrOperand::node(1));
    EXPECT_EQ(ops[7], IrOperand::node(1));
    EXPECT_EQ(at(p.lists, p.nodes[0].list).size(), 2u);

    // An addend block that one word reads keeps that element only.
    TapeBuilder c;
    g.addend = AddendMode::InputRun;
    // The addend block is a run of inputs starting at input 6.
    g.addend_start = 6;
    g.words_start = c.words({epilogue_word(EpilogueOp::AddendPlusProduct), epilogue_word(EpilogueOp::NegatedProduct)});
    c.op(TapeOp::gemv(g), 0, 2).out(S(0)).out(S(1));
    const IrProgram q = lift_tape(c.t);
    std::span<const IrOperand> qops = q.operands_of(0);
    ASSERT_EQ(qops.size(), 8u);
    EXPECT_EQ(qops[6], IrOperand::input(6));
    // AddendPlusProduct reads row 0's addend, input 6; NegatedProduct reads none, so row 1 takes
    // the placeholder.
    EXPECT_EQ(qops[7], IrOperand::node(1));

    // Without an epilogue: no addends, no words, no placeholder.
    TapeBuilder d;
    g.addend = AddendMode::NoEpilogue;
    d.op(TapeOp::gemv(g), 0, 2).out(S(0)).out(S(1));
    const IrProgram r = lift_tape(d.t);
    EXPECT_EQ(r.nodes.size(), 1u);
    // Six operands remain, A's four and x's two, with no addends.
    EXPECT_EQ(r.nodes[0].op_count, 6u);
    EXPECT_EQ(r.nodes[0].list, kNone);
    EXPECT_FALSE(r.nan_node);

    // Compacting after the product is gone drops the placeholder.
    p.outputs = {IrOperand::input(0)};
    compact_ir(p);
    EXPECT_TRUE(p.nodes.empty());
    EXPECT_FALSE(p.nan_node);
}

TEST(CompileLift, CompactingDropsWhatOnlyARedirectedNodeUsed) {
    test::IrBuilder b;
    // The builder numbers nodes in the order they are added: sin 0, cos 1, constant 2, Mul 3, Add
    // 4.
    const std::uint32_t s = b.add(IrNode::scalar(OpKind::Unary, static_cast<std::uint8_t>(UnaryKind::Sin)), {test::in(0)});
    const std::uint32_t c = b.add(IrNode::scalar(OpKind::Unary, static_cast<std::uint8_t>(UnaryKind::Cos)), {test::nd(s)});
    const std::uint32_t k = b.constant(3.0);
    const std::uint32_t m = b.op(OpKind::Mul, {test::nd(k), test::in(1)});
    const std::uint32_t a = b.op(OpKind::Add, {test::nd(c), test::nd(m)});
    b.p.outputs = {test::nd(a), test::nd(m)};
    // Every use of the cosine now reads input 2 instead.
    b.p.operands[b.p.nodes[a].op_start] = test::in(2);
    compact_ir(b.p);
    // The survivors keep their relative order and are renumbered from 0, with operands and outputs
    // rewritten to match.
    ASSERT_EQ(b.p.nodes.size(), 3u);
    EXPECT_EQ(b.p.nodes[0].kind, OpKind::Const);
    EXPECT_EQ(b.p.nodes[1].kind, OpKind::Mul);
    EXPECT_EQ(b.p.nodes[2].kind, OpKind::Add);
    EXPECT_EQ(b.p.operands_of(1)[0], test::nd(0));
    EXPECT_EQ(b.p.operands_of(2)[1], test::nd(1));
    EXPECT_EQ(b.p.outputs, (std::vector<IrOperand>{test::nd(2), test::nd(1)}));
}

TEST(CompileLift, ASlotReadBeforeAnyWriteIsFatal) {
    TapeBuilder b;
    b.op(TapeOp::neg(S(1)), 0).out(S(0));
    // With two slots, slot 1 exists in the work array but no op writes it before the Neg reads it.
    b.t.n_slots = 2;
    EXPECT_EQ(panic_text([&] { (void)lift_tape(b.t); }),
              "index out of bounds: the len is 1 but the index is 4294967295");
    TapeBuilder c;
    // This tape reads slot 5 without setting n_slots, and the panic names that index.
    c.op(TapeOp::neg(S(5)), 0).out(S(0));
    EXPECT_EQ(panic_text([&] { (void)lift_tape(c.t); }), "index out of bounds: the len is 1 but the index is 5");
}

}  // namespace
}  // namespace kelto
