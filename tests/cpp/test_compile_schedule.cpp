// The schedule phase on hand-made programs: pure nodes first, the last reader
// of the most values first, the trade with the next candidate, constants just
// before their first reader.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/fatal.h"
#include "compile_ir_builder.h"

namespace kelto {
namespace {

using test::in;
using test::IrBuilder;
using test::nd;

struct ScheduleCase {
    const char* name;
    std::function<void(IrBuilder&)> build;
    std::vector<std::uint32_t> order;
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, Order) {
    IrBuilder b;
    GetParam().build(b);
    EXPECT_EQ(schedule_order(b.p), GetParam().order);
}

const ScheduleCase kScheduleCases[] = {
    {"ChainWithConstantsBeforeTheirReaders",
     [](IrBuilder& b) {
         b.constant(2.0);                           // 0
         b.op(OpKind::Mul, {in(0), nd(0)});         // 1
         b.op(OpKind::Neg, {nd(1)});                // 2
         b.constant(5.0);                           // 3
         b.op(OpKind::Add, {nd(2), nd(3)});         // 4
     },
     {0, 1, 2, 3, 4}},
    // Equal dying counts from the initial walk: the lower index first.
    {"LowerIndexFirst",
     [](IrBuilder& b) {
         b.op(OpKind::Neg, {in(1)});
         b.op(OpKind::Neg, {in(0)});
     },
     {0, 1}},
    // Node 3 ends two values and goes before node 2, which ends none.
    {"MostDyingValuesFirst",
     [](IrBuilder& b) {
         b.op(OpKind::Neg, {in(0)});           // 0
         b.op(OpKind::Neg, {in(1)});           // 1
         b.op(OpKind::Neg, {in(2)});           // 2
         b.op(OpKind::Add, {nd(0), nd(1)});    // 3
         b.op(OpKind::Neg, {nd(2)});           // 4
         b.op(OpKind::Add, {nd(3), nd(4)});    // 5
     },
     {0, 1, 3, 2, 4, 5}},
    // Node 2 reads node 0, placed just before; node 1 under it does not: they trade.
    {"TradesWithTheNextCandidate",
     [](IrBuilder& b) {
         b.op(OpKind::Neg, {in(0)});           // 0
         b.op(OpKind::Neg, {in(1)});           // 1
         b.op(OpKind::Neg, {nd(0)});           // 2
         b.op(OpKind::Add, {nd(0), nd(1)});    // 3
     },
     {0, 1, 3, 2}},
    // Both candidates read the last node: the popped one stays.
    {"NoTradeWhenBothRead",
     [](IrBuilder& b) {
         b.op(OpKind::Neg, {in(0)});           // 0
         b.op(OpKind::Neg, {in(1)});           // 1
         b.op(OpKind::Neg, {nd(0)});           // 2
         b.op(OpKind::Neg, {nd(0)});           // 3
     },
     {0, 3, 2, 1}},
    {"PureBeforeOther",
     [](IrBuilder& b) {
         b.op(OpKind::Neg, {in(0)});
         b.op(OpKind::Neg, {in(1)}, true);
         b.op(OpKind::Add, {nd(0), in(2)});
     },
     {1, 0, 2}},
    {"UnreadConstantLast",
     [](IrBuilder& b) {
         b.constant(1.0);
         b.op(OpKind::Neg, {in(0)});
     },
     {1, 0}},
    // A repeated operand counts once for pending and dying counts.
    {"RepeatedOperandCountsOnce",
     [](IrBuilder& b) {
         b.op(OpKind::Neg, {in(0)});           // 0
         b.op(OpKind::Add, {nd(0), nd(0)});    // 1: ends node 0
         b.op(OpKind::Neg, {in(1)});           // 2
     },
     {0, 1, 2}},
    // Node indices need not be an evaluation order.
    {"ReadsALaterIndex",
     [](IrBuilder& b) {
         b.op(OpKind::Neg, {nd(1)});
         b.op(OpKind::Neg, {in(0)});
     },
     {1, 0}},
};

INSTANTIATE_TEST_SUITE_P(Compile, Schedule, ::testing::ValuesIn(kScheduleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Schedule, OperandPastTheProgramIsFatal) {
    IrBuilder b;
    b.op(OpKind::Neg, {nd(7)});
    EXPECT_THROW(schedule_order(b.p), Panic);
}

}  // namespace
}  // namespace kelto
