// Gemv, Gemm and Solve ops: every operand block form, the epilogue words and
// addend modes, and the checks before a kernel runs, against plain loops.
// Values are small integers (and halves), so every summation order of either
// lane width gives the same exact result.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "semantics/semantics.h"
#include "tape/eval.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using namespace kelto::testing;

// Builds kernel operand blocks in the requested form: input runs append the
// values to the inputs, work runs write them to fresh slots with Const ops,
// pool lists name inputs and slots alternately.
struct Blocks {
    TapeBuilder b;
    std::vector<double> inputs;
    std::uint32_t next_slot = 0;

    std::uint32_t const_slot(double v) {
        b.op(TapeOp::constant(v), next_slot);
        return next_slot++;
    }

    BlockOperand place(BlockMode mode, const std::vector<double>& values) {
        switch (mode) {
            case BlockMode::InputRun: {
                auto start = static_cast<std::uint32_t>(inputs.size());
                inputs.insert(inputs.end(), values.begin(), values.end());
                return {mode, start};
            }
            case BlockMode::WorkRun: {
                std::uint32_t start = next_slot;
                for (double v : values) const_slot(v);
                return {mode, start};
            }
            case BlockMode::PoolList: {
                std::vector<std::uint32_t> refs;
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (i % 2 == 0) {
                        refs.push_back(I(static_cast<std::uint32_t>(inputs.size())).raw);
                        inputs.push_back(values[i]);
                    } else {
                        refs.push_back(S(const_slot(values[i])).raw);
                    }
                }
                return {mode, b.words(refs)};
            }
        }
        return {};
    }

    // The kernel op writes `width` slots from the next free one; they are the outputs.
    std::vector<double> run_kernel(TapeOp op, std::uint32_t width, std::uint64_t gather, std::uint64_t scratch = 0) {
        std::uint32_t dst = next_slot;
        b.op(op, dst, width);
        for (std::uint32_t i = 0; i < width; ++i) b.out(S(dst + i));
        b.gather(gather);
        b.t.scratch_len = scratch;
        return run(b.t, inputs);
    }
};

std::vector<double> ints(std::size_t n, int seed) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(static_cast<int>((i * 7 + seed * 3) % 9) - 4);
    return v;
}

// The epilogue words applied to a finished product, written out plainly.
std::vector<double> with_epilogue(std::vector<double> product, const std::vector<std::uint32_t>& words,
                                  const std::vector<double>* addend) {
    std::vector<double> out = product;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t w = words[i];
        double add = (w & 4u) ? product[w >> 3] : (addend ? (*addend)[i] : product[i]);
        switch (w & 3u) {
            case 0: break;
            case 1: out[i] = add - product[i]; break;
            case 2: out[i] = product[i] + add; break;
            case 3: out[i] = -product[i]; break;
        }
    }
    return out;
}

struct ProductCase {
    const char* name;
    BlockMode a_mode, x_mode;
    AddendMode addend;
    std::vector<std::uint32_t> words;  // empty for NoEpilogue
};

// Word helpers: plain modes, and "mode against element j of the same output".
// A word with bit 2 only ever names an element whose own word is 0.
constexpr std::uint32_t kNegated = 3;
constexpr std::uint32_t against(std::uint32_t j, std::uint32_t mode) { return (j << 3) | 4u | mode; }

const ProductCase kGemvCases[] = {
    {"inputs_inputs_plain", BlockMode::InputRun, BlockMode::InputRun, AddendMode::NoEpilogue, {}},
    {"pool_work_plain", BlockMode::PoolList, BlockMode::WorkRun, AddendMode::NoEpilogue, {}},
    {"work_pool_plain", BlockMode::WorkRun, BlockMode::PoolList, AddendMode::NoEpilogue, {}},
    {"epilogue_only", BlockMode::InputRun, BlockMode::WorkRun, AddendMode::EpilogueOnly,
     {0, against(0, 2), kNegated, against(4, 1), 0}},
    {"addend_from_inputs", BlockMode::WorkRun, BlockMode::InputRun, AddendMode::InputRun, {1, 2, 3, 0, against(3, 2)}},
    {"addend_from_pool", BlockMode::PoolList, BlockMode::PoolList, AddendMode::PoolList, {2, 1, 0, kNegated, 2}},
    {"addend_from_work", BlockMode::InputRun, BlockMode::PoolList, AddendMode::WorkRun, {1, 1, against(4, 1), 2, 0}},
};

class GemvOps : public ::testing::TestWithParam<ProductCase> {};

TEST_P(GemvOps, MatchPlainProduct) {
    const ProductCase& c = GetParam();
    const std::uint32_t rows = 5, cols = 7;
    std::vector<double> a = ints(rows * cols, 1), x = ints(cols, 2), addend = ints(rows, 3);

    Blocks k;
    GemvOp g;
    g.rows = rows;
    g.cols = cols;
    g.a = k.place(c.a_mode, a);
    g.x = k.place(c.x_mode, x);
    g.addend = c.addend;
    if (static_cast<int>(c.addend) >= 0) g.addend_start = k.place(static_cast<BlockMode>(c.addend), addend).start;
    if (!c.words.empty()) g.words_start = k.b.words(c.words);
    std::vector<double> out = k.run_kernel(TapeOp::gemv(g), rows, rows * cols + cols + rows);

    std::vector<double> expected(rows, 0.0);
    for (std::uint32_t i = 0; i < rows; ++i) {
        for (std::uint32_t j = 0; j < cols; ++j) expected[i] += a[i * cols + j] * x[j];
    }
    if (!c.words.empty()) {
        expected = with_epilogue(expected, c.words, static_cast<int>(c.addend) >= 0 ? &addend : nullptr);
    }
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Interpreter, GemvOps, ::testing::ValuesIn(kGemvCases),
                         [](const ::testing::TestParamInfo<ProductCase>& info) { return std::string(info.param.name); });

struct GemmCase {
    ProductCase p;
    std::uint32_t m, k, n;
};

class GemmOps : public ::testing::TestWithParam<GemmCase> {};

TEST_P(GemmOps, MatchPlainProduct) {
    const GemmCase& c = GetParam();
    const std::uint32_t m = c.m, kk = c.k, n = c.n;
    std::vector<double> a = ints(m * kk, 4), bt = ints(n * kk, 5), addend = ints(m * n, 6);
    // Words: the case's pattern repeated over the m x n outputs, element 0 plain;
    // the elements that bit-2 words name (0, 3 and 4) keep word 0.
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < m * n && !c.p.words.empty(); ++i) {
        words.push_back(i == 0 ? 0 : c.p.words[i % c.p.words.size()]);
    }

    Blocks k;
    GemmOp g;
    g.m = m;
    g.k = kk;
    g.n = n;
    g.a = k.place(c.p.a_mode, a);
    g.b = k.place(c.p.x_mode, bt);
    g.addend = c.p.addend;
    if (static_cast<int>(c.p.addend) >= 0) g.addend_start = k.place(static_cast<BlockMode>(c.p.addend), addend).start;
    if (!words.empty()) g.words_start = k.b.words(words);
    TapeOp op = TapeOp::gemm(g);
    EXPECT_EQ(op.kind(), OpKind::Gemm);
    std::vector<double> out = k.run_kernel(op, m * n, m * kk + n * kk + m * n);

    std::vector<double> expected(m * n, 0.0);
    for (std::uint32_t i = 0; i < m; ++i) {
        for (std::uint32_t j = 0; j < n; ++j) {
            for (std::uint32_t t = 0; t < kk; ++t) expected[i * n + j] += a[i * kk + t] * bt[j * kk + t];
        }
    }
    if (!words.empty()) expected = with_epilogue(expected, words, static_cast<int>(c.p.addend) >= 0 ? &addend : nullptr);
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Interpreter, GemmOps,
    ::testing::Values(GemmCase{kGemvCases[0], 3, 5, 2}, GemmCase{kGemvCases[1], 5, 7, 6},
                      GemmCase{kGemvCases[2], 1, 1, 1}, GemmCase{kGemvCases[3], 4, 9, 5},
                      GemmCase{kGemvCases[4], 6, 3, 7}, GemmCase{kGemvCases[5], 2, 8, 3},
                      GemmCase{kGemvCases[6], 9, 4, 4}),
    [](const ::testing::TestParamInfo<GemmCase>& info) { return std::string(info.param.p.name); });

TEST(Interpreter, ShortInputRunsReadNanForTheMissingInputs) {
    // A is an input run of 2 x 3 at the end of the inputs; its last value is
    // not given, so only the second row of the product is NaN.
    Blocks k;
    GemvOp g;
    g.rows = 2;
    g.cols = 3;
    g.x = k.place(BlockMode::WorkRun, {1, 2, 3});
    g.a = k.place(BlockMode::InputRun, {1, 1, 1, 2, 2, 2});
    k.inputs.pop_back();
    std::vector<double> out = k.run_kernel(TapeOp::gemv(g), 2, 6);
    EXPECT_EQ(out[0], 6.0);
    EXPECT_TRUE(std::isnan(out[1]));
}

// Solve: batch systems with exact solutions. Each matrix is a scaled
// permutation plus (for small n) an off-diagonal term, so elimination with
// partial pivoting stays exact.
struct SolveCase {
    const char* name;
    std::uint32_t n, k, batch;
    BlockMode a_mode, b_mode;
};

class SolveOps : public ::testing::TestWithParam<SolveCase> {};

TEST_P(SolveOps, SolutionsMatchTheChosenOnes) {
    const SolveCase& c = GetParam();
    const std::uint32_t n = c.n, k = c.k, batch = c.batch;
    std::vector<double> a(std::size_t{n} * n * batch, 0.0), b(std::size_t{n} * k * batch, 0.0);
    std::vector<double> x(b.size());
    for (std::uint32_t s = 0; s < batch; ++s) {
        double* m = &a[std::size_t{s} * n * n];
        // Row i has 4 at column (i + s + 1) mod n, so pivoting must reorder rows.
        for (std::uint32_t i = 0; i < n; ++i) m[i * n + (i + s + 1) % n] = 4.0;
        if (n >= 2) m[0 * n + (s + 1) % n] = 0.5 * 4.0, m[1 * n + (s + 1) % n] += 1.0;
        for (std::uint32_t r = 0; r < k; ++r) {
            double* xs = &x[(std::size_t{s} * k + r) * n];
            double* bs = &b[(std::size_t{s} * k + r) * n];
            for (std::uint32_t j = 0; j < n; ++j) xs[j] = static_cast<double>(static_cast<int>((j + 3 * r + s) % 5) - 2);
            for (std::uint32_t i = 0; i < n; ++i) {
                for (std::uint32_t j = 0; j < n; ++j) bs[i] += m[i * n + j] * xs[j];
            }
        }
    }
    Blocks kb;
    SolveOp op;
    op.n = n;
    op.nrhs = k;
    op.batch = batch;
    op.a = kb.place(c.a_mode, a);
    op.b = kb.place(c.b_mode, b);
    std::vector<double> out =
        kb.run_kernel(TapeOp::solve(op), n * k * batch, a.size() + b.size(), solve_workspace_len(n, k));
    EXPECT_EQ(out, x);
}

INSTANTIATE_TEST_SUITE_P(Interpreter, SolveOps,
                         ::testing::Values(SolveCase{"one_by_one", 1, 1, 1, BlockMode::InputRun, BlockMode::InputRun},
                                           SolveCase{"two_systems", 2, 1, 2, BlockMode::PoolList, BlockMode::WorkRun},
                                           SolveCase{"three_rhs", 3, 3, 2, BlockMode::WorkRun, BlockMode::PoolList},
                                           SolveCase{"batch_of_five", 4, 2, 5, BlockMode::InputRun, BlockMode::WorkRun},
                                           SolveCase{"blocked", 70, 2, 1, BlockMode::InputRun, BlockMode::InputRun}),
                         [](const ::testing::TestParamInfo<SolveCase>& info) { return std::string(info.param.name); });

// A Gemv over slots: A is slots 0..3 (2 x 2), x is the two slots at x_start,
// the product goes to slots 4 and 5.
Tape overlap_gemv(BlockOperand x) {
    TapeBuilder b;
    for (std::uint32_t s = 0; s < 6; ++s) b.op(TapeOp::constant(1.0 + s), s);
    GemvOp g;
    g.a = {BlockMode::WorkRun, 0};
    g.x = x;
    g.rows = 2;
    g.cols = 2;
    b.op(TapeOp::gemv(g), 4, 2).out(S(4)).out(S(5)).gather(2);
    return b.t;
}

TEST(Interpreter, KernelChecksBeforeAnythingRuns) {
    // x as a work run over slots 3 and 4 overlaps the output block 4..5.
    EXPECT_EQ(panic_text([] { run(overlap_gemv({BlockMode::WorkRun, 3}), {}); }), "kernel reads its own output block");
    // x as slots 2 and 3 ends where the output begins: no overlap.
    EXPECT_EQ(run(overlap_gemv({BlockMode::WorkRun, 2}), {}), (std::vector<double>{1 * 3 + 2 * 4, 3 * 3 + 4 * 4}));
    // The same slots 3 and 4 listed in the pool are gathered first, so the op runs.
    {
        Tape t = overlap_gemv({BlockMode::PoolList, 0});
        t.pool = {S(3).raw, S(4).raw};
        EXPECT_EQ(run(t, {}), (std::vector<double>{1 * 4 + 2 * 5, 3 * 4 + 4 * 5}));
    }
    // Output block past the slots.
    {
        Tape t = overlap_gemv({BlockMode::WorkRun, 0});
        t.dst.back() = 5;
        EXPECT_EQ(panic_text([&] { run(t, {}); }), "kernel output block past the work array");
    }
    // A work run that leaves the slots.
    {
        Tape t = overlap_gemv({BlockMode::WorkRun, 0});
        t.ops.back().w[2] = 3;  // A: slots 3..6 of 6
        EXPECT_EQ(panic_text([&] { run(t, {}); }), "range end index 7 out of range for slice of length 6");
    }
    // Epilogue words past the pool.
    {
        Tape t = overlap_gemv({BlockMode::WorkRun, 0});
        t.ops.back().w[5] = static_cast<std::uint32_t>(AddendMode::EpilogueOnly);
        t.pool = {0};
        EXPECT_EQ(panic_text([&] { run(t, {}); }), "range end index 2 out of range for slice of length 1");
    }
}

Tape small_solve(BlockMode a_mode, std::uint64_t gather, std::uint64_t scratch) {
    TapeBuilder b;
    b.refs({I(0)});
    SolveOp op;
    op.a = {a_mode, 0};
    op.b = {BlockMode::InputRun, 1};
    op.n = op.nrhs = op.batch = 1;
    b.op(TapeOp::solve(op), 0).out(S(0));
    b.t.gather_len = gather;
    b.t.scratch_len = scratch;
    return b.t;
}

TEST(Interpreter, SolveChecksItsGatherAreaAndScratch) {
    EXPECT_EQ(run(small_solve(BlockMode::PoolList, 1, 2), {4.0, 2.0}), (std::vector<double>{0.5}));
    EXPECT_EQ(panic_text([] { run(small_solve(BlockMode::InputRun, 0, 1), {4.0}); }),
              "range end index 1 out of range for slice of length 0");
    EXPECT_EQ(panic_text([] { run(small_solve(BlockMode::InputRun, 0, 1), {4.0, 2.0, 0.0}); }),
              "range end index 2 out of range for slice of length 1");
    // The list fits the work array only by reaching into the scratch: not allowed.
    EXPECT_EQ(panic_text([] { run(small_solve(BlockMode::PoolList, 0, 3), {4.0, 2.0}); }),
              "range end index 1 out of range for slice of length 0");
    // Work shorter than the gather area.
    Tape t = small_solve(BlockMode::InputRun, 4, 0);
    std::vector<double> work(2);
    EXPECT_EQ(panic_text([&] { t.interpret(std::vector<double>{4.0, 2.0}, work, 0, 1); }), "mid > len");
}

}  // namespace
}  // namespace kelto
