/*
 * Checks how TapeOp packs operations into its words. The factory functions must round-trip through
 * the accessors, and certain fields must land in known words. Word values above the byte range
 * must read as 255 instead of aliasing a real kind or mode. for_each_operand must report each
 * read, and op_result_width each result width. It also covers the mapping between addend modes and
 * block modes, and how run_block detects runs of consecutive inputs or slots.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "tape/tape.h"

namespace kelto {
namespace {

TEST(TapeRecord, ScalarOpsRoundTrip) {
    // A tiny negative constant must come back bit for bit, and a NaN constant only has to stay
    // NaN.
    TapeOp c = TapeOp::constant(-2.5e-300);
    EXPECT_EQ(c.kind(), OpKind::Const);
    EXPECT_EQ(c.w[0], 3u);
    EXPECT_EQ(c.const_value(), -2.5e-300);
    EXPECT_TRUE(std::isnan(TapeOp::constant(NAN).const_value()));

    TapeOp p = TapeOp::powi(ValueRef::input(7), -3);
    EXPECT_EQ(p.kind(), OpKind::Powi);
    EXPECT_TRUE(p.operand(0).is_input());
    EXPECT_EQ(p.operand(0).index(), 7u);
    EXPECT_EQ(p.powi_exponent(), -3);

    EXPECT_EQ(TapeOp::unary(UnaryKind::RandUniform, ValueRef::slot(1)).unary_kind(), UnaryKind::RandUniform);
    EXPECT_EQ(TapeOp::cmp(CmpKind::Ne, ValueRef::slot(1), ValueRef::slot(2)).cmp_kind(), CmpKind::Ne);
    // A Max reduce over 4 list entries starting at entry 10; its word zero reads 14.
    TapeOp r = TapeOp::reduce(ReduceKind::Max, 10, 4);
    EXPECT_EQ(r.w[0], 14u);
    EXPECT_EQ(r.reduce_kind(), ReduceKind::Max);
    EXPECT_EQ(r.list_start(), 10u);
    EXPECT_EQ(r.list_count(), 4u);
    EXPECT_EQ(TapeOp::solve({}).w[0], 20u);
}

TEST(TapeRecord, GemmStoresItsAModeInWordZero) {
    // Word zero takes the A operand's mode, yet kind() must still give Gemm for each of the three
    // modes.
    for (BlockMode m : {BlockMode::InputRun, BlockMode::PoolList, BlockMode::WorkRun}) {
        GemmOp g{{m, 5}, {BlockMode::WorkRun, 9}, AddendMode::EpilogueOnly, 0, 40, 2, 3, 4};
        TapeOp op = TapeOp::gemm(g);
        EXPECT_EQ(op.w[0], static_cast<std::uint32_t>(m));
        EXPECT_EQ(op.kind(), OpKind::Gemm);
        GemmOp back = op.as_gemm();
        EXPECT_EQ(back.a.mode, m);
        EXPECT_EQ(back.addend, AddendMode::EpilogueOnly);
        EXPECT_EQ(op.w[4], 0xFFFFFFFFu);
        // The product checks that the three dimensions 2, 3 and 4 came back, without depending on
        // their field order.
        EXPECT_EQ(back.m * back.k * back.n, 24u);
    }
}

TEST(TapeRecord, CallWordsRoundTrip) {
    CallOp c{2, 100, 3, 4, 4, kNone, 2, kNone, 8};
    TapeOp op = TapeOp::call(c);
    EXPECT_EQ(op.w[0], 16u);
    CallOp back = op.as_call();
    // A kNone field comes back as kNone.
    EXPECT_EQ(back.state_slot, kNone);
    EXPECT_EQ(back.gather_offset, 8u);
    EXPECT_EQ(back.instances * back.outputs_per_instance, 6u);
    GemvOp gv{{BlockMode::PoolList, 1}, {BlockMode::InputRun, 0}, AddendMode::NoEpilogue, 0, 0, 3, 2};
    // Word five of this gemv holds -2 as its 32-bit two's-complement pattern.
    EXPECT_EQ(TapeOp::gemv(gv).w[5], static_cast<std::uint32_t>(-2));
    EXPECT_EQ(TapeOp::gemv(gv).as_gemv().addend, AddendMode::NoEpilogue);
}

TEST(TapeRecord, ConstantSitsInWordsTwoAndThree) {
    TapeOp c = TapeOp::constant(1.0);
    // The IEEE-754 bits of 1.0 are 0x3FF00000 in the high half and zero in the low half, so the
    // low half sits in word two and the high half in word three, while word one stays zero.
    EXPECT_EQ(c.w[1], 0u);
    EXPECT_EQ(c.w[2], 0u);
    EXPECT_EQ(c.w[3], 0x3FF00000u);
}

TEST(TapeRecord, WordsPastTheByteRangeAliasNoKindOrMode) {
    TapeOp op = TapeOp::constant(1.0);
    op.w[0] = 259;  // 259 & 0xFF would read as Const
    // Any word zero above 255 reads as kind 255 instead of its low byte.
    EXPECT_EQ(static_cast<unsigned>(op.kind()), 255u);
    SolveOp s{{BlockMode::WorkRun, 0}, {BlockMode::WorkRun, 0}, 2, 1, 1};
    TapeOp so = TapeOp::solve(s);
    so.w[1] = 256;  // 256 & 0xFF would read as InputRun
    // The same rule holds for a mode held in word one.
    EXPECT_EQ(static_cast<unsigned>(so.as_solve().a.mode), 255u);
}

// Records what for_each_operand reports, one line per call.
struct OperandLog {
    std::vector<std::string> lines;
    // Inputs print as i followed by the index, and slots as s followed by the index, so "s3" is
    // slot 3.
    void ref(ValueRef r) { lines.push_back((r.is_input() ? "i" : "s") + std::to_string(r.index())); }
    void list(std::uint32_t start, std::size_t count) {
        lines.push_back("list " + std::to_string(start) + " x" + std::to_string(count));
    }
    // The mode prints as its number, which in the cases below is 0 for InputRun, 1 for PoolList
    // and 2 for WorkRun, followed by the start and the count.
    void block(BlockMode mode, std::uint32_t start, std::size_t count) {
        lines.push_back("block " + std::to_string(static_cast<unsigned>(mode)) + " " + std::to_string(start) + " x" +
                        std::to_string(count));
    }
};

struct OperandCase {
    const char* name;
    TapeOp op;
    std::vector<std::string> want;
    // The width op_result_width must give, or nullopt when the op has none, as for CallProlog.
    std::optional<std::uint64_t> width;
};

class TapeOperands : public ::testing::TestWithParam<OperandCase> {};

TEST_P(TapeOperands, VisitorReportsEveryReadAndTheWidth) {
    const OperandCase& c = GetParam();
    OperandLog log;
    for_each_operand(c.op, log);
    EXPECT_EQ(log.lines, c.want);
    EXPECT_EQ(op_result_width(c.op), c.width);
}

const ValueRef kS3 = ValueRef::slot(3), kI1 = ValueRef::input(1), kS9 = ValueRef::slot(9);

// Counts come from the op's dimensions. The gemm with 2, 3, 4 reads A as 2*3 = 6, B as 3*4 = 12
// and the PoolList addend as 2*4 = 8, and gives 8 results. The gemv with 3, 2 reads six matrix
// values and two vector values and gives 3. dot(2, 3) reads 6 list entries. An EpilogueOnly addend
// adds no read.
INSTANTIATE_TEST_SUITE_P(
    TapeRecord, TapeOperands,
    ::testing::Values(
        OperandCase{"Const", TapeOp::constant(2.0), {}, 1},
        OperandCase{"Neg", TapeOp::neg(kI1), {"i1"}, 1},
        OperandCase{"Powi", TapeOp::powi(kS3, -2), {"s3"}, 1},
        OperandCase{"Unary", TapeOp::unary(UnaryKind::Sin, kS3), {"s3"}, 1},
        OperandCase{"Sub", TapeOp::binary_ref(OpKind::Sub, kS3, kI1), {"s3", "i1"}, 1},
        OperandCase{"Binary", TapeOp::binary(BinaryKind::Atan2, kI1, kS3), {"i1", "s3"}, 1},
        OperandCase{"Cmp", TapeOp::cmp(CmpKind::Le, kS9, kS3), {"s9", "s3"}, 1},
        OperandCase{"MulAdd", TapeOp::mul_add(kS3, kI1, kS9), {"s3", "i1", "s9"}, 1},
        OperandCase{"Select", TapeOp::select(kS9, kS3, kI1), {"s9", "s3", "i1"}, 1},
        OperandCase{"Reduce", TapeOp::reduce(ReduceKind::Sum, 4, 5), {"list 4 x5"}, 1},
        OperandCase{"Dot", TapeOp::dot(2, 3), {"list 2 x6"}, 1},
        OperandCase{"Call", TapeOp::call(CallOp{0, 7, 3, 2, 2, kNone, 4, kNone, 0}), {"list 7 x6"}, 12},
        OperandCase{"CallProlog", TapeOp::call_prolog(CallPrologOp{0, 5, 2, 3, 0}), {"list 5 x6"}, std::nullopt},
        OperandCase{"GemvPlain",
                    TapeOp::gemv({{BlockMode::PoolList, 1}, {BlockMode::InputRun, 0}, AddendMode::NoEpilogue, 0, 0, 3, 2}),
                    {"block 1 1 x6", "block 0 0 x2"}, 3},
        OperandCase{"GemvEpilogueOnly",
                    TapeOp::gemv({{BlockMode::WorkRun, 4}, {BlockMode::InputRun, 0}, AddendMode::EpilogueOnly, 9, 0, 3, 2}),
                    {"block 2 4 x6", "block 0 0 x2"}, 3},
        OperandCase{"GemmAddend",
                    TapeOp::gemm({{BlockMode::InputRun, 0}, {BlockMode::WorkRun, 8}, AddendMode::PoolList, 11, 0, 2, 3, 4}),
                    {"block 0 0 x6", "block 2 8 x12", "block 1 11 x8"}, 8},
        OperandCase{"Solve", TapeOp::solve({{BlockMode::WorkRun, 0}, {BlockMode::PoolList, 3}, 2, 3, 4}),
                    {"block 2 0 x16", "block 1 3 x24"}, 24}),
    [](const ::testing::TestParamInfo<OperandCase>& info) { return std::string(info.param.name); });

// Kind 99 matches no op, so the visitor panics instead of reporting operands.
TEST(TapeRecord, UnknownKindIsFatal) {
    TapeOp op;
    op.w[0] = 99;
    OperandLog log;
    EXPECT_THROW(for_each_operand(op, log), Panic);
}

TEST(TapeRecord, AddendModesNameBlockModes) {
    // The two epilogue modes name no block, and each BlockMode maps to an addend mode and back to
    // itself.
    EXPECT_EQ(addend_block(AddendMode::NoEpilogue), std::nullopt);
    EXPECT_EQ(addend_block(AddendMode::EpilogueOnly), std::nullopt);
    for (BlockMode m : {BlockMode::InputRun, BlockMode::PoolList, BlockMode::WorkRun}) {
        EXPECT_EQ(addend_block(addend_mode(m)), m);
    }
    // A corrupt word past the byte range must not alias a real mode.
    EXPECT_EQ(addend_block(static_cast<AddendMode>(256)), static_cast<BlockMode>(255));
}

TEST(TapeRecord, RunBlocksAreConsecutiveInputsOrSlots) {
    const std::vector<ValueRef> inputs = {ValueRef::input(4), ValueRef::input(5), ValueRef::input(6)};
    const std::vector<ValueRef> slots = {ValueRef::slot(9), ValueRef::slot(10)};
    const std::vector<ValueRef> gap = {ValueRef::slot(9), ValueRef::slot(11)};
    const std::vector<ValueRef> mixed = {ValueRef::slot(1), ValueRef::input(2)};
    // A run needs every ref to be of one kind, with indices rising by one. A gap, a mix of inputs
    // and slots, or an empty list gives nullopt.
    std::optional<BlockOperand> in_run = run_block(inputs);
    ASSERT_TRUE(in_run.has_value());
    EXPECT_EQ(in_run->mode, BlockMode::InputRun);
    EXPECT_EQ(in_run->start, 4u);
    std::optional<BlockOperand> slot_run = run_block(slots);
    ASSERT_TRUE(slot_run.has_value());
    EXPECT_EQ(slot_run->mode, BlockMode::WorkRun);
    EXPECT_EQ(slot_run->start, 9u);
    EXPECT_FALSE(run_block(gap).has_value());
    EXPECT_FALSE(run_block(mixed).has_value());
    EXPECT_FALSE(run_block({}).has_value());
}

}  // namespace
}  // namespace kelto
