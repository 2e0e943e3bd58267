// Batches of a native body on its lane programs: prolog, main and eval
// batches agree with the interpreter row by row whatever the lane programs a
// body keeps, with remapped rows and counts that leave partial groups.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "x86/cpu_flags.h"
#include "pipeline/native.h"
#include "runtime/native_body.h"
#include "random_tape.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using namespace kelto::testing;

std::shared_ptr<const jit::NativeBody> body_for(const Tape& tape, std::uint8_t lane_mode,
                                                std::optional<std::uint64_t> threshold) {
    jit::CompileConfig config{threshold, 1024, 0, lane_mode};
    // Random tapes read an input or two past their own; the rows cover them.
    const std::vector<std::uint8_t> flags(tape.n_inputs + 4, 1);
    auto r = jit::compile_native_body(tape, flags, tape.outputs.size(), config);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return nullptr;
    return std::dynamic_pointer_cast<const jit::NativeBody>(r.value());
}

std::vector<double> interpreted(const Tape& tape, std::span<const double> inputs) {
    std::vector<double> work(tape.work_len(), 0.0);
    std::vector<double> out(tape.outputs.size());
    tape.eval(inputs, work, out);
    return out;
}

struct BatchCase {
    const char* name;
    std::uint8_t lane_mode;
    std::optional<std::uint64_t> threshold;
    std::uint64_t rows;
    int kept;  // lane programs kept with AVX, without it at most the two-lane one; -1: as measured
};

class NativeLaneBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(NativeLaneBatches, PrologMainAndEvalBatchesEqualTheInterpreter) {
    const BatchCase& c = GetParam();
    Tape tape = random_tape(31, {4, 24, 700, 9, false});
    tape.prolog_len = 300;
    tape.state_len = tape.n_slots;
    auto body = body_for(tape, c.lane_mode, c.threshold);
    ASSERT_TRUE(body);
    if (c.kept >= 0) {
        EXPECT_EQ(body->lane_programs().size(), std::size_t(jit::cpu_flags().avx ? c.kept : std::min(c.kept, 1)));
    }
    const std::uint64_t d = tape.n_inputs + 4, m = tape.outputs.size(), s = tape.state_len, n = c.rows;
    std::mt19937_64 rng(9);
    std::vector<double> args(n * d);
    for (double& x : args) x = special_value(rng);
    // Rows in reverse: instance i uses row n - 1 - i.
    std::vector<std::uint32_t> remap;
    for (std::uint64_t i = 0; i < n; ++i) remap.push_back(static_cast<std::uint32_t>(n - 1 - i));
    const BatchLayout layout{std::span<const std::uint32_t>(remap), 0, d, s};
    std::vector<double> states(n * s, -1.0), out(n * m, -777.0), direct(n * m, -777.0);
    body->prolog_batch(args, states, layout);
    body->main_batch(args, states, out, layout);
    body->eval_batch(args, n, d, direct);
    for (std::uint64_t row = 0; row < n; ++row) {
        const std::vector<double> want = interpreted(tape, std::span<const double>(args).subspan(row * d, d));
        for (std::uint64_t j = 0; j < m; ++j) {
            SCOPED_TRACE(::testing::Message() << "row " << row << ", output " << j);
            EXPECT_SAME_DOUBLE(out[row * m + j], want[j]);
            EXPECT_SAME_DOUBLE(direct[row * m + j], want[j]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    LaneModes, NativeLaneBatches,
    ::testing::Values(BatchCase{"measured_7", 0, 65536, 7, -1}, BatchCase{"kept_all_7", 1, std::nullopt, 7, 2},
                      BatchCase{"kept_all_3", 1, std::nullopt, 3, 2}, BatchCase{"kept_all_13", 1, std::nullopt, 13, 2},
                      BatchCase{"one_lane_only", 2, std::nullopt, 7, 0}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// A body that calls another body or runs a dense kernel has no lane programs;
// its one-lane program still compiles.
TEST(NativeLaneBatches, KernelsLeaveABodyWithoutLanes) {
    TapeBuilder b;
    b.op(TapeOp::gemv(input_gemv_8x2()), 0, 8).out(S(0)).gather(16);
    b.t.n_inputs = 16;
    auto body = body_for(b.t, 1, std::nullopt);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->lane_programs().empty());
}

}  // namespace
}  // namespace kelto
