// Native code against the interpreter on random tapes: every op kind, several
// chunks, more live values than registers, at points full of NaN, infinities
// and signed zeros. Results must agree bit for bit (any NaN equals any NaN).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <cmath>
#include <random>
#include <vector>

#include "cpu_flags.h"
#include "native.h"
#include "random_tape.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using namespace kelto::testing;

std::unique_ptr<jit::NativeProgram> compile(const Tape& tape, std::uint64_t chunk_ops) {
    jit::CompileConfig config = jit::CompileConfig::for_programs();
    config.chunk_ops = chunk_ops;
    jit::CompileResult r = jit::compile_native_program(tape, config);
    if (!r.ok()) {
        ADD_FAILURE() << r.error().debug_text();
        return nullptr;
    }
    return std::move(r.value());
}

std::vector<double> interpreted(const Tape& tape, const std::vector<double>& inputs) {
    std::vector<double> work(tape.work_len(), 0.0);
    std::vector<double> out(tape.outputs.size());
    tape.eval(inputs, work, out);
    return out;
}

std::vector<double> native(const jit::NativeProgram& p, const std::vector<double>& inputs) {
    std::vector<double> padded = inputs;
    if (padded.size() < p.inputs_needed) padded.resize(p.inputs_needed, std::bit_cast<double>(kQuietNanBits));
    std::vector<double> work(p.work_len(), 0.0);
    std::vector<double> out(p.output_map.size());
    p.run(padded, work, out);
    return out;
}

void expect_same(const std::vector<double>& actual, const std::vector<double>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t j = 0; j < actual.size(); ++j) {
        if (std::isnan(expected[j]) && std::isnan(actual[j])) continue;
        EXPECT_EQ(bits(actual[j]), bits(expected[j])) << what << " output " << j << ": " << actual[j] << " vs "
                                                      << expected[j];
    }
}

struct DiffCase {
    std::uint64_t seed;
    RandomTapeOptions options;
    std::uint64_t chunk_ops = 1024;  // short chunks move many values across chunk boundaries
};

class NativeDifferential : public ::testing::TestWithParam<DiffCase> {};

TEST_P(NativeDifferential, NativeEqualsInterpreterBitForBit) {
    const DiffCase& c = GetParam();
    const Tape tape = random_tape(c.seed, c.options);
    auto program = compile(tape, c.chunk_ops);
    ASSERT_TRUE(program);
    EXPECT_GE(program->entry_points.size(), c.options.n_ops / c.chunk_ops);
    std::mt19937_64 rng(c.seed ^ 0x5EED);
    constexpr int kPoints = 24;
    std::vector<double> all;
    std::vector<double> expected_all;
    for (int p = 0; p < kPoints; ++p) {
        std::vector<double> inputs(c.options.n_inputs);
        for (double& x : inputs) x = special_value(rng);
        const std::vector<double> expected = interpreted(tape, inputs);
        expect_same(native(*program, inputs), expected, "run");
        all.insert(all.end(), inputs.begin(), inputs.end());
        expected_all.insert(expected_all.end(), expected.begin(), expected.end());
    }
    std::vector<double> many;
    program->eval_many(all, c.options.n_inputs, many);
    expect_same(many, expected_all, "eval_many");
}

INSTANTIATE_TEST_SUITE_P(RandomTapes, NativeDifferential,
                         ::testing::Values(DiffCase{1, {}}, DiffCase{2, {}}, DiffCase{3, {}},
                                           DiffCase{4, {4, 20, 3000, 12, true}},
                                           DiffCase{5, {3, 64, 2200, 40, false}},
                                           DiffCase{6, {8, 16, 1500, 16, true}},
                                           DiffCase{7, {5, 40, 1200, 20, true}, 7}));

extern "C" char** environ;

// The same comparisons with generated code and dense kernels kept to two
// lanes and SSE2: this binary again, with KELTO_SSE2 set, which both read once
// per process.
TEST(NativeDifferentialChild, TwoLanesAgreeToo) {
    if (std::getenv("KELTO_SSE2") != nullptr) {
        EXPECT_FALSE(jit::cpu_flags().avx);
        EXPECT_FALSE(jit::cpu_flags().sse41);
        GTEST_SKIP() << "this is the child";
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.emplace_back("KELTO_SSE2=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=RandomTapes/NativeDifferential.*:Edges/NativeOneOp.*:NativeProgram.*";
    char* argv[] = {self, filter.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, &quiet, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the two-lane run failed; status " << status;
}

}  // namespace
}  // namespace kelto
