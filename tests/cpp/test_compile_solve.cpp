// Linear systems in the compiled tape: every component lowers with its system,
// systems that share a matrix become one solve with several right-hand sides,
// small independent systems of one shape one batched solve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile/phases.h"
#include "graph/graph.h"
#include "input_graph.h"
#include "semantics/semantics.h"
#include "tape/dump.h"

namespace kelto {
namespace {

using test::InputGraph;


std::vector<SolveOp> solves(const Tape& t) {
    std::vector<SolveOp> out;
    for (const TapeOp& op : t.ops) {
        if (op.kind() == OpKind::Solve) out.push_back(op.as_solve());
    }
    return out;
}

TEST(CompileSolve, OneSystem) {
    InputGraph in(6);
    std::vector<NodeId> x = in.g.solve(in.take(0, 4), in.take(4, 2));
    Tape t = in.compile({x[1], x[0]});
    EXPECT_EQ(dump_tape(t), "    0: s0 <- Solve(2x2 i0..i4, i4..i6) -> 2\noutputs [s1, s0]\n");
    EXPECT_EQ(t.scratch_len, solve_workspace_len(2, 1));
    EXPECT_EQ(t.gather_len, 2u * (2 + 1));
}

// A system of which one component is read still solves for all of them.
TEST(CompileSolve, OneComponentRead) {
    InputGraph in(12);
    std::vector<NodeId> x = in.g.solve(in.take(0, 9), in.take(9, 3));
    Tape t = in.compile({x[2]});
    ASSERT_EQ(solves(t).size(), 1u);
    EXPECT_EQ(solves(t)[0].n, 3u);
    EXPECT_EQ(t.n_slots, 3u);
    EXPECT_EQ(t.outputs, (std::vector<ValueRef>{ValueRef::slot(2)}));
}

TEST(CompileSolve, SystemsSharingAMatrix) {
    InputGraph in(8);
    std::vector<NodeId> m = in.take(0, 4);
    std::vector<NodeId> x = in.g.solve(m, in.take(4, 2));
    std::vector<NodeId> y = in.g.solve(m, in.take(6, 2));
    Tape t = in.compile({y[0], x[1]});
    EXPECT_EQ(dump_tape(t), "    0: s0 <- SolveMany(2x2 i0..i4, 2 rhs i4..i8) -> 4\noutputs [s2, s1]\n");
}

TEST(CompileSolve, SmallSystemsBatch) {
    InputGraph in(36);
    std::vector<NodeId> outs;
    for (std::uint32_t s = 0; s < 3; ++s) {
        std::vector<NodeId> x = in.g.solve(in.take(12 * s, 9), in.take(12 * s + 9, 3));
        outs.push_back(x[s]);
    }
    Tape t = in.compile(outs);
    ASSERT_EQ(solves(t).size(), 1u);
    SolveOp s = solves(t)[0];
    EXPECT_EQ(s.n, 3u);
    EXPECT_EQ(s.nrhs, 1u);
    EXPECT_EQ(s.batch, 3u);
    EXPECT_EQ(s.a.mode, BlockMode::PoolList);
    // Entry s's component s: c + s * n.
    EXPECT_EQ(t.outputs, (std::vector<ValueRef>{ValueRef::slot(0), ValueRef::slot(4), ValueRef::slot(8)}));
    // The matrices first, then the right-hand sides, entry by entry.
    std::vector<std::uint32_t> expected;
    for (std::uint32_t e = 0; e < 3; ++e) {
        for (std::uint32_t i = 0; i < 9; ++i) expected.push_back(ValueRef::input(12 * e + i).raw);
    }
    for (std::uint32_t e = 0; e < 3; ++e) {
        for (std::uint32_t i = 9; i < 12; ++i) expected.push_back(ValueRef::input(12 * e + i).raw);
    }
    EXPECT_EQ(t.pool, expected);
    EXPECT_EQ(t.gather_len, 3u * (3 + 1) * 3);
}

TEST(CompileSolve, SmallSystemsBatchDump) {
    InputGraph in(12);
    std::vector<NodeId> x = in.g.solve(in.take(0, 4), in.take(4, 2));
    std::vector<NodeId> y = in.g.solve(in.take(6, 4), in.take(10, 2));
    EXPECT_EQ(dump_tape(in.compile({y[1], x[0]})),
              "    0: s0 <- SolveBatch(2 of 2x2 [i0, i1, i2, i3, i6, i7, i8, i9], 1 rhs [i4, i5, i10, i11]) -> 4\n"
              "outputs [s3, s0]\n");
}

struct BatchCase {
    const char* name;
    std::uint32_t n;       // system size
    std::uint32_t rhs;     // right-hand sides per matrix
    std::uint32_t groups;  // matrices
    std::vector<std::uint32_t> batches;  // batch of each Solve op
};

class CompileSolveShapes : public ::testing::TestWithParam<BatchCase> {};

// Independent systems, `rhs` per matrix: shared matrices join first, then
// groups of at most 16 x 16 with at most 4 right-hand sides batch.
TEST_P(CompileSolveShapes, Batches) {
    const BatchCase& c = GetParam();
    std::uint32_t per_group = c.n * c.n + c.rhs * c.n;
    InputGraph in(per_group * c.groups);
    std::vector<NodeId> outs;
    for (std::uint32_t gi = 0; gi < c.groups; ++gi) {
        std::uint32_t base = gi * per_group;
        std::vector<NodeId> m = in.take(base, c.n * c.n);
        for (std::uint32_t r = 0; r < c.rhs; ++r) {
            outs.push_back(in.g.solve(m, in.take(base + c.n * c.n + r * c.n, c.n))[0]);
        }
    }
    Tape t = in.compile(outs);
    std::vector<std::uint32_t> batches;
    for (const SolveOp& s : solves(t)) {
        batches.push_back(s.batch);
        EXPECT_EQ(s.nrhs, c.rhs);
    }
    EXPECT_EQ(batches, c.batches);
}

const BatchCase kBatchCases[] = {
    {"Sixteen", 16, 1, 2, {2}},
    {"SeventeenNeverBatch", 17, 1, 2, {1, 1}},
    {"FourRightHandSides", 2, 4, 2, {2}},
    {"FiveRightHandSidesNeverBatch", 2, 5, 2, {1, 1}},
    {"PairsOfSharedMatrices", 2, 2, 2, {2}},
};

INSTANTIATE_TEST_SUITE_P(Compile, CompileSolveShapes, ::testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A system whose right-hand side reads another's solution has a higher group
// level: the two never join.
TEST(CompileSolve, DependentSystemsStayApart) {
    InputGraph in(10);
    std::vector<NodeId> m = in.take(0, 4);
    std::vector<NodeId> x = in.g.solve(m, in.take(4, 2));
    std::vector<NodeId> y = in.g.solve(m, {x[0], in.syms[6]});
    Tape t = in.compile({y[1]});
    EXPECT_EQ(dump_tape(t),
              "    0: s0 <- Solve(2x2 i0..i4, i4..i6) -> 2\n    1: s2 <- Solve(2x2 i0..i4, [s0, i6]) -> 2\n"
              "outputs [s3]\n");
}

// Pure and impure systems of one shape never join; the pure one goes to the prolog.
TEST(CompileSolve, PurityKeepsSystemsApart) {
    InputGraph in(12);
    std::vector<NodeId> x = in.g.solve(in.take(0, 4), in.take(4, 2));
    std::vector<NodeId> y = in.g.solve(in.take(6, 4), in.take(10, 2));
    std::vector<std::uint8_t> pure(12, 1);
    pure[11] = 0;
    Tape t = compile_tape(in.g, std::vector<NodeId>{x[0], y[0]}, in.ids, std::span<const std::uint8_t>(pure));
    ASSERT_EQ(solves(t).size(), 2u);
    EXPECT_EQ(t.prolog_len, 1u);
    EXPECT_EQ(t.state_len, 2u);
}

// The size of a system from its range length: exact across the whole u64
// range, the top included, where the double estimate rounds up to 2^32.
TEST(CompileSolve, IntegerSquareRoot) {
    const std::uint64_t max_root = 0xFFFFFFFFu;
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {0, 0}, {1, 1}, {3, 1}, {4, 2}, {6, 2}, {12, 3}, {272, 16}, {306, 17},
        {(1ull << 52) + 1, 1u << 26},
        {max_root * max_root - 1, 0xFFFFFFFEu},
        {max_root * max_root, 0xFFFFFFFFu},
        {~std::uint64_t{0}, 0xFFFFFFFFu},
    };
    for (auto [v, root] : cases) EXPECT_EQ(isqrt(v), root) << v;
}

}  // namespace
}  // namespace kelto
