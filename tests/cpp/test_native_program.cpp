// The native compile pipeline: chunks, layout, input lists and errors; and
// single ops against values written down independently (math and the
// semantics' documented edge cases).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "host/host.h"
#include "jit_child.h"
#include "jit_disassembly.h"
#include "pipeline/native.h"
#include "native_compile.h"
#include "panic_text.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using namespace kelto::testing;

// Positive infinity, used for the expected values below.
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> run_native(const jit::NativeProgram& p, std::vector<double> inputs) {
    // The work buffer is sized by the program and zeroed; the output buffer has one entry per
    // output map entry.
    std::vector<double> work(p.work_len(), 0.0);
    std::vector<double> out(p.output_map.size());
    p.run(inputs, work, out);
    return out;
}

TEST(NativeProgram, EmptyTapeHasNoChunks) {
    auto p = compile_native(Tape{});
    ASSERT_TRUE(p);
    // An empty tape has no chunks, yet reports a work length of 1 and code of length 1.
    EXPECT_TRUE(p->entry_points.empty());
    EXPECT_EQ(p->prolog_chunks, 0u);
    EXPECT_EQ(p->work_len(), 1u);
    EXPECT_EQ(p->code->length(), 1u);
    EXPECT_TRUE(run_native(*p, {}).empty());
}

TEST(NativeProgram, PrologAndMainAreChunkedApart) {
    TapeBuilder b;
    // Each of the 1510 ops writes input 0 plus input 1 into slot i % 5, so slots 0 to 4 all end as
    // 1.5 + 2.0 = 3.5.
    for (std::uint32_t i = 0; i < 1510; ++i) b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), i % 5);
    b.t.prolog_len = 1500;
    b.out(S(0)).out(S(4));
    auto p = compile_native(b.t);
    ASSERT_TRUE(p);
    // The 1500 prolog ops fill two chunks and the ten main ops one, three entries in all.
    EXPECT_EQ(p->entry_points.size(), 3u);
    EXPECT_EQ(p->prolog_chunks, 2u);
    EXPECT_EQ(p->prolog_ops, 1500u);
    EXPECT_EQ(p->main_ops, 10u);
    EXPECT_EQ(run_native(*p, {1.5, 2.0}), (std::vector<double>{3.5, 3.5}));
    for (jit::ChunkEntry e : p->entry_points) {
        // Every chunk entry point is 16-byte aligned.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(e) % 16, 0u);
    }
}

TEST(NativeProgram, ChunkOpsZeroCutsOneOpChunks) {
    TapeBuilder b;
    b.op(TapeOp::constant(2.0), 0).op(TapeOp::binary_ref(OpKind::Mul, S(0), I(0)), 1).op(TapeOp::neg(S(1)), 0);
    b.out(S(0));
    // A chunk size of 0 cuts one chunk per op, so three ops give three entry points.
    auto p = compile_native(b.t, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->entry_points.size(), 3u);
    // Traced: slot 0 = 2, slot 1 = 2 * 4 = 8, and slot 0 = -8.
    EXPECT_EQ(run_native(*p, {4.0}), (std::vector<double>{-8.0}));
}

TEST(NativeProgram, InputsNeededCountsOutputsAndInputLists) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Add, I(2), I(0)), 0);
    b.t.prolog_len = 0;
    b.out(I(7)).out(S(0));
    auto p = compile_native(b.t);
    ASSERT_TRUE(p);
    // Output I(7) names input 7, so eight inputs are needed, even though the only op reads inputs
    // 0 and 2.
    EXPECT_EQ(p->inputs_needed, 8u);
    EXPECT_TRUE(p->prolog_input_ids.empty());
    // The main list holds the inputs the ops read, in ascending order; input 7 appears only as an
    // output and is not listed.
    EXPECT_EQ(p->main_input_ids, (std::vector<std::uint32_t>{0, 2}));
    // Three inputs fall short of the eight needed, and the run panics.
    EXPECT_EQ(panic_text([&] { run_native(*p, {1.0, 2.0, 3.0}); }), "buffers not prepared by this tape");
    std::vector<double> in = {1, 2, 3, 4, 5, 6, 7, 8};
    // Slot 0 = 3 + 1 = 4, and output I(7) is the eighth value, 8.
    EXPECT_EQ(run_native(*p, in), (std::vector<double>{8.0, 4.0}));
}

TEST(NativeProgram, WrongOutputLengthIsFatal) {
    TapeBuilder b;
    b.op(TapeOp::constant(1.0), 0).out(S(0));
    auto p = compile_native(b.t);
    ASSERT_TRUE(p);
    std::vector<double> work(p->work_len()), out(2), in;
    // The map has one entry, so a two-entry output buffer panics.
    EXPECT_NE(panic_text([&] { p->run(in, work, out); }).find("output buffer of the wrong size"), std::string::npos);
}

TEST(NativeProgram, StagingAreaCoversMinMaxListsAndListedKernelOperands) {
    TapeBuilder b;
    // Slot 0 takes the largest of inputs 0 to 2.
    b.op(TapeOp::reduce(ReduceKind::Max, b.refs({I(0), I(1), I(2)}), 3), 0);
    GemvOp g;
    g.a = {BlockMode::PoolList, b.refs({I(0), I(1), I(2), I(0), I(1), I(2), I(0), I(1), I(2), I(0), I(1), I(2), I(0),
                                        I(1), I(2), I(0)})};
    g.x = {BlockMode::InputRun, 0};
    g.rows = 8;
    g.cols = 2;
    // The eight-row product with its matrix listed by 16 refs writes slots 1 to 8.
    b.op(TapeOp::gemv(g), 1, 8);
    b.gather(16);
    b.out(S(0)).out(S(8));
    auto p = compile_native(b.t);
    ASSERT_TRUE(p);
    // Slots 0 to 8 make nine slots, and the staging area after them holds the 16 listed matrix
    // values.
    EXPECT_EQ(p->layout.slots_len, 9u);
    EXPECT_EQ(p->layout.aux_end, 9u + 16u);
    // Slot 8 is row 7, whose refs 14 and 15 are I(2), I(0), giving 3.0 * 1.0 + 1.0 * -2.0 = 1.0.
    EXPECT_EQ(run_native(*p, {1.0, -2.0, 3.0}), (std::vector<double>{3.0, 3.0 * 1.0 + 1.0 * -2.0}));
}

// An output map read by one-lane runs, one point at a time and by eval_many:
// slots 0 to 5 hold 10 + slot times the point's first input, inputs come from
// the point itself (NaN past its three values).
struct OutputCase {
    const char* name;
    // Outputs in the order they are read.
    std::vector<ValueRef> map;
    // The number of output runs the map is expected to compile to.
    std::size_t runs;
};

class NativeOutputs : public ::testing::TestWithParam<OutputCase> {};

void expect_same_doubles(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    // Compares entry by entry with EXPECT_SAME_DOUBLE, so NaN and signed zeros are checked too.
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_SAME_DOUBLE(actual[i], expected[i]);
}

TEST_P(NativeOutputs, ReadSlotsAndInputsInOrder) {
    const OutputCase& c = GetParam();
    TapeBuilder b;
    for (std::uint32_t k = 0; k < 6; ++k) {
        // Slot 6 serves as scratch, so slot k ends as (10 + k) times input 0.
        b.op(TapeOp::constant(10.0 + k), 6);
        b.op(TapeOp::binary_ref(OpKind::Mul, S(6), I(0)), k);
    }
    for (ValueRef r : c.map) b.out(r);
    auto p = compile_native(b.t);
    ASSERT_TRUE(p);
    // Ascending consecutive slots share a run: S(3), S(4), S(0), S(1) make two runs, and the
    // inputs_between map makes five.
    EXPECT_EQ(p->output_runs.size(), c.runs);
    const std::vector<std::vector<double>> points = {{1.0, 2.0, 3.0}, {-2.0, 0.5, 7.0}};
    auto want = [&](const std::vector<double>& in) {
        std::vector<double> out;
        for (ValueRef r : c.map) {
            if (!r.is_input()) {
                out.push_back((10.0 + r.index()) * in[0]);
            } else {
                // An input past the point's own values reads NaN, the same as the padding.
                out.push_back(r.index() < in.size() ? in[r.index()] : kQNan);
            }
        }
        return out;
    };
    std::vector<double> values;
    for (const auto& in : points) {
        // A run needs every input the map names; eval_many pads with NaN alike.
        std::vector<double> padded = in;
        // For inputs_between, inputs_needed is 8, so I(7) reads the padded NaN.
        padded.resize(std::max<std::size_t>(in.size(), p->inputs_needed), kQNan);
        expect_same_doubles(run_native(*p, padded), want(in));
        values.insert(values.end(), in.begin(), in.end());
    }
    std::vector<double> many;
    // eval_many takes both points back to back, three values each, and returns their outputs back
    // to back.
    p->eval_many(values, 3, many);
    std::vector<double> both = want(points[0]), second = want(points[1]);
    both.insert(both.end(), second.begin(), second.end());
    expect_same_doubles(many, both);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, NativeOutputs,
    ::testing::Values(OutputCase{"none", {}, 0}, OutputCase{"one_block", {S(0), S(1), S(2), S(3)}, 1},
                      OutputCase{"two_blocks", {S(3), S(4), S(0), S(1)}, 2},
                      OutputCase{"repeated_slot", {S(2), S(2), S(2)}, 3},
                      OutputCase{"descending", {S(5), S(4), S(3)}, 3},
                      OutputCase{"inputs_between", {S(0), I(1), S(1), S(2), I(7), I(2)}, 5}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// A Gemv of 8 rows whose matrix is listed ref by ref (read column by column
// from the inputs, as a transposed operand is): the staging code of a long
// list carries prefetches of its own code, a short one none, and both give
// the interpreter's values. How many a long list carries is tuning.
struct StagingCase {
    const char* name;
    std::uint32_t cols;
    bool prefetched;
};

class NativeStaging : public ::testing::TestWithParam<StagingCase> {};

TEST_P(NativeStaging, LongListsPrefetchTheirCodeAndKeepTheirValues) {
    const StagingCase& c = GetParam();
    TapeBuilder b;
    std::vector<std::uint32_t> a;
    for (std::uint32_t r = 0; r < 8; ++r) {
        // The matrix is stored column by column: element (r, col) is input col*8 + r.
        for (std::uint32_t col = 0; col < c.cols; ++col) a.push_back(I(col * 8 + r).raw);
    }
    GemvOp g;
    g.a = {BlockMode::PoolList, b.words(a)};
    // x follows the matrix in the inputs.
    g.x = {BlockMode::InputRun, 8 * c.cols};
    g.rows = 8;
    g.cols = c.cols;
    b.op(TapeOp::gemv(g), 0, 8);
    b.gather(8 * c.cols);
    for (std::uint32_t r = 0; r < 8; ++r) b.out(S(r));
    auto p = compile_native(b.t);
    ASSERT_TRUE(p);
    // 8*cols matrix values plus cols values of x.
    std::vector<double> in(9 * c.cols);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<double>(i) + 0.5);
    // The native values must equal those of the interpreter's run on the same tape.
    expect_same_doubles(run_native(*p, in), run(b.t, in));
    std::size_t prefetches = 0;
    for (const auto& d : jit::testing_support::disassemble({p->code->address(), p->code->length()})) {
        // Counts the disassembled instructions whose text starts with "prefetcht1 ".
        prefetches += d.text.rfind("prefetcht1 ", 0) == 0;
    }
    if (c.prefetched) {
        EXPECT_GT(prefetches, 0u);
    } else {
        EXPECT_EQ(prefetches, 0u);
    }
}

// Per these cases, 255 columns (2040 refs) get no prefetch and 256 columns (2048 refs) do.
INSTANTIATE_TEST_SUITE_P(Lists, NativeStaging,
                         ::testing::Values(StagingCase{"short_2040_refs", 255, false},
                                           StagingCase{"long_2048_refs", 256, true},
                                           StagingCase{"long_2400_refs", 300, true}),
                         [](const ::testing::TestParamInfo<StagingCase>& info) { return std::string(info.param.name); });

// A point's time on one thread is the longer of its critical path and its
// ops' issue time: a chain takes its weights summed, independent ops overlap,
// inline arithmetic more than host functions.
struct PointTimeCase {
    const char* name;
    bool chain;          // each op reads the one before; else each reads the input
    bool host;           // sin through the host; else an inline add
    std::uint64_t cost;  // the weights summed
    std::uint64_t ns;
};

class NativePointTime : public ::testing::TestWithParam<PointTimeCase> {};

TEST_P(NativePointTime, IsTheLongerOfPathAndIssue) {
    const PointTimeCase& c = GetParam();
    TapeBuilder b;
    constexpr std::uint32_t kOps = 20;
    for (std::uint32_t i = 0; i < kOps; ++i) {
        // In a chain, op i reads slot i-1, and op 0 the input; otherwise every op reads input 0.
        const ValueRef from = c.chain && i > 0 ? S(i - 1) : I(0);
        b.op(c.host ? TapeOp::unary(UnaryKind::Sin, from) : TapeOp::binary_ref(OpKind::Add, from, I(0)), i);
    }
    for (std::uint32_t i = 0; i < kOps; ++i) b.out(S(i));
    // The tape is given one input explicitly.
    b.t.n_inputs = 1;
    auto p = compile_native(b.t);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->point_cost, c.cost);
    EXPECT_EQ(p->point_ns, c.ns);
}

// Adds weigh 1: a chain of 20 takes 20, and 20 independent ones issue in 20 * 0.15 = 3, longer
// than their one-add path; 20 independent sines issue in 0.7 * 280 = 196.
INSTANTIATE_TEST_SUITE_P(
    Shapes, NativePointTime,
    // 20 sines weigh 14 each; independent, they issue at 0.7 of that. 20
    // independent adds issue at 0.15 each, and their path is one add.
    ::testing::Values(PointTimeCase{"chain_of_adds", true, false, 20, 20},
                      PointTimeCase{"independent_adds", false, false, 20, 3},
                      PointTimeCase{"chain_of_sines", true, true, 280, 280},
                      PointTimeCase{"independent_sines", false, true, 280, 196}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeProgram, ErrorTextsAndConfigKeys) {
    EXPECT_EQ(jit::NativeError::unsupported().debug_text(), "Unsupported");
    // debug_text quotes the message and escapes quotes and backslashes within it.
    EXPECT_EQ(jit::NativeError::codegen("mmap of executable memory failed").debug_text(),
              "Codegen(\"mmap of executable memory failed\")");
    EXPECT_EQ(jit::NativeError::codegen("a \"b\" \\c").debug_text(), "Codegen(\"a \\\"b\\\" \\\\c\")");
    // The two keys differ only by the 65537 term.
    EXPECT_EQ(jit::CompileConfig::for_programs().key(), (1024ull << 32) ^ (1ull << 61) ^ 65537ull);
    EXPECT_EQ((jit::CompileConfig{std::nullopt, 1024, 1, 0}.key()), (1024ull << 32) ^ (1ull << 61));
}

// One op over input 0 (and 1), compiled alone.
struct OneOp {
    const char* name;
    TapeOp op;
    std::vector<double> inputs;
    double want;
};

class NativeOneOp : public ::testing::TestWithParam<OneOp> {};

TEST_P(NativeOneOp, Value) {
    const OneOp& c = GetParam();
    TapeBuilder b;
    // The op writes slot 0, the tape's only output.
    b.op(c.op, 0).out(S(0));
    auto p = compile_native(b.t);
    ASSERT_TRUE(p);
    EXPECT_SAME_DOUBLE(run_native(*p, c.inputs)[0], c.want);
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Cases the semantics fix: sqrt of a negative gives 0.0, sign keeps -0.0, round takes -2.5 to
// -3.0, powi of NaN to the power 0 gives 1.0, comparisons with NaN are false except Ne, and select
// treats -0.0 as false and NaN as true.
INSTANTIATE_TEST_SUITE_P(
    Edges, NativeOneOp,
    ::testing::Values(
        OneOp{"sqrt_neg", TapeOp::unary(UnaryKind::Sqrt, I(0)), {-4.0}, 0.0},
        OneOp{"sqrt_negzero", TapeOp::unary(UnaryKind::Sqrt, I(0)), {-0.0}, 0.0},
        OneOp{"sqrt_nan", TapeOp::unary(UnaryKind::Sqrt, I(0)), {kNan}, kNan},
        OneOp{"sqrt_2", TapeOp::unary(UnaryKind::Sqrt, I(0)), {2.0}, std::sqrt(2.0)},
        OneOp{"abs_negzero", TapeOp::unary(UnaryKind::Abs, I(0)), {-0.0}, 0.0},
        OneOp{"sign_negzero", TapeOp::unary(UnaryKind::Sign, I(0)), {-0.0}, -0.0},
        OneOp{"sign_neg", TapeOp::unary(UnaryKind::Sign, I(0)), {-3.0}, -1.0},
        OneOp{"sign_inf", TapeOp::unary(UnaryKind::Sign, I(0)), {kInf}, 1.0},
        OneOp{"sign_nan", TapeOp::unary(UnaryKind::Sign, I(0)), {kNan}, kNan},
        OneOp{"floor", TapeOp::unary(UnaryKind::Floor, I(0)), {-2.5}, -3.0},
        OneOp{"ceil", TapeOp::unary(UnaryKind::Ceil, I(0)), {-2.5}, -2.0},
        OneOp{"trunc", TapeOp::unary(UnaryKind::Trunc, I(0)), {-2.5}, -2.0},
        OneOp{"round", TapeOp::unary(UnaryKind::Round, I(0)), {-2.5}, -3.0},
        OneOp{"exp81", TapeOp::unary(UnaryKind::Exp, I(0)), {81.0}, 2 * 5.54062238439351e34},
        OneOp{"ln0", TapeOp::unary(UnaryKind::Ln, I(0)), {0.0}, -69.07755278982137},
        OneOp{"rand0", TapeOp::unary(UnaryKind::RandUniform, I(0)), {0.0}, 0.8833108082136426},
        OneOp{"neg_zero", TapeOp::neg(I(0)), {0.0}, -0.0},
        OneOp{"hypot", TapeOp::binary(BinaryKind::Hypot, I(0), I(1)), {3.0, 4.0}, 5.0},
        OneOp{"hypot_inf_nan", TapeOp::binary(BinaryKind::Hypot, I(0), I(1)), {kInf, kNan}, kInf},
        OneOp{"powi0_nan", TapeOp::powi(I(0), 0), {kNan}, 1.0},
        OneOp{"powi_m2", TapeOp::powi(I(0), -2), {2.0}, 0.25},
        OneOp{"powi_m3", TapeOp::powi(I(0), -3), {2.0}, 0.125},
        OneOp{"powi_64", TapeOp::powi(I(0), 64), {0.5}, std::ldexp(1.0, -64)},
        OneOp{"powi_65", TapeOp::powi(I(0), 65), {-1.0}, -1.0},
        OneOp{"powi_min", TapeOp::powi(I(0), std::numeric_limits<std::int32_t>::min()), {1.0}, 1.0},
        OneOp{"ne_nan", TapeOp::cmp(CmpKind::Ne, I(0), I(1)), {kNan, 1.0}, 1.0},
        OneOp{"eq_nan", TapeOp::cmp(CmpKind::Eq, I(0), I(1)), {kNan, kNan}, 0.0},
        OneOp{"gt", TapeOp::cmp(CmpKind::Gt, I(0), I(1)), {2.0, 1.0}, 1.0},
        OneOp{"ge_nan", TapeOp::cmp(CmpKind::Ge, I(0), I(1)), {1.0, kNan}, 0.0},
        OneOp{"lt", TapeOp::cmp(CmpKind::Lt, I(0), I(1)), {2.0, 1.0}, 0.0},
        OneOp{"le_eq", TapeOp::cmp(CmpKind::Le, I(0), I(1)), {1.0, 1.0}, 1.0},
        OneOp{"select_negzero", TapeOp::select(I(0), I(1), I(2)), {-0.0, 1.0, 2.0}, 2.0},
        OneOp{"select_nan", TapeOp::select(I(0), I(1), I(2)), {kNan, 1.0, 2.0}, 1.0},
        OneOp{"muladd", TapeOp::mul_add(I(0), I(1), I(2)), {0.1, 10.0, -1.0}, 0.1 * 10.0 - 1.0}),
    [](const ::testing::TestParamInfo<OneOp>& info) { return std::string(info.param.name); });

TEST(NativeProgram, EmptyListsGiveTheirIdentities) {
    TapeBuilder b;
    // Empty lists give their identities: a sum 0.0, a product 1.0, min +inf, max -inf, and a dot
    // 0.0.
    b.op(TapeOp::reduce(ReduceKind::Sum, 0, 0), 0)
        .op(TapeOp::reduce(ReduceKind::Product, 0, 0), 1)
        .op(TapeOp::reduce(ReduceKind::Min, 0, 0), 2)
        .op(TapeOp::reduce(ReduceKind::Max, 0, 0), 3)
        .op(TapeOp::dot(0, 0), 4)
        .op(TapeOp::reduce(ReduceKind::Sum, b.refs({I(0)}), 1), 5);
    for (std::uint32_t s = 0; s < 6; ++s) b.out(S(s));
    auto p = compile_native(b.t);
    ASSERT_TRUE(p);
    const std::vector<double> got = run_native(*p, {-0.0});
    const std::vector<double> want = {0.0, 1.0, kInf, -kInf, 0.0, 0.0};
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_SAME_DOUBLE(got[j], want[j]);
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

using namespace kelto::testing;

// Sums, products and dot products of negative zeros: the signs that the
// +0.0 start of a sum and the 1.0 start of a product decide.
TEST(NativeProgram, ListsOfNegativeZerosKeepTheSemanticsSigns) {
    for (std::uint32_t n = 1; n <= 9; ++n) {
        TapeBuilder b;
        std::vector<std::uint32_t> refs;
        // Inputs 0 and 1 both hold -0.0, so every list entry is a negative zero.
        for (std::uint32_t i = 0; i < n; ++i) refs.push_back(I(i % 2).raw);
        const std::uint32_t list = b.words(refs);
        std::vector<std::uint32_t> dot = refs;
        // The dot list is the n zeros followed by n refs to input 2, which holds 1.0.
        for (std::uint32_t i = 0; i < n; ++i) dot.push_back(I(2).raw);
        const std::uint32_t dot_list = b.words(dot);
        b.op(TapeOp::reduce(ReduceKind::Sum, list, n), 0)
            .op(TapeOp::reduce(ReduceKind::Product, list, n), 1)
            .op(TapeOp::dot(dot_list, n), 2);
        b.out(S(0)).out(S(1)).out(S(2));
        // Compiled with the programs' configuration rather than through compile_native, so the
        // result is unwrapped by hand.
        jit::CompileResult r = jit::compile_native_program(b.t, jit::CompileConfig::for_programs());
        ASSERT_TRUE(r.ok());
        const std::vector<double> in = {-0.0, -0.0, 1.0};
        std::vector<double> work(r.value()->work_len()), out(3);
        r.value()->run(in, work, out);
        SCOPED_TRACE(n);
        // A sum starts at +0.0, so no sum of zeros is -0.0; a product of n
        // negative zeros has the sign of (-1)^n.
        EXPECT_SAME_DOUBLE(out[0], 0.0);
        // For example, n = 3 gives -0.0 and n = 4 gives +0.0.
        EXPECT_SAME_DOUBLE(out[1], n % 2 == 1 ? -0.0 : 0.0);
        // Each term is -0.0 * 1.0 = -0.0, but the +0.0 start makes the dot +0.0.
        EXPECT_SAME_DOUBLE(out[2], 0.0);
    }
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// Generated code cannot unwind: a failing kernel or mathematical callback
// ends the process (here a child) instead of throwing.
TEST(NativeHostCallbacks, FailuresEndTheProcess) {
    // The kernel callback is given a descriptor without operands, and it must end the process.
    jit::KernelDescriptor missing;  // no operands at all
    double work[4] = {};
    const int kernel = jit::testing_support::run_in_child([&] {
        // Runs in a child, so the process that ends is the child, not the test.
        jit::kelto_host_kernel(work, work, &missing);
        return 0;
    });
    EXPECT_EQ(kernel, -2);  // killed by a signal, not returned
    const int unary = jit::testing_support::run_in_child([] {
        (void)jit::kelto_host_unary(33, 1.0);
        return 0;
    });
    EXPECT_EQ(unary, -2);
    // The host round takes -2.5 away from zero, as the inline op does.
    EXPECT_EQ(jit::kelto_host_unary(static_cast<std::uint64_t>(UnaryKind::Round), -2.5), -3.0);
    EXPECT_EQ(jit::kelto_host_powi(2.0, -3), 0.125);
    EXPECT_EQ(jit::kelto_host_binary(static_cast<std::uint64_t>(BinaryKind::Hypot), 3.0, 4.0), 5.0);
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), 3.0, 1.0};
    // Kind 2 passes over the leading NaN and gives 1.0, the smaller of the other two values.
    EXPECT_EQ(jit::kelto_host_reduce(2, values, 3), 1.0);
    EXPECT_EQ(jit::kelto_host_reduce(7, values, 3), 3.0);  // kinds above 3 are Max
}

}  // namespace
}  // namespace kelto
