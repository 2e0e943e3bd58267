#include <gtest/gtest.h>

#include <cmath>

#include "tape/tape.h"

namespace kelto {
namespace {

TEST(TapeRecord, ScalarOpsRoundTrip) {
    TapeOp c = TapeOp::constant(-2.5e-300);
    EXPECT_EQ(c.kind(), OpKind::Const);
    EXPECT_EQ(c.w[0], 3u);
    EXPECT_EQ(c.const_value(), -2.5e-300);
    EXPECT_TRUE(std::isnan(TapeOp::constant(NAN).const_value()));

    TapeOp p = TapeOp::powi(ValueRef::input(7), -3);
    EXPECT_EQ(p.kind(), OpKind::Powi);
    EXPECT_TRUE(p.ref(1).is_input());
    EXPECT_EQ(p.ref(1).index(), 7u);
    EXPECT_EQ(p.powi_exponent(), -3);

    EXPECT_EQ(TapeOp::unary(UnaryKind::RandUniform, ValueRef::slot(1)).unary_kind(), UnaryKind::RandUniform);
    EXPECT_EQ(TapeOp::cmp(CmpKind::Ne, ValueRef::slot(1), ValueRef::slot(2)).cmp_kind(), CmpKind::Ne);
    TapeOp r = TapeOp::reduce(ReduceKind::Max, 10, 4);
    EXPECT_EQ(r.w[0], 14u);
    EXPECT_EQ(r.reduce_kind(), ReduceKind::Max);
    EXPECT_EQ(r.list_start(), 10u);
    EXPECT_EQ(r.list_count(), 4u);
    EXPECT_EQ(TapeOp::solve({}).w[0], 20u);
}

TEST(TapeRecord, GemmStoresItsAModeInWordZero) {
    for (BlockMode m : {BlockMode::InputRun, BlockMode::PoolList, BlockMode::WorkRun}) {
        GemmOp g{{m, 5}, {BlockMode::WorkRun, 9}, AddendMode::EpilogueOnly, 0, 40, 2, 3, 4};
        TapeOp op = TapeOp::gemm(g);
        EXPECT_EQ(op.w[0], static_cast<std::uint32_t>(m));
        EXPECT_EQ(op.kind(), OpKind::Gemm);
        GemmOp back = op.as_gemm();
        EXPECT_EQ(back.a.mode, m);
        EXPECT_EQ(back.addend, AddendMode::EpilogueOnly);
        EXPECT_EQ(op.w[4], 0xFFFFFFFFu);
        EXPECT_EQ(back.m * back.k * back.n, 24u);
    }
}

TEST(TapeRecord, CallWordsRoundTrip) {
    CallOp c{2, 100, 3, 4, 4, kNone, 2, kNone, 8};
    TapeOp op = TapeOp::call(c);
    EXPECT_EQ(op.w[0], 16u);
    CallOp back = op.as_call();
    EXPECT_EQ(back.state_slot, kNone);
    EXPECT_EQ(back.gather_offset, 8u);
    EXPECT_EQ(back.instances * back.outputs_per_instance, 6u);
    GemvOp gv{{BlockMode::PoolList, 1}, {BlockMode::InputRun, 0}, AddendMode::NoEpilogue, 0, 0, 3, 2};
    EXPECT_EQ(TapeOp::gemv(gv).w[5], static_cast<std::uint32_t>(-2));
    EXPECT_EQ(TapeOp::gemv(gv).as_gemv().addend, AddendMode::NoEpilogue);
}

TEST(TapeRecord, ConstantSitsInWordsTwoAndThree) {
    TapeOp c = TapeOp::constant(1.0);
    EXPECT_EQ(c.w[1], 0u);
    EXPECT_EQ(c.w[2], 0u);
    EXPECT_EQ(c.w[3], 0x3FF00000u);
}

TEST(TapeRecord, WordsPastTheByteRangeAliasNoKindOrMode) {
    TapeOp op = TapeOp::constant(1.0);
    op.w[0] = 259;  // 259 & 0xFF would read as Const
    EXPECT_EQ(static_cast<unsigned>(op.kind()), 255u);
    SolveOp s{{BlockMode::WorkRun, 0}, {BlockMode::WorkRun, 0}, 2, 1, 1};
    TapeOp so = TapeOp::solve(s);
    so.w[1] = 256;  // 256 & 0xFF would read as InputRun
    EXPECT_EQ(static_cast<unsigned>(so.as_solve().a.mode), 255u);
}

}  // namespace
}  // namespace kelto
