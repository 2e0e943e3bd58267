// The backend's processor flags: the decision over environment and processor,
// and the process-wide value as a fresh process computes it, with KELTO_SSE2
// absent and present.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "x86/cpu_flags.h"
#include "jit_child.h"

namespace kelto::jit {
namespace {

TEST(CpuFlagsFor, EnvironmentAndProcessor) {
    struct Case {
        bool sse2_env;
        bool sse41, avx, fma;
        CpuFlags want;
    };
    const Case cases[] = {
        {false, true, true, true, {true, true, true}},
        {false, true, true, false, {true, true, false}},
        {false, true, false, false, {true, false, false}},
        // The feature cache never reports FMA without AVX; the flags do not trust it to.
        {false, true, false, true, {true, false, false}},
        {false, false, false, false, {false, false, false}},
        {true, true, true, true, {false, false, false}},
        {true, true, false, false, {false, false, false}},
    };
    for (const Case& c : cases) {
        CpuFeatures cpu;
        cpu.sse41 = c.sse41;
        cpu.avx = c.avx;
        cpu.fma = c.fma;
        CpuFlags got = cpu_flags_for(c.sse2_env, cpu);
        EXPECT_EQ(got.sse41, c.want.sse41);
        EXPECT_EQ(got.avx, c.want.avx);
        EXPECT_EQ(got.fma, c.want.fma);
    }
}

// fmod needs all three extensions, round only SSE4.1.
TEST(CpuFlagsFor, InlineFmodAndRound) {
    struct Case {
        CpuFlags flags;
        bool fmod, round;
    };
    const Case cases[] = {
        {{true, true, true}, true, true},
        {{true, true, false}, false, true},
        {{false, true, true}, false, false},
        {{true, false, true}, false, true},
        {{true, false, false}, false, true},
        {{false, false, false}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flags.sse41 << c.flags.avx << c.flags.fma);
        EXPECT_EQ(fmod_inline(c.flags), c.fmod);
        EXPECT_EQ(round_inline(c.flags), c.round);
    }
}

TEST(CpuFlags, FollowTheSharedFeatureCache) {
    if (std::getenv("KELTO_SSE2") != nullptr) GTEST_SKIP() << "KELTO_SSE2 is set for this process";
    EXPECT_EQ(cpu_flags().sse41, cpu_features().sse41);
    EXPECT_EQ(cpu_flags().avx, cpu_features().avx);
    EXPECT_EQ(cpu_flags().fma, cpu_features().fma);
}

TEST(CpuFlagsChild, Report) {
    const char* path = std::getenv("KELTO_TEST_CHILD_OUT");
    if (path == nullptr) GTEST_SKIP() << "runs as a child of CpuFlags.EnvironmentInChildProcess";
    const CpuFlags& first = cpu_flags();
    // Read once: a later change of the environment is not seen.
    if (std::getenv("KELTO_SSE2") != nullptr) {
        unsetenv("KELTO_SSE2");
    } else {
        setenv("KELTO_SSE2", "1", 1);
    }
    const CpuFlags& again = cpu_flags();
    std::ofstream(path) << first.sse41 << " " << first.avx << " " << first.fma << " " << again.sse41 << " "
                        << again.avx << " " << again.fma << "\n";
}

struct ChildFlags {
    int sse41 = -1, avx = -1, fma = -1, sse41_again = -1, avx_again = -1, fma_again = -1;
};

// Re-executes this test binary with KELTO_SSE2 set to `value` (null: absent).
ChildFlags run_child(const char* value) {
    std::string out_path = ::testing::TempDir() + "kelto_cpu_flags_child_" + std::to_string(getpid());
    EXPECT_EQ(testing_support::rerun_self("CpuFlagsChild.Report",
                                          {{"KELTO_SSE2", value}, {"KELTO_TEST_CHILD_OUT", out_path.c_str()}}),
              0);
    ChildFlags r;
    std::ifstream(out_path) >> r.sse41 >> r.avx >> r.fma >> r.sse41_again >> r.avx_again >> r.fma_again;
    std::remove(out_path.c_str());
    return r;
}

TEST(CpuFlags, EnvironmentInChildProcess) {
    const int sse41 = cpu_features().sse41 ? 1 : 0;
    const int avx = cpu_features().avx ? 1 : 0;
    const int fma = cpu_features().fma ? 1 : 0;
    struct Case {
        const char* value;
        int sse41, avx, fma;
    };
    // Presence alone counts, also for values that read as false; it gives up FMA too.
    const Case cases[] = {
        {nullptr, sse41, avx, fma}, {"", 0, 0, 0}, {"0", 0, 0, 0}, {"false", 0, 0, 0}, {"1", 0, 0, 0}};
    for (const Case& c : cases) {
        const char* label = c.value ? c.value : "<absent>";
        ChildFlags r = run_child(c.value);
        EXPECT_EQ(r.sse41, c.sse41) << label;
        EXPECT_EQ(r.avx, c.avx) << label;
        EXPECT_EQ(r.sse41_again, c.sse41) << label;
        EXPECT_EQ(r.avx_again, c.avx) << label;
        EXPECT_EQ(r.fma, c.fma) << label;
        EXPECT_EQ(r.fma_again, c.fma) << label;
    }
}

}  // namespace
}  // namespace kelto::jit
