/*
 * Tests how the SIMD width is chosen and that both widths give the same results. Pure decision
 * tests check `four_lanes_for`, `fma_usable` and the cached CPU features against fixed bit tables
 * and the compiler's own CPU probe. A threaded test checks that `simd_four_lanes` reads its choice
 * once and keeps it. Child processes run with different KELTO_SSE2 values, and each reports its
 * lane choice plus a digest of every kernel's output, which must match the parent's digest. A last
 * test disassembles the binary and requires VEX or ymm instructions to appear only in functions
 * under kelto::simd::avx.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cpu_features.h"
#include "semantics/semantics.h"
#include "simd/simd.h"
#include "jit_child.h"
#include "simd_test_support.h"
#include "tape/eval.h"

namespace kelto::simd_test {
namespace {

// Every CPUID leaf-1 ECX bit the four-lane path needs; each case below clears one of them to show
// it is required.
constexpr std::uint32_t kAllCpuBits = kCpuidXsave | kCpuidOsxsave | kCpuidAvx;
// The XCR0 bits for the XMM and YMM state; both must be set, as the two one-bit cases below show.
constexpr std::uint64_t kAllOsBits = kXcr0Xmm | kXcr0Ymm;

// Any KELTO_SSE2 value picks two lanes even when every hardware bit is set; otherwise four lanes
// need all the bits in both masks.
TEST(SimdLaneChoice, DecisionTable) {
    struct Case {
        bool sse2_env;
        std::uint32_t ecx;
        std::uint64_t xcr0;
        bool four;
    };
    const Case cases[] = {
        {false, kAllCpuBits, kAllOsBits, true},
        {false, kAllCpuBits | kCpuidSse41, kAllOsBits | 0xE0, true},  // other bits do not matter
        {true, kAllCpuBits, kAllOsBits, false},                         // KELTO_SSE2 wins
        {false, kAllCpuBits & ~kCpuidXsave, kAllOsBits, false},
        {false, kAllCpuBits & ~kCpuidOsxsave, kAllOsBits, false},
        {false, kAllCpuBits & ~kCpuidAvx, kAllOsBits, false},
        {false, kAllCpuBits, kXcr0Xmm, false},  // the OS does not save the YMM state
        {false, kAllCpuBits, kXcr0Ymm, false},
        {false, 0, 0, false},
        {false, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, true},
        {true, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(four_lanes_for(c.sse2_env, c.ecx, c.xcr0), c.four)
            << c.sse2_env << " " << std::hex << c.ecx << " " << c.xcr0;
    }
}

TEST(SimdLaneChoice, FeatureCacheAgreesWithTheCompiler) {
    const CpuFeatures& f = cpu_features();
    // Two calls give the same address, so the features are one shared object rather than being
    // read again on each call.
    EXPECT_EQ(&f, &cpu_features());
    __builtin_cpu_init();
    EXPECT_EQ(f.sse41, __builtin_cpu_supports("sse4.1") != 0);
    EXPECT_EQ(f.avx, __builtin_cpu_supports("avx") != 0);
    // The cached flags must also agree with the pure helpers applied to the cached raw registers.
    EXPECT_EQ(f.avx, avx_usable(f.leaf1_ecx, f.xcr0));
    EXPECT_EQ(f.fma, __builtin_cpu_supports("fma") != 0 && f.avx);
    EXPECT_EQ(f.fma, fma_usable(f.leaf1_ecx, f.xcr0));
}

// FMA's encodings are VEX: usable only where AVX is, whatever CPUID says of FMA.
TEST(SimdLaneChoice, FmaNeedsItsBitAndUsableAvx) {
    struct Case {
        std::uint32_t ecx;
        std::uint64_t xcr0;
        bool fma;
    };
    const Case cases[] = {
        {kAllCpuBits | kCpuidFma, kAllOsBits, true},
        {kAllCpuBits, kAllOsBits, false},
        {kAllCpuBits | kCpuidFma, kXcr0Xmm, false},
        {(kAllCpuBits & ~kCpuidAvx) | kCpuidFma, kAllOsBits, false},
        {(kAllCpuBits & ~kCpuidOsxsave) | kCpuidFma, kAllOsBits, false},
        {kCpuidFma, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fma_usable(c.ecx, c.xcr0), c.fma) << std::hex << c.ecx << " " << c.xcr0;
    }
}

// Each ctest case runs in its own process, so this is the process's first read.
TEST(SimdLaneChoice, ReadOnceAndKept) {
    // Works out the expected choice from the environment as it is now, before anything has asked
    // for the lane width.
    const bool expected = four_lanes_for(std::getenv("KELTO_SSE2") != nullptr, cpu_features().leaf1_ecx,
                                         cpu_features().xcr0);
    std::atomic<int> disagree{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Eight threads race on the first call; the atomic count of threads that saw a different
        // answer must stay zero.
        threads.emplace_back([&] { disagree += simd_four_lanes() != expected; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(disagree.load(), 0);
    // Flips KELTO_SSE2 after the first read: the answer must not change, which shows the choice is
    // cached. The old value is then put back.
    const char* old = std::getenv("KELTO_SSE2");
    std::string saved = old ? old : "";
    if (old) {
        unsetenv("KELTO_SSE2");
    } else {
        setenv("KELTO_SSE2", "1", 1);
    }
    EXPECT_EQ(simd_four_lanes(), expected);
    if (old) {
        setenv("KELTO_SSE2", saved.c_str(), 1);
    } else {
        unsetenv("KELTO_SSE2");
    }
}

// A digest of every public entry's output bits on fixed inputs (NaN as one value).
std::uint64_t kernel_fingerprint() {
    // Hash seed; each value is xor-ed in and then multiplied, so the order of values matters.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const std::vector<double>& v) {
        for (double x : v) {
            // Every NaN hashes as one bit pattern, so two NaNs with different payloads still give
            // equal digests.
            std::uint64_t bits = std::isnan(x) ? 0x7FF8000000000000ull : std::bit_cast<std::uint64_t>(x);
            h = (h ^ bits) * 1099511628211ull;
        }
    };
    auto a = wide_values(37 * 29, 1), b = wide_values(13 * 29, 2), c = wide_values(37 * 13, 3);
    mix({dot(std::span(a).first(29), b)});
    std::vector<double> out(37 * 13);
    matvec(a, std::span(b).first(29), 37, 29, out);
    mix(out);
    matmul_nt(a, b, 37, 29, 13, out);
    mix(out);
    std::vector<std::uint32_t> words(37 * 13);
    for (std::uint32_t w : {0u, 1u, 2u, 3u}) {
        std::fill(words.begin(), words.end(), w);
        // Runs once for each uniform word value 0 to 3, with c passed as the extra operand.
        matmul_nt_epilogue(a, b, 37, 29, 13, c.data(), c.size(), words, out);
        mix(out);
    }
    // Mixed words: i=0 gives 4, i=3 gives 3, i=5 gives 1|4|(2<<3)=21, i=10 gives 2|4|(5<<3)=46.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = i % 4 | (i % 5 == 0 ? 4u | (i / 2) << 3 : 0u);
    // The same shape with no extra operand (null, length 0).
    matmul_nt_epilogue(a, b, 37, 29, 13, nullptr, 0, words, out);
    mix(out);
    // The interpreter's Dot, through the dense dot entry.
    for (std::uint32_t n : {1u, 3u, 4u, 9u, 16u, 29u}) {
        Tape t;
        // A one-op tape: the pool lists inputs 0 to 2n-1, and a Dot over n pairs writes slot 0,
        // which is the only output. For n=3 it reads inputs 0 to 5.
        for (std::uint32_t i = 0; i < 2 * n; ++i) t.pool.push_back(ValueRef::input(i).raw);
        t.ops.push_back(TapeOp::dot(0, n));
        t.dst.push_back(0);
        t.outputs.push_back(ValueRef::slot(0));
        t.n_slots = 1;
        t.gather_len = 2 * n;
        std::vector<double> in(a.begin(), a.begin() + 2 * n), work(t.work_len()), res(1);
        t.eval(in, work, res);
        mix(res);
    }
    for (std::size_t n : {2, 3, 4, 8, 16, 17, 40, 70, 512}) {
        // Small systems use two right-hand sides in a batch of 7; larger ones use three in a batch
        // of 1. For example, n=17 gives 289 matrix values and 51 right-hand values.
        const std::size_t k = n <= 16 ? 2 : 3, batch = n <= 16 ? 7 : 1;
        auto sa = random_values(n * n * batch, n), sb = random_values(n * k * batch, n + 1);
        std::vector<double> x(n * k * batch), work(solve_workspace_len(n, k));
        solve_batch(sa, sb, n, k, batch, x, work);
        mix(x);
    }
    return h;
}

// Run only as a child of the test below: reports its lane choice and digest.
TEST(SimdLaneChild, Report) {
    const char* path = std::getenv("KELTO_TEST_CHILD_OUT");
    // Without the output path this is an ordinary run, so the test does nothing.
    if (path == nullptr) GTEST_SKIP() << "runs as a child of SimdLaneChoice.EnvironmentInChildProcess";
    std::ofstream(path) << simd_four_lanes() << " " << kernel_fingerprint() << "\n";
}

// The defaults, -1 and 0, stay in place when no report could be read, so a -1 never matches an
// expected 0 or 1.
struct ChildReport {
    int four_lanes = -1;
    std::uint64_t fingerprint = 0;
};

// Re-executes this test binary with KELTO_SSE2 set to `value` (null: absent).
ChildReport run_child(const char* value) {
    // The parent's pid in the file name keeps separate runs of this binary from sharing one report
    // file.
    std::string out_path = testing::TempDir() + "kelto_lane_child_" + std::to_string(getpid());
    EXPECT_EQ(jit::testing_support::rerun_self("SimdLaneChild.Report",
                                               {{"KELTO_SSE2", value}, {"KELTO_TEST_CHILD_OUT", out_path.c_str()}}),
              0);
    ChildReport r;
    // If the child wrote nothing, the stream fails and the defaults are kept; the file is deleted
    // either way.
    std::ifstream(out_path) >> r.four_lanes >> r.fingerprint;
    std::remove(out_path.c_str());
    return r;
}

TEST(SimdLaneChoice, EnvironmentInChildProcess) {
    const bool avx = cpu_features().avx;
    // The digest is computed with whichever width this process picked, and each child must
    // reproduce it.
    const std::uint64_t here = kernel_fingerprint();
    struct Case {
        const char* value;
        int four_lanes;
    };
    // Only an absent variable allows four lanes, and only on an AVX machine. Any present value,
    // even empty or "0", gives two.
    const Case cases[] = {{nullptr, avx ? 1 : 0}, {"", 0}, {"0", 0}, {"1", 0}};
    for (const Case& c : cases) {
        ChildReport r = run_child(c.value);
        EXPECT_EQ(r.four_lanes, c.four_lanes) << (c.value ? c.value : "<absent>");
        // Both widths write the same bits (this process runs whichever the flag picked).
        EXPECT_EQ(r.fingerprint, here) << (c.value ? c.value : "<absent>");
    }
}

// No function outside kelto::simd::avx may contain AVX (VEX-encoded or ymm)
// instructions: the four-lane code must be reachable only through the flag.
TEST(SimdIsa, BaselineCodeHasNoAvx) {
    char self[4096] = {};
    // The zeroed buffer and the size minus one leave a terminating null, because readlink does not
    // write one.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string cmd = std::string("objdump -d -C --no-show-raw-insn '") + self + "' 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string function;
    std::size_t avx_in_avx = 0;
    std::vector<std::string> leaks;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        // A function header in objdump output starts in column 0 and ends in ">:"; the name is
        // taken from between '<' and ">:".
        if (s.size() > 2 && s[0] != ' ' && s.find(">:") != std::string::npos) {
            function = s.substr(s.find('<') + 1);
            function = function.substr(0, function.rfind(">:"));
            continue;
        }
        std::size_t tab = s.find('\t');
        if (tab == std::string::npos) continue;
        std::string insn = s.substr(tab + 1);
        // An instruction counts as VEX if it uses a ymm register or its mnemonic starts with 'v'.
        // verr and verw are excluded because they are legacy instructions, not VEX ones.
        bool vex = insn.find("%ymm") != std::string::npos ||
                   (insn[0] == 'v' && insn.rfind("verr", 0) != 0 && insn.rfind("verw", 0) != 0);
        if (!vex) continue;
        if (function.find("kelto::simd::avx::") != std::string::npos) {
            ++avx_in_avx;
        } else if (leaks.empty() || leaks.back() != function) {
            leaks.push_back(function);
        }
    }
    int rc = pclose(pipe);
    // A failed objdump that found nothing is treated as the tool being missing, not as a pass.
    if (rc != 0 && avx_in_avx == 0) GTEST_SKIP() << "objdump not available";
    // Requires at least one hit inside the avx namespace, which shows the scan really saw AVX
    // code.
    EXPECT_GT(avx_in_avx, 0u);
    for (const std::string& f : leaks) ADD_FAILURE() << "AVX instruction outside kelto::simd::avx: " << f;
}

}  // namespace
}  // namespace kelto::simd_test
