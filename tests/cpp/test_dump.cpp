/*
 * Tests dump_tape, which writes one line per tape op, "index: sN <- Op(...)" with the slot taken
 * from dst, then an "outputs [...]" line; slot refs print as "s" and input refs as "i". Ops name
 * variable-length lists as ranges of the tape's pool. dump_tape panics when a range leaves the
 * pool, an op has no dst entry, a body index passes the bodies, or a kind has no name. The
 * optional callback gives a body's state length for CallProlog lines. constant_text is checked
 * against a C library oracle for shortest positional digits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "tape/dump.h"

namespace kelto {
namespace {

ValueRef s(std::uint32_t n) { return ValueRef::slot(n); }
ValueRef in(std::uint32_t n) { return ValueRef::input(n); }

// Pool words are the raw encodings of refs, so the case pools below are built through this.
std::vector<std::uint32_t> refs(std::initializer_list<ValueRef> list) {
    std::vector<std::uint32_t> out;
    for (ValueRef r : list) out.push_back(r.raw);
    return out;
}

// State lengths of bodies 0, 1 and 2 for CallProlog lines.
std::uint64_t test_state_len(std::uint32_t body) { return std::uint64_t{4} + body; }

// Three bodies let call cases use body indexes 0 to 2 without tripping the bodies check. With no
// outputs the last line is "outputs []".
Tape one_op_tape(TapeOp op, std::vector<std::uint32_t> pool) {
    Tape t;
    t.ops = {op};
    t.dst = {0};
    t.pool = std::move(pool);
    t.bodies.resize(3);
    return t;
}

// Tape constants print through constant_text, so 1.0 shows as "1", unlike format_constant's "1.0".
TEST(Dump, SingleConstantTape) {
    Tape t = one_op_tape(TapeOp::constant(1.0), {});
    t.outputs = {s(0)};
    EXPECT_EQ(dump_tape(t), "    0: s0 <- Const(1)\noutputs [s0]\n");
}

// name becomes the gtest parameter name, so each must be unique and a valid identifier.
struct OpCase {
    const char* name;
    TapeOp op;
    std::vector<std::uint32_t> pool;
    std::string text;
};

class DumpOpText : public ::testing::TestWithParam<OpCase> {};

TEST_P(DumpOpText, MatchesExpectedLine) {
    const OpCase& c = GetParam();
    EXPECT_EQ(dump_tape(one_op_tape(c.op, c.pool), test_state_len), "    0: s0 <- " + c.text + "\noutputs []\n");
}

// The matrix is in work slots from 4 and the vector in inputs from 0, 2 rows by 3 columns. Runs
// print as start..start+count: 6 matrix values give s4..s10 and 3 vector values give i0..i3.
GemvOp gemv_2x3(AddendMode addend, std::uint32_t addend_start, std::uint32_t words_start) {
    return GemvOp{{BlockMode::WorkRun, 4}, {BlockMode::InputRun, 0}, addend, addend_start, words_start, 2, 3};
}

// m = 1, k = 2, n = 2: A holds 2 values, B 4, the result 2.
GemmOp gemm_1x2x2(BlockMode a_mode, std::uint32_t a_start, AddendMode addend = AddendMode::NoEpilogue,
                  std::uint32_t addend_start = 0, std::uint32_t words_start = 0) {
    // B starts at work slot 10, so its 4 values print as s10..s14; A's 2 values print as
    // start..start+2.
    return GemmOp{{a_mode, a_start}, {BlockMode::WorkRun, 10}, addend, addend_start, words_start, 1, 2, 2};
}

// Reduce(Product, 1, 3) skips pool word 0 (s99) and reads the next three. Dot(0, 2) reads two
// pairs: pool words 0 to 1 for the left side and 2 to 3 for the right. CallProlog lines show the
// callback's state length: body 0 gives 4 and body 2 gives 6. An unknown block mode prints as
// slots. A batch of 0 prints like a batch of 1 as SolveMany. A batch of 4 3x3 systems with 2
// right-hand sides spans 36 matrix values (i5..i41) and 24 result values (s30..s54).
const OpCase kOpCases[] = {
    {"Add", TapeOp::binary_ref(OpKind::Add, s(3), in(0)), {}, "Add(s3, i0)"},
    {"Mul", TapeOp::binary_ref(OpKind::Mul, in(2147483647), s(0)), {}, "Mul(i2147483647, s0)"},
    {"MulAdd", TapeOp::mul_add(s(1), s(2), in(3)), {}, "MulAdd(s1, s2, i3)"},
    {"Sub", TapeOp::binary_ref(OpKind::Sub, s(9), s(8)), {}, "Sub(s9, s8)"},
    {"Neg", TapeOp::neg(in(4)), {}, "Neg(i4)"},
    {"PowiNegative", TapeOp::powi(s(1), -3), {}, "Powi(s1, -3)"},
    {"PowiMin", TapeOp::powi(s(1), std::numeric_limits<std::int32_t>::min()), {}, "Powi(s1, -2147483648)"},
    {"UnaryFirst", TapeOp::unary(UnaryKind::Exp, s(2)), {}, "Unary(Exp, s2)"},
    {"UnaryLog1p", TapeOp::unary(UnaryKind::Log1p, s(2)), {}, "Unary(Log1p, s2)"},
    {"UnaryTrigamma", TapeOp::unary(UnaryKind::Trigamma, s(2)), {}, "Unary(Trigamma, s2)"},
    {"UnaryLast", TapeOp::unary(UnaryKind::RandUniform, in(0)), {}, "Unary(RandUniform, i0)"},
    {"Binary", TapeOp::binary(BinaryKind::Atan2, s(1), in(1)), {}, "Binary(Atan2, s1, i1)"},
    {"BinaryPowf", TapeOp::binary(BinaryKind::Powf, s(1), s(2)), {}, "Binary(Powf, s1, s2)"},
    {"CmpGe", TapeOp::cmp(CmpKind::Ge, s(1), s(2)), {}, "Cmp(Ge, s1, s2)"},
    {"CmpNe", TapeOp::cmp(CmpKind::Ne, s(1), s(2)), {}, "Cmp(Ne, s1, s2)"},
    {"Select", TapeOp::select(s(5), in(1), s(6)), {}, "Select(s5, i1, s6)"},
    {"ReduceEmpty", TapeOp::reduce(ReduceKind::Max, 0, 0), {}, "Reduce(Max, [])"},
    {"ReduceProduct", TapeOp::reduce(ReduceKind::Product, 1, 3), refs({s(99), s(1), in(2), s(3)}),
     "Reduce(Product, [s1, i2, s3])"},
    {"Dot", TapeOp::dot(0, 2), refs({s(1), s(2), in(0), in(1)}), "Dot([s1, s2], [i0, i1])"},

    // Calls: the argument map, stride and gather offset are not shown.
    {"Call", TapeOp::call({0, 0, 1, 2, 2, kNone, 1, kNone, 0}), refs({s(1), in(2)}), "Call(b0, [s1, i2]) -> 1"},
    {"CallState", TapeOp::call({0, 0, 1, 2, 2, kNone, 1, 7, 0}), refs({s(1), in(2)}),
     "Call(b0, [s1, i2], state @7) -> 1"},
    {"CallMap", TapeOp::call({1, 0, 1, 5, 2, 2, 3, kNone, 16}), {s(1).raw, in(2).raw, 4, 0},
     "Call(b1, [s1, i2]) -> 3"},
    {"CallBatch", TapeOp::call({2, 1, 3, 2, 2, kNone, 2, 10, 0}), refs({s(0), s(1), s(2), s(3), s(4), s(5), s(6)}),
     "CallBatch(b2, 3 x [s1, s2, s3, s4, s5, s6], state @10) -> 3 x 2"},
    {"CallBatchNoState", TapeOp::call({0, 0, 2, 1, 1, kNone, 1, kNone, 0}), refs({in(0), in(1)}),
     "CallBatch(b0, 2 x [i0, i1]) -> 2 x 1"},
    {"CallProlog", TapeOp::call_prolog({0, 0, 1, 2, 0}), refs({in(0), in(1)}), "CallProlog(b0, 1 x [i0, i1]) -> 1 x 4"},
    {"CallPrologBatch", TapeOp::call_prolog({2, 0, 2, 1, 8}), refs({in(0), in(1)}),
     "CallProlog(b2, 2 x [i0, i1]) -> 2 x 6"},

    // Gemv: blocks in each mode and each kind of epilogue.
    {"GemvPlain", TapeOp::gemv(gemv_2x3(AddendMode::NoEpilogue, 0, 0)), {}, "Gemv(2x3 s4..s10, i0..i3) -> 2"},
    {"GemvAddendSlots", TapeOp::gemv(gemv_2x3(AddendMode::WorkRun, 20, 0)), {2, 3},
     "Gemv(2x3 s4..s10, i0..i3) acc s20..s22 [+,neg] -> 2"},
    {"GemvEpilogueOnly", TapeOp::gemv(gemv_2x3(AddendMode::EpilogueOnly, 123, 1)), {7, 0, 3},
     "Gemv(2x3 s4..s10, i0..i3) acc - [=,neg] -> 2"},
    {"GemvAddendInputs", TapeOp::gemv(gemv_2x3(AddendMode::InputRun, 3, 0)), {1, (1u << 3) | 4 | 2},
     "Gemv(2x3 s4..s10, i0..i3) acc i3..i5 [-,+#1] -> 2"},
    {"GemvAddendPool", TapeOp::gemv(gemv_2x3(AddendMode::PoolList, 7, 0)), {0, (12u << 3) | 4 | 3},
     "Gemv(2x3 s4..s10, i0..i3) acc pool7[2] [=,neg#12] -> 2"},
    {"GemvPoolBlocks",
     TapeOp::gemv({{BlockMode::PoolList, 0}, {BlockMode::PoolList, 2}, AddendMode::NoEpilogue, 0, 0, 1, 2}),
     refs({s(1), in(0), s(7), s(8)}), "Gemv(1x2 [s1, i0], [s7, s8]) -> 1"},
    {"GemvUnknownBlockModeReadsAsSlots",
     TapeOp::gemv({{static_cast<BlockMode>(7), 4}, {BlockMode::WorkRun, 0}, AddendMode::NoEpilogue, 0, 0, 1, 1}),
     {}, "Gemv(1x1 s4..s5, s0..s1) -> 1"},

    // Gemm keeps its A mode in word 0; each must decode as Gemm.
    {"GemmAInputs", TapeOp::gemm(gemm_1x2x2(BlockMode::InputRun, 0)), {}, "Gemm(1x2 i0..i2, 2x2 s10..s14) -> 2"},
    {"GemmAPool", TapeOp::gemm(gemm_1x2x2(BlockMode::PoolList, 1)), refs({s(0), s(1), in(2)}),
     "Gemm(1x2 [s1, i2], 2x2 s10..s14) -> 2"},
    {"GemmASlots", TapeOp::gemm(gemm_1x2x2(BlockMode::WorkRun, 3)), {}, "Gemm(1x2 s3..s5, 2x2 s10..s14) -> 2"},
    {"GemmEpilogue", TapeOp::gemm(gemm_1x2x2(BlockMode::WorkRun, 3, AddendMode::WorkRun, 20, 0)), {(1u << 3) | 6, 0},
     "Gemm(1x2 s3..s5, 2x2 s10..s14) acc s20..s22 [+#1,=] -> 2"},
    {"GemmEpilogueOnly", TapeOp::gemm(gemm_1x2x2(BlockMode::InputRun, 0, AddendMode::EpilogueOnly, 0, 0)), {3, 4},
     "Gemm(1x2 i0..i2, 2x2 s10..s14) acc - [neg,=#0] -> 2"},
    {"GemmRectangular",
     TapeOp::gemm({{BlockMode::WorkRun, 0}, {BlockMode::InputRun, 0}, AddendMode::NoEpilogue, 0, 0, 3, 4, 5}), {},
     "Gemm(3x4 s0..s12, 5x4 i0..i20) -> 15"},

    // Solve by shape: one system with one right-hand side, many, a batch.
    {"Solve", TapeOp::solve({{BlockMode::WorkRun, 0}, {BlockMode::InputRun, 0}, 2, 1, 1}), {},
     "Solve(2x2 s0..s4, i0..i2) -> 2"},
    {"SolveMany", TapeOp::solve({{BlockMode::WorkRun, 0}, {BlockMode::InputRun, 0}, 2, 3, 1}), {},
     "SolveMany(2x2 s0..s4, 3 rhs i0..i6) -> 6"},
    {"SolveBatchZero", TapeOp::solve({{BlockMode::WorkRun, 0}, {BlockMode::InputRun, 0}, 2, 1, 0}), {},
     "SolveMany(2x2 s0..s4, 1 rhs i0..i2) -> 2"},
    {"SolveBatch", TapeOp::solve({{BlockMode::WorkRun, 0}, {BlockMode::PoolList, 0}, 2, 1, 2}),
     refs({in(0), in(1), s(9), s(8)}), "SolveBatch(2 of 2x2 s0..s8, 1 rhs [i0, i1, s9, s8]) -> 4"},
    {"SolveBatchMany", TapeOp::solve({{BlockMode::InputRun, 5}, {BlockMode::WorkRun, 30}, 3, 2, 4}), {},
     "SolveBatch(4 of 3x3 i5..i41, 2 rhs s30..s54) -> 24"},
};

INSTANTIATE_TEST_SUITE_P(Ops, DumpOpText, ::testing::ValuesIn(kOpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// dst gives each op's slot, so op 2 writes s5. Outputs may mix slot and input refs.
TEST(Dump, PrologBoundaryStagesAndOutputs) {
    Tape t;
    t.ops = {TapeOp::constant(2.0), TapeOp::neg(s(0)), TapeOp::binary_ref(OpKind::Add, s(0), in(1)),
             TapeOp::constant(-0.5)};
    t.dst = {0, 1, 5, 6};
    t.outputs = {s(5), in(3), s(1)};
    t.stages = {{10, 0, 2}};  // stages do not show in the text
    t.prolog_len = 2;
    const std::string body =
        "    0: s0 <- Const(2)\n"
        "    1: s1 <- Neg(s0)\n"
        "---- main ----\n"
        "    2: s5 <- Add(s0, i1)\n"
        "    3: s6 <- Const(-0.5)\n"
        "outputs [s5, i3, s1]\n";
    EXPECT_EQ(dump_tape(t), body);

    // All ops in the prolog, or no prolog: no boundary line.
    for (std::uint64_t prolog_len : {0u, 4u}) {
        t.prolog_len = prolog_len;
        std::string expected = body;
        expected.erase(expected.find("---- main ----\n"), 15);
        EXPECT_EQ(dump_tape(t), expected) << prolog_len;
    }
}

TEST(Dump, EmptyTape) {
    EXPECT_EQ(dump_tape(Tape{}), "outputs []\n");
    Tape t;
    t.outputs = {in(0)};
    EXPECT_EQ(dump_tape(t), "outputs [i0]\n");
}

// Indexes are right-aligned in a five-character field. 10000 fills it exactly, and 100000 widens
// the line instead of being cut.
TEST(Dump, IndexFieldGrowsPastFiveDigits) {
    Tape t;
    t.ops.assign(100001, TapeOp::constant(0.0));
    t.dst.assign(100001, 3);
    const std::string text = dump_tape(t);
    EXPECT_NE(text.find("\n 9999: s3 <- Const(0)\n10000: s3"), std::string::npos);
    EXPECT_NE(text.find("\n12345: s3 <- Const(0)\n"), std::string::npos);
    EXPECT_NE(text.find("\n99999: s3 <- Const(0)\n100000: s3 <- Const(0)\noutputs []\n"), std::string::npos);
}

struct CorruptCase {
    const char* name;
    Tape tape;
};

// By default there is one dst entry and one body, so each case breaks only the field it names.
Tape corrupt(std::vector<TapeOp> ops, std::vector<std::uint32_t> pool, std::size_t n_dst = 1, std::size_t n_bodies = 1) {
    Tape t;
    t.ops = std::move(ops);
    t.dst.assign(n_dst, 0);
    t.pool = std::move(pool);
    t.bodies.resize(n_bodies);
    return t;
}

// A start of 0xFFFFFFFF with length 2 would wrap a 32-bit end, yet it must still panic. Dot(0, 2)
// needs 4 pool words but gets 3. Two ops with one dst entry, and body 1 with one body, also panic.
TEST(Dump, CorruptTapesAreFatal) {
    const CorruptCase cases[] = {
        {"ReduceListPastPool", corrupt({TapeOp::reduce(ReduceKind::Sum, 1, 2)}, {0, 0})},
        {"ListStartPastPool", corrupt({TapeOp::reduce(ReduceKind::Sum, 0xFFFFFFFFu, 2)}, {0, 0})},
        {"DotSecondHalfPastPool", corrupt({TapeOp::dot(0, 2)}, {0, 0, 0})},
        {"CallArgumentsPastPool", corrupt({TapeOp::call({0, 0, 2, 2, 2, kNone, 1, kNone, 0})}, {0, 0, 0})},
        {"GemvPoolBlockPastPool",
         corrupt({TapeOp::gemv({{BlockMode::PoolList, 0}, {BlockMode::WorkRun, 0}, AddendMode::NoEpilogue, 0, 0, 2,
                                2})},
                 {0, 0, 0})},
        {"WordsPastPool", corrupt({TapeOp::gemv(gemv_2x3(AddendMode::EpilogueOnly, 0, 1))}, {0, 0})},
        {"OpIndexPastDst", corrupt({TapeOp::constant(1), TapeOp::constant(2)}, {}, 1)},
        {"CallPrologBodyPastBodies", corrupt({TapeOp::call_prolog({1, 0, 1, 0, 0})}, {}, 1, 1)},
        {"UnaryKindWithoutName", corrupt({TapeOp::unary(static_cast<UnaryKind>(33), s(0))}, {})},
    };
    for (const CorruptCase& c : cases) {
        EXPECT_THROW(dump_tape(c.tape, test_state_len), Panic) << c.name;
    }
}

struct ConstCase {
    double value;
    std::string text;
};

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Output never uses exponent form: 1e23 prints 24 digits and 5e-324 prints 323 zeros after the
// point. 9007199254740993.0 is already 9007199254740992 as a double. Any NaN, whatever its sign or
// payload, prints "NaN".
TEST(ConstantText, Table) {
    const ConstCase cases[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1e20, "100000000000000000000"},
        {1e23, "100000000000000000000000"},
        {1e-7, "0.0000001"},
        {1.5e-5, "0.000015"},
        {9007199254740993.0, "9007199254740992"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {from_bits(0x7FF0000000000001ull), "NaN"},  // signalling, smallest payload
        {from_bits(0xFFF8000000000123ull), "NaN"},
        {from_bits(0x7FFFFFFFFFFFFFFFull), "NaN"},
    };
    for (const ConstCase& c : cases) {
        EXPECT_EQ(constant_text(c.value), c.text) << std::bit_cast<std::uint64_t>(c.value);
    }
    // The NaN rule also holds for constants written through dump_tape.
    EXPECT_EQ(dump_tape(one_op_tape(TapeOp::constant(from_bits(0x7FF4000000000000ull)), {})),
              "    0: s0 <- Const(NaN)\noutputs []\n");
}

// Number of significant digits of the shortest "%.*e" text that reads back as
// `v`: an oracle for shortness written with the C library only.
int shortest_digit_count(double v) {
    // Precision p gives p + 1 significant digits, and the first one whose text reads back exactly
    // is the shortest. Seventeen digits always round-trip a double.
    for (int p = 0; p < 17; ++p) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*e", p, v);
        if (std::strtod(buf, nullptr) == v) return p + 1;
    }
    return 17;
}

// Counts digits from the first to the last nonzero digit, skipping sign, point and padding zeros.
// "0.000015" gives 2, "100000" gives 1, and "0" gives 1.
int significant_digits(const std::string& text) {
    std::string digits;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') digits += ch;
    }
    const std::size_t first = digits.find_first_not_of('0');
    const std::size_t last = digits.find_last_not_of('0');
    if (first == std::string::npos) return 1;
    return static_cast<int>(last - first + 1);
}

// Random bit patterns reach subnormals and huge magnitudes. Each text must use only digits, "-"
// and ".", read back bit-exactly (which keeps -0 apart), match the oracle's digit count, and have
// no point when the value is whole.
TEST(ConstantText, RandomValuesRoundTripShortestAndPositional) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        double v = from_bits(rng());
        // A quarter of the cases are short decimals such as 0.0012345.
        if (i % 4 == 0) v = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<int>(rng() % 30));
        if (!std::isfinite(v)) continue;
        const std::string text = constant_text(v);
        ASSERT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(v))
            << text;
        ASSERT_EQ(significant_digits(text), shortest_digit_count(v)) << text;
        if (v == std::trunc(v)) {
            ASSERT_EQ(text.find('.'), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace kelto
