// The interpreter's scalar ops, operand reading and buffer contract, against
// plain C++ written here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "semantics/semantics.h"
#include "tape/eval.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using namespace kelto::testing;

// Positive infinity: the expected value where powi overflows, and the result an empty Min
// reduction yields.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A one-op tape: op writes slot 0, which is the only output.
double eval_one(TapeOp op, const std::vector<double>& inputs) {
    // The op reads only inputs, so slot 0 is the single work slot. run evaluates the tape on the
    // given inputs and returns its outputs, of which there is exactly one here.
    TapeBuilder b;
    b.op(op, 0).out(S(0));
    return run(b.t, inputs)[0];
}

// One parameterised case. name becomes the gtest test name through the lambda at the end of the
// instantiation, so each name must be a unique identifier.
struct ScalarCase {
    const char* name;
    TapeOp op;
    std::vector<double> inputs;
    double expected;
};

class ScalarOps : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarOps, MatchPlainArithmetic) {
    const ScalarCase& c = GetParam();
    EXPECT_SAME_DOUBLE(eval_one(c.op, c.inputs), c.expected);
}

// 1 + 2^-30 and 1 - 2^-30: their product is 1 - 2^-60, which rounds to 1, so a
// two-rounding multiply-add of -1 gives 0 where a fused one would give -2^-60.
const double kUp = 1.0 + std::ldexp(1.0, -30);
// Both values are exact doubles. Their exact product, 1 - 2^-60, lies closer to 1 than to 1 -
// 2^-53, the next double below 1, so a rounded multiply returns exactly 1.
const double kDown = 1.0 - std::ldexp(1.0, -30);

// Expectations traced: powi with exponent 0 gives 1 even for NaN and -inf. 0.5 to the power -2^31
// is 2^(2^31), which overflows to +inf, and -1 to an even or odd power gives 1 or -1. Comparisons
// yield 1.0 or 0.0, and NaN makes them false except under Ne. Select takes its second operand for
// any condition other than +0.0 or -0.0, NaN included. A missing condition input reads as NaN and
// so picks 10.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, ScalarOps,
    ::testing::Values(
        ScalarCase{"const", TapeOp::constant(-2.5e-300), {}, -2.5e-300},
        ScalarCase{"add", TapeOp::binary_ref(OpKind::Add, I(0), I(1)), {1.5, 2.25}, 3.75},
        ScalarCase{"add_neg_zeros", TapeOp::binary_ref(OpKind::Add, I(0), I(1)), {-0.0, -0.0}, -0.0},
        ScalarCase{"mul", TapeOp::binary_ref(OpKind::Mul, I(0), I(1)), {-3.0, 0.5}, -1.5},
        ScalarCase{"sub", TapeOp::binary_ref(OpKind::Sub, I(0), I(1)), {1.0, 4.0}, -3.0},
        ScalarCase{"mul_add_two_roundings", TapeOp::mul_add(I(0), I(1), I(2)), {kUp, kDown, -1.0}, 0.0},
        ScalarCase{"neg", TapeOp::neg(I(0)), {2.0}, -2.0},
        ScalarCase{"neg_zero", TapeOp::neg(I(0)), {0.0}, -0.0},
        ScalarCase{"powi_zero_of_nan", TapeOp::powi(I(0), 0), {kQNan}, 1.0},
        ScalarCase{"powi_zero_of_inf", TapeOp::powi(I(0), 0), {-kInf}, 1.0},
        ScalarCase{"powi_negative", TapeOp::powi(I(0), -2), {2.0}, 0.25},
        ScalarCase{"powi_odd_negative_base", TapeOp::powi(I(0), 3), {-2.0}, -8.0},
        ScalarCase{"powi_five", TapeOp::powi(I(0), 5), {3.0}, 243.0},
        ScalarCase{"powi_minus_three", TapeOp::powi(I(0), -3), {2.0}, 0.125},
        ScalarCase{"powi_nan", TapeOp::powi(I(0), 3), {kQNan}, kQNan},
        ScalarCase{"powi_least_i32_of_half", TapeOp::powi(I(0), std::numeric_limits<std::int32_t>::min()), {0.5}, kInf},
        ScalarCase{"powi_least_i32_of_minus_one", TapeOp::powi(I(0), std::numeric_limits<std::int32_t>::min()), {-1.0}, 1.0},
        ScalarCase{"powi_largest_i32_of_minus_one", TapeOp::powi(I(0), std::numeric_limits<std::int32_t>::max()), {-1.0}, -1.0},
        ScalarCase{"gt", TapeOp::cmp(CmpKind::Gt, I(0), I(1)), {2.0, 1.0}, 1.0},
        ScalarCase{"gt_equal", TapeOp::cmp(CmpKind::Gt, I(0), I(1)), {1.0, 1.0}, 0.0},
        ScalarCase{"ge_equal", TapeOp::cmp(CmpKind::Ge, I(0), I(1)), {1.0, 1.0}, 1.0},
        ScalarCase{"lt", TapeOp::cmp(CmpKind::Lt, I(0), I(1)), {-1.0, 1.0}, 1.0},
        ScalarCase{"le", TapeOp::cmp(CmpKind::Le, I(0), I(1)), {2.0, 1.0}, 0.0},
        ScalarCase{"eq_signed_zeros", TapeOp::cmp(CmpKind::Eq, I(0), I(1)), {0.0, -0.0}, 1.0},
        ScalarCase{"eq_nan", TapeOp::cmp(CmpKind::Eq, I(0), I(1)), {kQNan, kQNan}, 0.0},
        ScalarCase{"ne_nan", TapeOp::cmp(CmpKind::Ne, I(0), I(1)), {kQNan, 1.0}, 1.0},
        ScalarCase{"ge_nan", TapeOp::cmp(CmpKind::Ge, I(0), I(1)), {1.0, kQNan}, 0.0},
        ScalarCase{"select_true", TapeOp::select(I(0), I(1), I(2)), {0.5, 10.0, 20.0}, 10.0},
        ScalarCase{"select_zero", TapeOp::select(I(0), I(1), I(2)), {0.0, 10.0, 20.0}, 20.0},
        ScalarCase{"select_negative_zero", TapeOp::select(I(0), I(1), I(2)), {-0.0, 10.0, 20.0}, 20.0},
        ScalarCase{"select_nan", TapeOp::select(I(0), I(1), I(2)), {kQNan, 10.0, 20.0}, 10.0},
        ScalarCase{"select_missing_condition", TapeOp::select(I(3), I(1), I(2)), {0.0, 10.0, 20.0}, 10.0},
        ScalarCase{"missing_input_is_nan", TapeOp::binary_ref(OpKind::Add, I(0), I(5)), {1.0, 2.0, 3.0}, kQNan}),
    [](const ::testing::TestParamInfo<ScalarCase>& info) { return std::string(info.param.name); });

// x^(2^31) stays finite: 1e-10 times 2^31 is about 0.215, so p is roughly e^0.215, about 1.24. The
// expected bits are those of 31 squarings followed by one reciprocal, so the test passes only if
// the least int32 exponent is evaluated in that order.
TEST(Interpreter, PowiLeastExponentSquaresThirtyOneTimes) {
    // x^(2^31) by repeated squaring, then its reciprocal.
    const double x = 1.0000000001;
    double p = x;
    for (int i = 0; i < 31; ++i) p = p * p;
    EXPECT_SAME_DOUBLE(eval_one(TapeOp::powi(I(0), std::numeric_limits<std::int32_t>::min()), {x}), 1.0 / p);
}

TEST(Interpreter, NegFlipsTheSignBitOfNan) {
    double r = eval_one(TapeOp::neg(I(0)), {kQNan});
    // The expected word is the quiet NaN pattern with its sign bit set. It is checked on bits
    // because a NaN never compares equal.
    EXPECT_EQ(bits(r), 0xFFF8000000000000ull);
}

TEST(Interpreter, SelectReadsOnlyTheChosenOperand) {
    // Slot 9 lies past n_slots; reading it would be a fatal index error.
    TapeBuilder b;
    b.op(TapeOp::select(I(0), I(1), S(9)), 0).out(S(0));
    // With condition 1.0 the result is I(1) = 42 and nothing fails, so the unchosen S(9) was not
    // read. With 0.0 the chosen S(9) is read and fails against the one-slot work buffer.
    EXPECT_EQ(run(b.t, {1.0, 42.0})[0], 42.0);
    EXPECT_EQ(panic_text([&] { run(b.t, {0.0, 42.0}); }), "index out of bounds: the len is 1 but the index is 9");
}

// Walks every UnaryKind and BinaryKind code from 0 up to its count, so it assumes the codes are
// contiguous from 0. It compares the interpreter with unary_eval and binary_eval across signed
// zeros, infinity and NaN.
TEST(Interpreter, UnaryAndBinaryUseTheSharedSemantics) {
    const double xs[] = {-2.5, -0.0, 0.0, 0.3, 1.0, 7.25, 81.0, kInf, kQNan};
    for (unsigned code = 0; code < kUnaryKindCount; ++code) {
        auto kind = static_cast<UnaryKind>(code);
        for (double x : xs) {
            // std::to_string prints six fixed decimals, so the trace cannot tell apart values
            // closer than that.
            SCOPED_TRACE(std::string(unary_name(kind)) + " of " + std::to_string(x));
            EXPECT_SAME_DOUBLE(eval_one(TapeOp::unary(kind, I(0)), {x}), unary_eval(kind, x));
        }
    }
    for (unsigned code = 0; code < kBinaryKindCount; ++code) {
        auto kind = static_cast<BinaryKind>(code);
        for (double a : xs) {
            // Second operands include a negative value and NaN. There is no trace here, so a
            // failure reports only the two doubles compared.
            for (double b : {-1.5, 2.0, 3.0, kQNan}) {
                EXPECT_SAME_DOUBLE(eval_one(TapeOp::binary(kind, I(0), I(1)), {a, b}), binary_eval(kind, a, b));
            }
        }
    }
}

// Reduce and Dot over lists mixing slots and inputs; values are small integers
// so that any summation order gives the same exact result.
struct ListCase {
    const char* name;
    ReduceKind kind;
    std::vector<double> values;
    double expected;
};

class Reductions : public ::testing::TestWithParam<ListCase> {};

TEST_P(Reductions, MatchPlainLoop) {
    const ListCase& c = GetParam();
    // Even positions come from inputs, odd ones from slots filled by Const ops.
    TapeBuilder b;
    // Worked example: values {1, 2, 3} give the list I(0), S(0), I(1), the inputs {1, 3}, and one
    // Const op writing 2 into slot 0. That leaves slot at 1 for the reduce.
    std::vector<ValueRef> list;
    std::vector<double> inputs;
    std::uint32_t slot = 0;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
        if (i % 2 == 0) {
            list.push_back(I(static_cast<std::uint32_t>(inputs.size())));
            inputs.push_back(c.values[i]);
        } else {
            b.op(TapeOp::constant(c.values[i]), slot);
            list.push_back(S(slot++));
        }
    }
    // The list is appended to the pool as raw ref words, and the reduce op names it by its first
    // pool index and its length.
    std::uint32_t start = static_cast<std::uint32_t>(b.t.pool.size());
    for (ValueRef r : list) b.t.pool.push_back(r.raw);
    // The reduce writes the slot after the last Const slot and is the tape's only output, so
    // run()[0] is its result.
    b.op(TapeOp::reduce(c.kind, start, static_cast<std::uint32_t>(list.size())), slot).out(S(slot));
    // The gather area must hold the whole list. The "gathered list" case below shows that a
    // three-ref list with a gather length of two stops with a range error.
    b.gather(list.size());
    EXPECT_SAME_DOUBLE(run(b.t, inputs)[0], c.expected);
}

// Empty reductions give 0, 1, +inf and -inf. Sum of a lone -0.0 gives +0.0, as a sum starting from
// +0.0 would, since +0.0 + -0.0 is +0.0. Min and Max pass over NaN values and yield NaN only when
// every value is NaN.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, Reductions,
    ::testing::Values(ListCase{"empty_sum", ReduceKind::Sum, {}, 0.0},
                      ListCase{"empty_product", ReduceKind::Product, {}, 1.0},
                      ListCase{"empty_min", ReduceKind::Min, {}, kInf},
                      ListCase{"empty_max", ReduceKind::Max, {}, -kInf},
                      ListCase{"sum_of_seven", ReduceKind::Sum, {1, 2, 3, 4, 5, 6, 7}, 28.0},
                      ListCase{"sum_of_negative_zero", ReduceKind::Sum, {-0.0}, 0.0},
                      ListCase{"product_of_six", ReduceKind::Product, {1, -2, 3, 4, 0.5, 2}, -24.0},
                      ListCase{"min_skips_nan", ReduceKind::Min, {kQNan, 3, 1}, 1.0},
                      ListCase{"min_of_nine", ReduceKind::Min, {5, 4, 9, 7, -3, 8, 2, 6, 1}, -3.0},
                      ListCase{"max_of_nans", ReduceKind::Max, {kQNan, kQNan}, kQNan},
                      ListCase{"max_of_six", ReduceKind::Max, {5, kQNan, 9, 7, -3, 8}, 9.0}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// A Dot op over its list of n pairs: a from inputs 0 .. n-1, b from slots
// written by Const ops.
Tape dot_tape(const std::vector<double>& b_values) {
    // Slots 0 .. n-1 hold b, so the Dot writes slot n, the first free one. Example for n = 2: the
    // pool gains I(0), I(1), S(0), S(1), with all a refs before all b refs, and the Dot names them
    // by start and n.
    const auto n = static_cast<std::uint32_t>(b_values.size());
    TapeBuilder tb;
    for (std::uint32_t i = 0; i < n; ++i) tb.op(TapeOp::constant(b_values[i]), i);
    std::uint32_t start = static_cast<std::uint32_t>(tb.t.pool.size());
    for (std::uint32_t i = 0; i < n; ++i) tb.t.pool.push_back(I(i).raw);
    for (std::uint32_t i = 0; i < n; ++i) tb.t.pool.push_back(S(i).raw);
    // gather(2 * n) gives room for both halves of the list.
    tb.op(TapeOp::dot(start, n), n).out(S(n)).gather(2 * n);
    return tb.t;
}

// A left-to-right sum from +0.0. It can match the interpreter's lane order here only because these
// tests' terms sum exactly.
double plain_dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

TEST(Interpreter, DotMatchesPlainLoop) {
    // Sizes cover an empty dot, fewer than four pairs, exactly four, and full chunks of four with
    // a tail. Each a is an integer from -3 to 13 and each b a multiple of 0.5 from 1 to 3, so
    // every product and partial sum is exact.
    for (std::uint32_t n : {0u, 1u, 3u, 4u, 9u, 17u}) {
        std::vector<double> a, b;
        for (std::uint32_t i = 0; i < n; ++i) {
            a.push_back(static_cast<double>(i) - 3.0);
            b.push_back(0.5 * static_cast<double>(i % 5) + 1.0);
        }
        SCOPED_TRACE(n);
        EXPECT_SAME_DOUBLE(run(dot_tape(b), a)[0], plain_dot(a, b));
    }
}

TEST(Interpreter, DotFollowsTheLaneOrder) {
    // Terms of many magnitudes, so that any other summation order shows in the
    // bits: four partial sums over chunks of four, (S0 + S1) + (S2 + S3), then
    // the tail in index order.
    for (std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
        std::vector<double> a(n), b(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            // Exponents (i*11)%41-20 span -20..20 and (i*7)%23-11 span -11..11, and every third b
            // is negated. Products therefore differ by many binary orders, and rounding depends on
            // the order of additions.
            a[i] = std::ldexp(1.0 + 0.37 * i, static_cast<int>((i * 11) % 41) - 20);
            b[i] = std::ldexp(1.0 - 0.013 * i, static_cast<int>((i * 7) % 23) - 11) * (i % 3 == 1 ? -1.0 : 1.0);
        }
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        // Lane j accumulates term i + j of each full chunk of four. For n below four no chunk runs
        // and every lane stays 0.0.
        for (std::uint32_t i = 0; i + 4 <= n; i += 4) {
            for (std::uint32_t j = 0; j < 4; ++j) s[j] = s[j] + a[i + j] * b[i + j];
        }
        double want = (s[0] + s[1]) + (s[2] + s[3]);
        // The tail starts after the last full chunk. n = 9 gives chunks at 0 and 4 and a tail of
        // index 8 alone, while n = 16 has no tail.
        for (std::uint32_t i = n / 4 * 4; i < n; ++i) want = want + a[i] * b[i];
        SCOPED_TRACE(n);
        EXPECT_SAME_DOUBLE(run(dot_tape(b), a)[0], want);
    }
    // A left-to-right sum would give 1.0.
    EXPECT_SAME_DOUBLE(run(dot_tape({1, 1, 1, 1}), {1e16, 1, -1e16, 1})[0], 0.0);
}

TEST(Interpreter, DotOfNegativeZeroProductIsPositiveZero) {
    // ((0 + 0) + (0 + 0)) + (-0.0) is +0.0 in either lane form.
    TapeBuilder b;
    // refs returns the pool index of the first appended ref. With n = 1, the a half is I(0) and
    // the b half is I(1).
    std::uint32_t start = b.refs({I(0), I(1)});
    b.op(TapeOp::dot(start, 1), 0).out(S(0)).gather(2);
    EXPECT_SAME_DOUBLE(run(b.t, {-1.0, 0.0})[0], 0.0);
}

TEST(Interpreter, ChainedOpsReadEarlierSlots) {
    // y = (x0 + x1) * x0 - |x1|, with a repeated input and an output read twice.
    TapeBuilder b;
    // Trace with x0 = 3, x1 = -2: slot 0 = 1, slot 1 = 3, slot 2 = 2, then slot 0 = 3 - 2 = 1. The
    // last op overwrites slot 0 after op 1 has read it, so ops must run in tape order.
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), 0)
        .op(TapeOp::binary_ref(OpKind::Mul, S(0), I(0)), 1)
        .op(TapeOp::unary(UnaryKind::Abs, I(1)), 2)
        .op(TapeOp::binary_ref(OpKind::Sub, S(1), S(2)), 0)
        .out(S(0))
        .out(I(1))
        .out(S(0));
    std::vector<double> out = run(b.t, {3.0, -2.0});
    // I(1) as an output passes the input through unchanged, and both reads of S(0) see its final
    // value.
    EXPECT_EQ(out, (std::vector<double>{1.0, -2.0, 1.0}));
}

TEST(Interpreter, OutputsReadingMissingInputsAreNan) {
    // No ops at all: the only output is input 5, given three inputs.
    TapeBuilder b;
    b.out(I(5)).out(I(2));
    std::vector<double> out = run(b.t, {1.0, 2.0, 3.0});
    // A missing input reads as the positive quiet NaN pattern. It is checked on bits because a NaN
    // compares unequal to itself.
    EXPECT_EQ(bits(out[0]), 0x7FF8000000000000ull);
    EXPECT_EQ(out[1], 3.0);
}

TEST(Interpreter, InterpretRunsTheGivenRangeOnly) {
    TapeBuilder b;
    b.op(TapeOp::constant(1.0), 0).op(TapeOp::constant(2.0), 1).op(TapeOp::constant(3.0), 2);
    // The work vector has three entries here: three slots and no gather or scratch space.
    std::vector<double> work(b.t.work_len(), 0.0);
    // interpret runs ops from index 1 up to, but not including, 2, so only the second Const
    // writes. Slots 0 and 2 keep their zeros.
    b.t.interpret({}, work, 1, 2);
    EXPECT_EQ(work, (std::vector<double>{0.0, 2.0, 0.0}));
    // A start past the end runs nothing and raises no error.
    b.t.interpret({}, work, 2, 1);
    EXPECT_EQ(work, (std::vector<double>{0.0, 2.0, 0.0}));
}

TEST(Interpreter, StagesRunOpByOpWithoutAnExecutor) {
    // Stage records around ordinary ops: with no executor installed no stage is
    // taken whole, so every op runs alone, from any starting op.
    TapeBuilder b;
    for (std::uint32_t i = 0; i < 6; ++i) b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), i);
    b.t.stages = {Stage{1000, 1, 3}, Stage{5000, 4, 6}};
    std::vector<double> work(b.t.work_len(), 0.0);
    // From op 2 up to 5, ops 2, 3 and 4 each write 1 + 2 = 3 into their own slot. Slots 0, 1 and 5
    // keep their zeros.
    b.t.interpret(std::vector<double>{1.0, 2.0}, work, 2, 5);
    EXPECT_EQ(work, (std::vector<double>{0, 0, 3, 3, 3, 0}));
    // A full run over new inputs rewrites every slot with 1 + 1 = 2.
    b.t.interpret(std::vector<double>{1.0, 1.0}, work, 0, 6);
    EXPECT_EQ(work, (std::vector<double>{2, 2, 2, 2, 2, 2}));
}

TEST(Interpreter, EvalMainRunsAfterTheProlog) {
    // The prolog (op 0) leaves its state in slot 0; eval_main must not rerun it.
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(0)), 0)
        .op(TapeOp::binary_ref(OpKind::Add, S(0), I(1)), 1)
        .out(S(1));
    // prolog_len = 1 marks op 0 as the prolog, and state_len = 1 keeps slot 0 as state between
    // calls. work[0] = 100 below is the state eval_main reads instead of running op 0.
    b.t.prolog_len = 1;
    b.t.state_len = 1;
    std::vector<double> work(b.t.work_len(), 0.0);
    work[0] = 100.0;
    std::vector<double> out(1);
    eval_main(b.t, std::vector<double>{3.0, 1.0}, work, out);
    // eval_main runs op 1 only: 100 + 1 = 101.
    EXPECT_EQ(out[0], 101.0);
    tape_eval_entry(b.t, std::vector<double>{3.0, 1.0}, work, out);
    // tape_eval_entry runs the prolog too, so slot 0 becomes 3 * 3 = 9 and the output 9 + 1 = 10.
    EXPECT_EQ(out[0], 10.0);
}

TEST(Interpreter, EvalToVecGrowsWorkWithZerosButNeverShrinksIt) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), 0).out(S(0)).out(I(0));
    b.t.gather_len = 2;
    b.t.scratch_len = 3;
    std::vector<double> work;
    std::vector<double> out = {9.0, 9.0, 9.0, 9.0};
    b.t.eval_to_vec(std::vector<double>{1.0, 2.0}, work, out);
    // The empty work vector grows to six entries, one slot plus gather_len 2 plus scratch_len 3.
    // All are zero except slot 0 = 1 + 2. out shrinks from four entries to the tape's two outputs.
    EXPECT_EQ(work, (std::vector<double>{3.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(out, (std::vector<double>{3.0, 1.0}));

    std::vector<double> longer(10, 5.0);
    b.t.eval_to_vec(std::vector<double>{4.0, 4.0}, longer, out);
    EXPECT_EQ(longer.size(), 10u);
    // The second run writes slot 0 = 4 + 4 = 8 and leaves the extra entries, ending in 5.0, as
    // they were.
    EXPECT_EQ(longer[0], 8.0);
    EXPECT_EQ(longer[9], 5.0);
    EXPECT_EQ(out, (std::vector<double>{8.0, 4.0}));
}

TEST(Interpreter, BufferContractFailures) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), 0).out(S(0));
    // By the sum seen in the eval_to_vec test, work_len() is 1 + 1 = 2. short_work below therefore
    // has room for slot 0 yet still fails the length check.
    b.t.gather_len = 1;
    const Tape& t = b.t;
    std::vector<double> in = {1.0, 2.0};

    std::vector<double> work(t.work_len(), -1.0);
    std::vector<double> out(2, 0.0);
    // The tape has one output, so a two-entry out buffer fails. work[0] still holding -1.0
    // afterwards shows the check comes before any op.
    EXPECT_EQ(panic_text([&] { t.eval(in, work, out); }),
              "assertion `left == right` failed: output buffer of the wrong size\n  left: 2\n right: 1");
    EXPECT_EQ(work[0], -1.0) << "no op may run before the checks";

    std::vector<double> short_work(t.work_len() - 1);
    std::vector<double> one(1);
    // eval reports the short work buffer, while eval_main fails with its own message naming
    // eval_prolog. Below, interpret on an empty work span fails with "mid > len".
    EXPECT_EQ(panic_text([&] { t.eval(in, short_work, one); }), "work buffer too short");
    EXPECT_EQ(panic_text([&] { eval_main(t, in, short_work, one); }),
              "eval_main requires a work buffer prepared by eval_prolog");
    EXPECT_EQ(panic_text([&] { t.interpret(in, std::span<double>(), 0, 1); }), "mid > len");
}

TEST(Interpreter, CorruptTapesStopWithIndexErrors) {
    struct Case {
        const char* name;
        Tape tape;
        const char* text;
    };
    // Each tape is broken in one way: a slot read past the single slot, an op destination moved to
    // 4, a reduce list naming two words of an empty pool, a three-ref list with a two-entry gather
    // area, and an output slot past the one written.
    TapeBuilder slot_read;
    slot_read.op(TapeOp::neg(S(3)), 0).out(S(0));
    TapeBuilder dst_past;
    dst_past.op(TapeOp::constant(1.0), 0);
    // dst holds each op's destination slot. Changing it after op() makes the tape write past its
    // single slot.
    dst_past.t.dst[0] = 4;
    TapeBuilder pool_past;
    pool_past.op(TapeOp::reduce(ReduceKind::Sum, 0, 2), 0).gather(2);
    TapeBuilder list_past_work;
    std::uint32_t start = list_past_work.refs({I(0), I(0), I(0)});
    list_past_work.op(TapeOp::reduce(ReduceKind::Sum, start, 3), 0).gather(2);
    TapeBuilder output_past;
    output_past.op(TapeOp::constant(1.0), 0).out(S(1));
    Case cases[] = {
        {"slot read", slot_read.t, "index out of bounds: the len is 1 but the index is 3"},
        {"destination", dst_past.t, "index out of bounds: the len is 1 but the index is 4"},
        {"pool range", pool_past.t, "range end index 2 out of range for slice of length 0"},
        {"gathered list", list_past_work.t, "range end index 3 out of range for slice of length 2"},
        {"output slot", output_past.t, "index out of bounds: the len is 1 but the index is 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No tape here reads an input past I(0), so the single input given leaves each failure to
        // come from the broken part alone.
        EXPECT_EQ(panic_text([&] { run(c.tape, {1.0}); }), c.text);
    }
}

TEST(Interpreter, GatherBlockCopiesShortInputRunsWithNan) {
    const std::vector<double> inputs = {10, 11, 12, 13, 14};
    std::vector<double> slots = {20, 21, 22};
    std::vector<double> area(8, -1.0);
    const std::vector<std::uint32_t> pool = {S(2).raw, I(9).raw, I(1).raw};

    std::size_t cursor = 0;
    // Inputs 1..4 all exist among the five, so the block is read in place from the inputs at
    // offset 1 and the cursor does not move.
    ResolvedBlock full = gather_block(inputs, slots, area, pool, BlockMode::InputRun, 1, 4, cursor);
    EXPECT_EQ(full.source, BlockSourceKind::Inputs);
    EXPECT_EQ(full.offset, 1u);
    EXPECT_EQ(cursor, 0u);

    // Inputs 2..5 run one past the five given, so the run is copied into the area at cursor 0 as
    // 12, 13, 14 and NaN. The cursor then advances by four.
    ResolvedBlock partial = gather_block(inputs, slots, area, pool, BlockMode::InputRun, 2, 4, cursor);
    EXPECT_EQ(partial.source, BlockSourceKind::Gather);
    EXPECT_EQ(partial.offset, 0u);
    EXPECT_EQ(cursor, 4u);

    // Pool refs S(2), I(9) and I(1) resolve to 22, NaN for the missing input, and 11. They are
    // copied at offset 4, and the cursor moves to 7.
    ResolvedBlock listed = gather_block(inputs, slots, area, pool, BlockMode::PoolList, 0, 3, cursor);
    EXPECT_EQ(listed.source, BlockSourceKind::Gather);
    EXPECT_EQ(listed.offset, 4u);
    EXPECT_EQ(cursor, 7u);

    // A work run is read in place from slots 1..2 without copying, so the cursor stays.
    ResolvedBlock run_in_place = gather_block(inputs, slots, area, pool, BlockMode::WorkRun, 1, 2, cursor);
    EXPECT_EQ(run_in_place.source, BlockSourceKind::Slots);
    EXPECT_EQ(run_in_place.offset, 1u);
    EXPECT_EQ(cursor, 7u);

    EXPECT_EQ(area[0], 12.0);
    EXPECT_EQ(area[1], 13.0);
    EXPECT_EQ(area[2], 14.0);
    EXPECT_EQ(bits(area[3]), 0x7FF8000000000000ull);
    EXPECT_EQ(area[4], 22.0);
    EXPECT_TRUE(std::isnan(area[5]));
    EXPECT_EQ(area[6], 11.0);
    // Entry 7 lies past every copy and keeps its -1.0.
    EXPECT_EQ(area[7], -1.0);
}

TEST(TapeQueries, MainInputsCoverEveryOperandFormAfterTheProlog) {
    TapeBuilder b;
    // Prolog: reads input 40, which must not be reported.
    b.op(TapeOp::neg(I(40)), 0);
    b.op(TapeOp::mul_add(I(7), S(0), I(3)), 1);
    b.op(TapeOp::select(S(1), I(7), I(12)), 2);
    std::uint32_t list = b.refs({I(5), S(1), I(30)});
    b.op(TapeOp::reduce(ReduceKind::Max, list, 3), 3);
    std::uint32_t x_list = b.refs({S(0), I(21)});
    GemvOp g;
    g.a = {BlockMode::InputRun, 14};
    g.x = {BlockMode::PoolList, x_list};
    g.addend = AddendMode::WorkRun;
    g.addend_start = 0;
    g.rows = 3;
    g.cols = 2;
    g.words_start = b.words({0, 0, 0});
    // The gemv writes its three rows from slot 4 onward, so the gemm below takes slot 7.
    b.op(TapeOp::gemv(g), 4, 3);
    GemmOp m;
    m.a = {BlockMode::WorkRun, 0};
    m.b = {BlockMode::InputRun, 50};
    m.addend = AddendMode::EpilogueOnly;
    m.addend_start = 99;  // carries no meaning without an addend block
    m.m = 1;
    m.k = 1;
    m.n = 1;
    b.op(TapeOp::gemm(m), 7, 1);
    b.out(S(2)).out(I(60)).out(I(7));
    b.t.prolog_len = 1;
    b.t.state_len = 1;
    // The expected list is sorted, with each index once. mul_add gives 3 and 7, select gives 7 and
    // 12, and the Max list gives 5 and 30. The gemv A run starts at 14 and spans rows * cols = 6
    // inputs, 14..19, and its x list gives 21. The gemm B run gives 50, since k * n = 1, and the
    // outputs give 60 and 7. Slot refs, work runs, the prolog's input 40 and addend_start 99 add
    // nothing.
    EXPECT_EQ(b.t.main_inputs(), (std::vector<std::uint32_t>{3, 5, 7, 12, 14, 15, 16, 17, 18, 19, 21, 30, 50, 60}));
}

TEST(TapeQueries, PoolSliceBlockSourceAndOpWidth) {
    TapeBuilder b;
    b.words({10, 11, 12, 13});
    EXPECT_EQ(std::vector<std::uint32_t>(b.t.pool_slice(1, 2).begin(), b.t.pool_slice(1, 2).end()),
              (std::vector<std::uint32_t>{11, 12}));
    // A slice from 3 of length 2 would end at 5, past the four pool words.
    EXPECT_EQ(panic_text([&] { b.t.pool_slice(3, 2); }), "range end index 5 out of range for slice of length 4");

    // An input run is given by mode and start alone; its length of 100 is not checked against the
    // pool.
    BlockSource inputs = b.t.block_source(BlockMode::InputRun, 7, 100);
    EXPECT_EQ(inputs.mode, BlockMode::InputRun);
    EXPECT_EQ(inputs.start, 7u);
    BlockSource listed = b.t.block_source(BlockMode::PoolList, 2, 2);
    EXPECT_EQ(listed.mode, BlockMode::PoolList);
    EXPECT_EQ(listed.refs.size(), 2u);
    EXPECT_EQ(listed.refs[0], 12u);
    EXPECT_EQ(b.t.block_source(BlockMode::WorkRun, 5, 3).mode, BlockMode::WorkRun);
    // An unknown mode value falls back to a work run.
    EXPECT_EQ(b.t.block_source(static_cast<BlockMode>(9), 5, 3).mode, BlockMode::WorkRun);
    EXPECT_EQ(panic_text([&] { b.t.block_source(BlockMode::PoolList, 3, 2); }),
              "range end index 5 out of range for slice of length 4");

    GemvOp gv;
    gv.rows = 5;
    GemmOp gm;
    gm.a = {BlockMode::InputRun, 0};  // word 0 of 0 decodes as Gemm
    gm.m = 3;
    gm.n = 4;
    SolveOp sv;
    sv.n = 3;
    sv.nrhs = 2;
    sv.batch = 4;
    CallOp call;
    call.instances = 3;
    call.outputs_per_instance = 2;
    b.op(TapeOp::constant(1.0), 0).op(TapeOp::gemv(gv), 0).op(TapeOp::gemm(gm), 0).op(TapeOp::solve(sv), 0);
    b.op(TapeOp::call(call), 0);
    // Widths: Const gives 1, gemv gives its rows (5), and gemm gives m * n = 12. Solve gives n *
    // nrhs * batch = 3 * 2 * 4 = 24, and call gives instances * outputs_per_instance = 6.
    EXPECT_EQ(b.t.op_width(0), 1u);
    EXPECT_EQ(b.t.op_width(1), 5u);
    EXPECT_EQ(b.t.op_width(2), 12u);
    EXPECT_EQ(b.t.op_width(3), 24u);
    EXPECT_EQ(b.t.op_width(4), 6u);
    // Five ops make index 5 one past the end.
    EXPECT_EQ(panic_text([&] { b.t.op_width(5); }), "index out of bounds: the len is 5 but the index is 5");
}

}  // namespace
}  // namespace kelto
