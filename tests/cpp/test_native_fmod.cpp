// Native fmod and round half away from zero against the C library, bit for
// bit (any NaN for a NaN), in one, two and four lanes: exact multiples, signed
// zeros, infinities, NaN, subnormals, quotients about 2^52 and 2^53 and far
// beyond (up to 2^2000, at every number of reduction steps the host takes),
// random pairs of several magnitudes; groups whose lanes split between the
// inline sequence and its slow path; values held in registers across a slow
// path; and the host calls that stay where the processor (or
// KELTO_SSE2) leaves out FMA or SSE4.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codegen/emit.h"
#include "codegen/lane_emit.h"
#include "fmod_pairs.h"
#include "jit_child.h"
#include "jit_disassembly.h"
#include "lane_programs.h"
#include "native_compile.h"
#include "tape_builder.h"
#include "x86/chunk_assembler.h"
#include "x86/cpu_flags.h"

namespace kelto {
namespace {

using namespace kelto::testing;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kSignallingNan = std::bit_cast<double>(0x7FF4000000000123ull);
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMax = std::numeric_limits<double>::max();
const double kTwo52 = std::ldexp(1.0, 52);
const double kTwo53 = std::ldexp(1.0, 53);

Tape fmod_tape() {
    TapeBuilder b;
    b.op(TapeOp::binary(BinaryKind::Mod, I(0), I(1)), 0).out(S(0));
    b.t.n_inputs = 2;
    return std::move(b.t);
}

Tape round_tape() {
    TapeBuilder b;
    b.op(TapeOp::unary(UnaryKind::Round, I(0)), 0).out(S(0));
    b.t.n_inputs = 1;
    return std::move(b.t);
}

// One lane, then every lane count this processor runs.
std::vector<std::uint64_t> widths() {
    std::vector<std::uint64_t> out = {1};
    for (std::uint64_t l : lane_counts()) out.push_back(l);
    return out;
}

// Every output of `tape` at every point (rows of d values), natively in
// `lanes` lanes (1: the one-lane program, a point per run).
std::vector<double> native_outputs(const Tape& tape, std::uint64_t lanes, const std::vector<double>& points,
                                   std::uint64_t d) {
    const std::uint64_t m = tape.outputs.size();
    if (lanes > 1) return run_eval(lane_program(tape, lanes), points, d, m);
    const auto program = compile_native(tape);
    if (!program) return {};
    std::vector<double> out;
    std::vector<double> work(program->work_len(), 0.0), point(std::max<std::uint64_t>(d, program->inputs_needed));
    std::vector<double> row(m);
    for (std::uint64_t i = 0; i < points.size() / d; ++i) {
        std::copy_n(points.begin() + static_cast<std::ptrdiff_t>(i * d), d, point.begin());
        program->run(point, work, row);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

bool same_bits(double got, double want) {
    if (std::isnan(want)) return std::isnan(got);
    return std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want);
}

// The single output at each point against `oracle` of the point's row, in
// every width; the first few disagreements are reported.
void expect_oracle(const Tape& tape, const std::vector<double>& points, std::uint64_t d,
                   const std::function<double(const double*)>& oracle) {
    for (std::uint64_t lanes : widths()) {
        const std::vector<double> got = native_outputs(tape, lanes, points, d);
        ASSERT_EQ(got.size(), points.size() / d) << lanes << " lanes";
        std::size_t wrong = 0;
        std::ostringstream first;
        first.precision(17);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const double want = oracle(points.data() + i * d);
            if (same_bits(got[i], want)) continue;
            if (++wrong <= 5) {
                first << "\n  (";
                for (std::uint64_t k = 0; k < d; ++k) first << (k ? ", " : "") << points[i * d + k];
                first << ") gave " << got[i] << ", expected " << want;
            }
        }
        EXPECT_EQ(wrong, 0u) << lanes << " lanes, " << got.size() << " points:" << first.str();
    }
}

// ---- fmod ------------------------------------------------------------------------

using Pairs = std::vector<std::pair<double, double>>;

// Each pair with both signs of either operand.
Pairs with_signs(const Pairs& pairs) {
    Pairs out;
    for (const auto& [a, b] : pairs) {
        for (double sa : {1.0, -1.0}) {
            for (double sb : {1.0, -1.0}) out.emplace_back(std::copysign(a, sa), std::copysign(b, sb));
        }
    }
    return out;
}

Pairs exact_multiples() {
    Pairs p;
    for (int y = 1; y < 200; ++y) {
        for (int k = 1; k <= 20; ++k) p.emplace_back(double(k) * y, double(y));
    }
    // Decimal divisors: the products round, so quotients fall just short of
    // or just past whole numbers, and the truncated quotient is one too many.
    for (double y : {0.1, 0.2, 0.3, 0.7, 1.1, 2.5, 1e-3, 123.456}) {
        for (int k = 1; k <= 60; ++k) {
            const double a = k * y;
            p.emplace_back(a, y);
            p.emplace_back(std::nextafter(a, 0.0), y);
            p.emplace_back(std::nextafter(a, kInf), y);
        }
    }
    return with_signs(p);
}

Pairs signed_zeros() {
    Pairs p;
    for (double other : {1.0, 2.5, 1e-310, kTiny, 1e300, kMax, kInf, kNan, 0.0}) {
        p.emplace_back(0.0, other);
        p.emplace_back(other, 0.0);
    }
    return with_signs(p);
}

Pairs infinities() {
    Pairs p;
    for (double other : {1.0, 0.5, 3.0, 1e300, kMax, 1e-310, kTiny, kMinNormal, 0.0, kInf, kNan}) {
        p.emplace_back(kInf, other);
        p.emplace_back(other, kInf);
    }
    return with_signs(p);
}

Pairs nans() {
    Pairs p;
    for (double nan : {kNan, kSignallingNan}) {
        for (double other : {1.0, 0.0, 1e300, 1e-310, kInf, kNan, kSignallingNan}) {
            p.emplace_back(nan, other);
            p.emplace_back(other, nan);
        }
    }
    return with_signs(p);
}

Pairs subnormals() {
    Pairs p;
    const double subs[] = {kTiny, 3 * kTiny, 1e-320, 1e-310, kMinNormal - kTiny};
    for (double s : subs) {
        for (double y : {1.0, 1e-300, kMinNormal, 3.5, 1e300}) p.emplace_back(s, y);
        for (double s2 : subs) p.emplace_back(s, s2);
        // Small and large quotients over subnormal divisors.
        for (double x : {kMinNormal, 1e-300, 1e-295, 1.0, 1e10}) p.emplace_back(x, s);
    }
    return with_signs(p);
}

// Quotients on either side of 2^52, where the inline form gives way, and of 2^53.
Pairs quotients_near_2_52() {
    Pairs p;
    for (double y : {1.0, 3.0, 0.1, 7.5, 1e-5, 1e100, 1e-300}) {
        for (double m : {kTwo52, kTwo53}) {
            for (double k = -3; k <= 3; ++k) {
                const double a = (m + k) * y;
                p.emplace_back(a, y);
                p.emplace_back(std::nextafter(a, 0.0), y);
                p.emplace_back(std::nextafter(a, kInf), y);
            }
        }
    }
    return with_signs(p);
}

Pairs huge_quotients() {
    Pairs p = {{1e300, 1e-300}, {kMax, kMinNormal}, {kMax, kTiny}, {kMax, 3.0}, {1e308, 0.1}, {std::ldexp(1.0, 60), 1.5},
               {1e20, 0.1}, {1e16, 3.0}, {1e22, 7.0}, {kMax, 1.0}, {1e200, 1e-200}};
    return with_signs(p);
}

// Random pairs of four kinds: moderate magnitudes, magnitudes spread over
// 2^-60 to 2^60 each (quotients far beyond 2^52 included), near multiples of
// the divisor, and any bit pattern at all.
Pairs random_pairs() {
    std::mt19937_64 rng(0xF30D);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-60, 60);
    Pairs p;
    constexpr int kEach = 25000;
    for (int i = 0; i < kEach; ++i) p.emplace_back(1000 * unit(rng), 10 * unit(rng));
    for (int i = 0; i < kEach; ++i) {
        p.emplace_back(std::ldexp(unit(rng), exponent(rng)), std::ldexp(unit(rng), exponent(rng)));
    }
    std::uniform_int_distribution<std::int64_t> multiple(0, 1000000);
    for (int i = 0; i < kEach; ++i) {
        const double b = std::ldexp(unit(rng), exponent(rng) / 4);
        double a = static_cast<double>(multiple(rng)) * b;
        for (std::uint64_t step = rng() % 5; step > 0; --step) a = std::nextafter(a, rng() % 2 ? kInf : -kInf);
        p.emplace_back(a, b);
    }
    for (int i = 0; i < kEach; ++i) p.emplace_back(std::bit_cast<double>(rng()), std::bit_cast<double>(rng()));
    return p;
}

struct FmodCase {
    const char* name;
    Pairs (*pairs)();
};

void PrintTo(const FmodCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> flatten(const Pairs& pairs) {
    std::vector<double> out;
    for (const auto& [a, b] : pairs) out.insert(out.end(), {a, b});
    return out;
}

double fmod_of(const double* row) { return std::fmod(row[0], row[1]); }

class NativeFmod : public ::testing::TestWithParam<FmodCase> {};

TEST_P(NativeFmod, EqualsTheCLibraryInEveryWidth) {
    expect_oracle(fmod_tape(), flatten(GetParam().pairs()), 2, fmod_of);
}

INSTANTIATE_TEST_SUITE_P(Operands, NativeFmod,
                         ::testing::Values(FmodCase{"exact_multiples", exact_multiples},
                                           FmodCase{"signed_zeros", signed_zeros},
                                           FmodCase{"infinities", infinities}, FmodCase{"nans", nans},
                                           FmodCase{"subnormals", subnormals},
                                           FmodCase{"quotients_near_2_52", quotients_near_2_52},
                                           FmodCase{"huge_quotients", huge_quotients},
                                           FmodCase{"far_quotients", far_quotient_pairs},
                                           FmodCase{"random_pairs", random_pairs}),
                         [](const ::testing::TestParamInfo<FmodCase>& info) { return std::string(info.param.name); });

// Groups of two and four points in which one lane needs the host and the
// others do not, the slow lane in every position: each lane keeps its own
// result, the inline ones included.
TEST(NativeFmodLanes, OneSlowLaneAmongInlineOnes) {
    const Pairs slow = {{1.0, 0.0}, {kInf, 2.0}, {3.0, kNan}, {1e300, 1e-300}, {-5.5, kInf}, {kNan, 1.0}};
    const Pairs fast = {{7.5, 2.0}, {-7.5, 2.0}, {5.3, -0.7}, {-0.0, 3.0}, {1e-310, 0.25}};
    for (std::uint64_t lanes : lane_counts()) {
        Pairs points;
        for (const auto& s : slow) {
            for (std::uint64_t at = 0; at < lanes; ++at) {
                for (std::uint64_t l = 0; l < lanes; ++l) points.push_back(l == at ? s : fast[(at + l) % fast.size()]);
            }
        }
        const std::vector<double> flat = flatten(points);
        const std::vector<double> got = run_eval(lane_program(fmod_tape(), lanes), flat, 2, 1);
        ASSERT_EQ(got.size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_TRUE(same_bits(got[i], std::fmod(points[i].first, points[i].second)))
                << lanes << " lanes, point " << i << ": fmod(" << points[i].first << ", " << points[i].second
                << ") gave " << got[i];
        }
    }
}

// Twelve values computed before an fmod and read after it, more than the
// volatile registers hold, so some sit in xmm2-xmm5 (and with four lanes in
// every ymm register): at points where the fmod takes its slow path and where
// it does not, every output equals the interpreter's.
TEST(NativeFmodLanes, ValuesInRegistersSurviveTheSlowPath) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(2)), 0)
        .op(TapeOp::binary_ref(OpKind::Add, I(0), I(2)), 1)
        .op(TapeOp::binary_ref(OpKind::Sub, I(2), I(0)), 2)
        .op(TapeOp::binary_ref(OpKind::Mul, S(0), S(1)), 3)
        .op(TapeOp::binary_ref(OpKind::Add, S(1), S(2)), 4)
        .op(TapeOp::binary_ref(OpKind::Sub, S(3), S(4)), 5)
        .op(TapeOp::binary_ref(OpKind::Mul, I(2), I(2)), 6)
        .op(TapeOp::binary_ref(OpKind::Add, S(6), S(0)), 7)
        .op(TapeOp::binary_ref(OpKind::Mul, S(7), S(1)), 8)
        .op(TapeOp::binary_ref(OpKind::Sub, S(8), S(2)), 9)
        .op(TapeOp::binary_ref(OpKind::Add, S(9), S(3)), 10)
        .op(TapeOp::binary_ref(OpKind::Mul, S(10), S(4)), 11)
        .op(TapeOp::binary(BinaryKind::Mod, I(0), I(1)), 12);
    // A chain reading every earlier value after the fmod.
    std::uint32_t acc = 12;
    for (std::uint32_t s = 0; s < 12; ++s) {
        b.op(TapeOp::binary_ref(s % 2 ? OpKind::Add : OpKind::Sub, S(acc), S(s)), 13 + s);
        acc = 13 + s;
    }
    for (std::uint32_t s = 0; s <= acc; ++s) b.out(S(s));
    b.t.n_inputs = 3;
    const Tape& tape = b.t;
    const std::vector<double> points = {
        1.0,  0.0,  2.0,   // zero divisor
        7.5,  2.0,  -3.0,  // inline
        1e300, 1e-300, 0.5,  // huge quotient
        -4.0, kNan, 1.25,  // NaN divisor
        9.0,  -4.0, 0.75,  // inline
        kInf, 3.0,  -2.0,  // infinite dividend
        6.0,  kInf, 1.5,   // infinite divisor
        -0.0, 5.0,  4.0,   // inline, -0.0
    };
    const std::uint64_t m = tape.outputs.size();
    for (std::uint64_t lanes : widths()) {
        const std::vector<double> got = native_outputs(tape, lanes, points, 3);
        ASSERT_EQ(got.size(), points.size() / 3 * m);
        for (std::size_t i = 0; i < points.size() / 3; ++i) {
            std::vector<double> work(tape.work_len(), 0.0), want(m);
            tape.eval(std::span<const double>(points).subspan(3 * i, 3), work, want);
            for (std::uint64_t j = 0; j < m; ++j) {
                EXPECT_TRUE(same_bits(got[i * m + j], want[j]))
                    << lanes << " lanes, point " << i << ", output " << j << ": " << got[i * m + j] << " vs "
                    << want[j];
            }
        }
    }
}

// ---- round half away from zero ----------------------------------------------------

std::vector<double> round_points() {
    std::vector<double> v = {0.0,  0.5,  1.5,  2.5,  0.49999999999999994, 1.4999999999999998, 2.4999999999999996,
                             0.3,  1e-310, kTiny, kMinNormal, kTwo52 - 0.5, kTwo52 - 1.5, kTwo52, kTwo52 + 1,
                             kTwo53, kTwo53 + 2, 4503599627370495.5, 1e300, kMax, kInf, kNan, kSignallingNan};
    std::mt19937_64 rng(0x20D);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-8, 60);
    for (int i = 0; i < 30000; ++i) v.push_back(std::ldexp(unit(rng), exponent(rng)));
    // Halves and their neighbours, where a rounding of the addition could tip the result.
    for (int i = 0; i < 10000; ++i) {
        const double half = std::ldexp(static_cast<double>(rng() % 1000000) + 0.5, -static_cast<int>(rng() % 3));
        v.insert(v.end(), {half, std::nextafter(half, 0.0), std::nextafter(half, kInf)});
    }
    for (int i = 0; i < 30000; ++i) v.push_back(std::bit_cast<double>(rng()));
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
    return v;
}

// C's round rounds halfway cases away from zero too.
TEST(NativeRound, EqualsTheCLibraryInEveryWidth) {
    expect_oracle(round_tape(), round_points(), 1, [](const double* x) { return std::round(*x); });
}

// ---- Which path the code takes ---------------------------------------------------

std::vector<std::string> chunk_text(const Tape& tape, std::uint64_t lanes) {
    const jit::LoweredTape ir = jit::lower_tape(tape);
    const jit::LiveEnds ends = jit::live_ends(ir, tape.n_slots, tape.outputs);
    jit::WorkLayout layout;
    layout.slots_len = tape.n_slots * lanes;
    layout.aux_end = layout.slots_len + jit::ChunkAssembler::fmod_staging_words(static_cast<jit::Lanes>(lanes));
    layout.work_len = layout.aux_end;
    const jit::ChunkCode code = lanes == 1   ? jit::emit_chunk(ir, 0, ir.ops.size(), layout, ends)
                                : lanes == 2 ? jit::emit_chunk_x2(ir, 0, ir.ops.size(), layout, ends)
                                             : jit::emit_chunk_x4(ir, 0, ir.ops.size(), layout, ends);
    std::vector<std::string> text;
    for (const auto& d : jit::testing_support::disassemble(code.code)) text.push_back(d.text);
    return text;
}

std::size_t count_prefix(const std::vector<std::string>& text, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// With FMA an fmod is inline (no host op counted, a fused multiply-add in the
// code, the host called only from the slow path, once per lane); without it,
// as under KELTO_SSE2, it is a host call per lane as before. Round likewise
// with SSE4.1.
TEST(NativeFmodPath, InlineExactlyWhereTheFlagsAllow) {
    const bool fmod = jit::fmod_inline(jit::cpu_flags());
    const bool round = jit::round_inline(jit::cpu_flags());
    const auto fmod_program = compile_native(fmod_tape());
    const auto round_program = compile_native(round_tape());
    ASSERT_TRUE(fmod_program && round_program);
    EXPECT_EQ(fmod_program->main_host_ops, fmod ? 0u : 1u);
    EXPECT_EQ(round_program->main_host_ops, round ? 0u : 1u);
    for (std::uint64_t lanes : widths()) {
        SCOPED_TRACE(::testing::Message() << lanes << " lanes");
        const std::vector<std::string> text = chunk_text(fmod_tape(), lanes);
        const std::string fma = lanes == 1 ? "vfnmadd231sd" : "vfnmadd231pd";
        EXPECT_EQ(count_prefix(text, fma), fmod ? 1u : 0u);
        EXPECT_EQ(count_prefix(text, "call"), lanes);
        EXPECT_EQ(count_prefix(text, "jne"), fmod ? 1u : 0u);
        const std::vector<std::string> rounded = chunk_text(round_tape(), lanes);
        EXPECT_EQ(count_prefix(rounded, "call"), round ? 0u : lanes);
    }
}

// The same tests in a process whose generated code keeps to SSE2: no FMA, so
// every fmod (and, without SSE4.1, every round) calls the host.
TEST(NativeFmodChild, HostCallsUnderSse2AgreeToo) {
    if (std::getenv("KELTO_SSE2") != nullptr) {
        EXPECT_FALSE(jit::cpu_flags().fma);
        EXPECT_FALSE(jit::fmod_inline(jit::cpu_flags()));
        GTEST_SKIP() << "this is the child";
    }
    EXPECT_EQ(jit::testing_support::rerun_self("Operands/NativeFmod.*:NativeFmodLanes.*:NativeRound.*:NativeFmodPath.*",
                                               {{"KELTO_SSE2", "1"}}),
              0)
        << "the SSE2 run failed";
}

}  // namespace
}  // namespace kelto
