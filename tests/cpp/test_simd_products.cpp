/*
 * Checks the dot, matvec, matmul_nt and matmul_nt epilogue kernels bit for bit against scalar
 * lane-order references, at every width from widths() and through the public span entries. Outputs
 * are prefilled with NaN, so any slot still NaN afterwards was never written; this is how the
 * tests show that nothing is stored past the needed length or before a failed length check.
 * Failure cases capture the panic message with panic_text and compare it exactly. The epilogue
 * tests rebuild the expected result with ref_epilogue from products computed by ref_dot, then
 * compare each route the packed words can select.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "simd/simd.h"
#include "simd_test_support.h"

namespace kelto::simd_test {
namespace {

// Sentinel fill: a slot still NaN after a call was not written by it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A subnormal product, rounded at compile time.
constexpr double kSubnormal = 1e-300 * 1e-10;
// Positive but below the smallest normal double, so a kernel that flushes subnormals to zero would
// return 0 instead.
static_assert(kSubnormal > 0.0 && kSubnormal < std::numeric_limits<double>::min());

TEST(SimdDot, LaneOrderAtEverySize) {
    // The sizes include 0 and sit on and beside multiples of 4, 8, 16 and 32, so both full blocks
    // and leftover tails are reached.
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 11, 15, 16, 17, 19, 31, 32, 33, 64, 100}) {
        auto a = wide_values(n, 10 + n);
        auto b = wide_values(n + 3, 20 + n);  // longer b: only its first n values count
        // ref_dot fixes the wanted bits; each width and both public entries must reproduce them
        // exactly, not just closely.
        double want = ref_dot(a.data(), b.data(), n);
        for (const Width& w : widths()) {
            // The width entry takes each operand's length separately; here b's length is n + 3, so
            // a longer second operand must be accepted.
            EXPECT_TRUE(same_bits(w.dot(a.data(), n, b.data(), b.size()), want)) << w.name << " n=" << n;
        }
        EXPECT_TRUE(same_bits(dot(a, b), want)) << n;
        EXPECT_TRUE(same_bits(dot_two_lanes(a, b), want)) << n;
    }
}

TEST(SimdDot, FixedCases) {
    struct Case {
        std::vector<double> a, b;
        double want;
    };
    const Case cases[] = {
        {{1e16, 1, -1e16, 1}, {1, 1, 1, 1}, 0.0},  // a left-to-right sum gives 1.0
        {{}, {}, 0.0},
        {{-0.0}, {1.0}, 0.0},  // +0.0 + -0.0
        {{kInf, 1}, {1, 1}, kInf},
        {{kInf, 1, 1, 1, -kInf}, {1, 1, 1, 1, 1}, kNaN},
        {{1e-300, 0, 0, 0, 1e-300}, {1e-10, 0, 0, 0, 1e-10}, kSubnormal + kSubnormal},  // no flush to zero
    };
    // same_bits must hold for each case at each width, so the sign of the zero result and the NaN
    // from kInf + -kInf both count.
    for (const Case& c : cases) {
        for (const Width& w : widths()) {
            double got = w.dot(c.a.data(), c.a.size(), c.b.data(), c.b.size());
            EXPECT_TRUE(same_bits(got, c.want)) << w.name << " got " << got;
        }
    }
}

TEST(SimdDot, ShortSecondOperandFails) {
    std::vector<double> a(5, 1.0), b(4, 1.0);
    for (const Width& w : widths()) {
        EXPECT_EQ(panic_text([&] { w.dot(a.data(), 5, b.data(), 4); }), "dot operands of one length") << w.name;
    }
    EXPECT_EQ(panic_text([&] { dot(a, b); }), "dot operands of one length");
}

TEST(SimdMatvec, EachRowIsItsLaneOrder) {
    for (std::size_t m : {0, 1, 3, 4, 5, 6, 7, 8, 9}) {
        for (std::size_t n : {0, 1, 3, 4, 5, 8, 9, 16, 17, 33}) {
            auto a = wide_values(m * n, 100 * m + n);
            auto x = wide_values(n, 7 + n);
            for (const Width& w : widths()) {
                // Two NaN slots past m must survive, showing that only m outputs are written even
                // when out is longer.
                std::vector<double> out(m + 2, kNaN);
                w.matvec(a.data(), a.size(), x.data(), x.size(), m, n, out.data(), out.size());
                for (std::size_t i = 0; i < m; ++i) {
                    // Row i is the n values starting at a[i * n]; its output must equal ref_dot of
                    // that row with x.
                    double want = ref_dot(a.data() + i * n, x.data(), n);
                    EXPECT_TRUE(same_bits(out[i], want)) << w.name << " m=" << m << " n=" << n << " i=" << i;
                }
                EXPECT_TRUE(std::isnan(out[m]) && std::isnan(out[m + 1])) << "wrote past m";
            }
        }
    }
}

TEST(SimdMatvec, LengthContract) {
    // The message names all three length conditions; each case below breaks exactly one of them.
    const std::string msg = "assertion failed: a.len() >= m * n && x.len() >= n && out.len() >= m";
    std::vector<double> a(12, 1.0), x(4, 1.0), out(3, kNaN);
    struct Case {
        std::size_t a_len, x_len, out_len, m, n;
    };
    // One short each for a (11 < 12), x (3 < 4) and out (2 < 3). The last case has zero rows but x
    // of 3 < n = 4, so even an empty call checks x.
    const Case cases[] = {{11, 4, 3, 3, 4}, {12, 3, 3, 3, 4}, {12, 4, 2, 3, 4}, {0, 3, 0, 0, 4}};
    for (const Width& w : widths()) {
        for (const Case& c : cases) {
            EXPECT_EQ(panic_text([&] { w.matvec(a.data(), c.a_len, x.data(), c.x_len, c.m, c.n, out.data(), c.out_len); }),
                      msg)
                << w.name;
            // out[0] still NaN shows the length check runs before any store.
            EXPECT_TRUE(std::isnan(out[0])) << "written before the check";
        }
    }
    EXPECT_EQ(panic_text([&] { matvec(std::span(a).first(11), x, 3, 4, out); }), msg);
}

TEST(SimdMatmulNt, EachOutputIsItsLaneOrder) {
    for (std::size_t m : {1, 2, 3, 4, 5, 7, 8, 9}) {
        for (std::size_t k : {0, 1, 3, 4, 5, 8, 16, 17, 35}) {
            for (std::size_t n : {1, 2, 3, 5, 6}) {
                auto a = wide_values(m * k, 1000 * m + 10 * k + n);
                auto b = wide_values(n * k, 2000 * m + 10 * k + n);
                std::vector<double> want(m * n);
                for (std::size_t i = 0; i < m; ++i) {
                    // b is stored as n rows of k values, so output (i, j) is the dot of row i of a
                    // with row j of b.
                    for (std::size_t j = 0; j < n; ++j) want[i * n + j] = ref_dot(a.data() + i * k, b.data() + j * k, k);
                }
                for (const Width& w : widths()) {
                    std::vector<double> out(m * n + 1, kNaN);
                    // The braced list carries the output pointer and length, then the addend and
                    // word pointers with their lengths; the plain Product step is given none.
                    w.nt(simd::NtStep::Product, a.data(), a.size(), b.data(), b.size(), m, k, n,
                         {out.data(), out.size(), nullptr, 0, nullptr, 0});
                    // The extra final slot must stay NaN: exactly m * n outputs are written.
                    EXPECT_TRUE(std::isnan(out.back()));
                    out.pop_back();
                    EXPECT_EQ(first_difference(out, want), -1) << w.name << " " << m << "x" << k << "x" << n;
                }
                std::vector<double> out(m * n);
                matmul_nt(a, b, m, k, n, out);
                EXPECT_EQ(first_difference(out, want), -1);
            }
        }
    }
}

// With m or n zero, matmul_nt writes nothing. With depth k zero, each output is the empty sum:
// +0.0 for Product and -0.0 for Negated, with null a and b because nothing is read.
TEST(SimdMatmulNt, EmptyShapesAndZeroDepth) {
    std::vector<double> a(8, 1.0), b(8, 1.0), out(8, kNaN);
    matmul_nt(a, b, 0, 2, 3, out);
    matmul_nt(a, b, 3, 2, 0, out);
    for (double v : out) EXPECT_TRUE(std::isnan(v));
    for (const Width& w : widths()) {
        std::vector<double> o(6, kNaN);
        w.nt(simd::NtStep::Product, nullptr, 0, nullptr, 0, 2, 0, 3, {o.data(), 6, nullptr, 0, nullptr, 0});
        for (double v : o) EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0u) << w.name;  // +0.0
        w.nt(simd::NtStep::Negated, nullptr, 0, nullptr, 0, 2, 0, 3, {o.data(), 6, nullptr, 0, nullptr, 0});
        // Only the sign bit set: -0.0.
        for (double v : o) EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0x8000000000000000u) << w.name;
    }
}

TEST(SimdMatmulNt, LengthContract) {
    std::vector<double> a(6), b(6), out(4);
    EXPECT_EQ(panic_text([&] { matmul_nt(std::span(a).first(5), b, 2, 3, 2, out); }),
              "assertion failed: a.len() >= m * k && b.len() >= n * k && out.len() >= m * n");
    EXPECT_EQ(panic_text([&] { matmul_nt(a, b, 2, 3, 2, std::span(out).first(3)); }),
              "assertion failed: a.len() >= m * k && b.len() >= n * k && out.len() >= m * n");
    for (const Width& w : widths()) {
        EXPECT_EQ(panic_text([&] {
                      // The width entry's up-front message has no out clause; a short out is
                      // caught later, store by store.
                      w.nt(simd::NtStep::Product, a.data(), 6, b.data(), 5, 2, 3, 2, {out.data(), 4, nullptr, 0, nullptr, 0});
                  }),
                  "assertion failed: a.len() >= m * k && b.len() >= n * k")
            << w.name;
        // The tiled loop checks each store: the first output past out_len fails.
        std::vector<double> o(4, kNaN);
        EXPECT_EQ(panic_text([&] {
                      // Four outputs but out_len 3: the store to index 3 fails as index 3 of
                      // length 3, and o[3] stays NaN.
                      w.nt(simd::NtStep::Product, a.data(), 6, b.data(), 6, 2, 3, 2, {o.data(), 3, nullptr, 0, nullptr, 0});
                  }),
                  index_error(3, 3))
            << w.name;
        EXPECT_TRUE(std::isnan(o[3]));
    }
}

// The rewrite of the epilogue words, written from their definition: outputs in
// increasing order; the addend is the product's output (w >> 3) for bit 2, else
// c[idx], else the output itself.
std::vector<double> ref_epilogue(const std::vector<double>& p, const std::vector<std::uint32_t>& words,
                                 const std::vector<double>* c) {
    std::vector<double> out = p;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t w = words[i];
        // The low two bits choose the step: 0 keeps the product, 3 negates it, 1 gives addend
        // minus product, 2 gives product plus addend.
        std::uint32_t mode = w & 3u;
        if (mode == 0) continue;
        if (mode == 3) {
            out[i] = -out[i];
            continue;
        }
        // With bit 2, the addend is output w >> 3 as rewritten so far: earlier indices already
        // hold their final value, later ones still hold the raw product. Without c, the addend is
        // the output itself, so mode 1 gives 0 and mode 2 doubles it.
        double x = (w & 4u) ? out.at(w >> 3) : (c ? (*c)[i] : out[i]);
        out[i] = mode == 1 ? x - out[i] : out[i] + x;
    }
    return out;
}

struct EpilogueCase {
    const char* name;
    std::size_t m, k, n;
    bool with_c;
    // Builds the word vector for a given output count, m * n.
    std::vector<std::uint32_t> (*words)(std::size_t count);
};

std::vector<std::uint32_t> all(std::size_t count, std::uint32_t w) { return std::vector<std::uint32_t>(count, w); }

std::vector<std::uint32_t> mixed_modes(std::size_t count) {
    std::vector<std::uint32_t> w(count);
    // For i = 0..4 this gives modes 0, 3, 2, 2, 1, so all four steps appear and repeats are
    // irregular.
    for (std::size_t i = 0; i < count; ++i) w[i] = static_cast<std::uint32_t>((i * 7 + i / 3) % 4);
    return w;
}

// Words that read other outputs, earlier and later ones, whose own words
// rewrite them or not.
std::vector<std::uint32_t> cross_refs(std::size_t count) {
    std::vector<std::uint32_t> w = mixed_modes(count);
    for (std::size_t i = 0; i < count; i += 3) {
        // Every third word gets bit 2 and mode 2 or 1. With count 45, i = 0 targets output 1
        // (later) and i = 9 targets 46 % 45 = 1 (earlier).
        std::uint32_t target = static_cast<std::uint32_t>((i * 5 + 1) % count);
        w[i] = (i % 2 ? 1u : 2u) | 4u | (target << 3);
    }
    return w;
}

// Index 999 is out of range, so it is paired only with modes 0 and 3; those must ignore the addend
// index without reading it.
const EpilogueCase kEpilogueCases[] = {
    {"all0", 5, 7, 3, true, [](std::size_t c) { return all(c, 0); }},
    {"all0 bit2", 5, 7, 3, true, [](std::size_t c) { return all(c, 4 | (999u << 3)); }},
    {"all1 c", 5, 7, 3, true, [](std::size_t c) { return all(c, 1); }},
    {"all2 c", 6, 9, 5, true, [](std::size_t c) { return all(c, 2); }},
    {"all3", 6, 9, 5, false, [](std::size_t c) { return all(c, 3); }},
    {"all3 bit2 out of range", 5, 4, 3, true, [](std::size_t c) { return all(c, 3 | 4 | (999u << 3)); }},
    {"all1 no c", 5, 7, 3, false, [](std::size_t c) { return all(c, 1); }},
    {"all2 no c", 5, 7, 3, false, [](std::size_t c) { return all(c, 2); }},
    {"all1 bit2", 4, 5, 2, true, [](std::size_t c) { return all(c, 1 | 4 | (3u << 3)); }},
    {"mixed c", 9, 13, 7, true, mixed_modes},
    {"mixed no c", 9, 13, 7, false, mixed_modes},
    {"cross refs c", 9, 6, 5, true, cross_refs},
    {"cross refs no c", 7, 6, 3, false, cross_refs},
    {"single output", 1, 3, 1, true, [](std::size_t c) { return all(c, 1); }},
};

TEST(SimdMatmulNtEpilogue, EveryRouteMatchesTheWords) {
    for (const EpilogueCase& ec : kEpilogueCases) {
        const std::size_t count = ec.m * ec.n;
        auto a = wide_values(ec.m * ec.k, 31 * count);
        auto b = wide_values(ec.n * ec.k, 37 * count);
        auto c = wide_values(count, 41 * count);
        auto words = ec.words(count);
        std::vector<double> p(count);
        for (std::size_t i = 0; i < ec.m; ++i) {
            for (std::size_t j = 0; j < ec.n; ++j) p[i * ec.n + j] = ref_dot(a.data() + i * ec.k, b.data() + j * ec.k, ec.k);
        }
        std::vector<double> want = ref_epilogue(p, words, ec.with_c ? &c : nullptr);
        // Words and outputs past m n are neither read nor written.
        std::vector<std::uint32_t> long_words = words;
        // The extra word has every bit set; it must be neither read nor applied, so the extra
        // output stays NaN.
        long_words.push_back(0xFFFFFFFFu);
        std::vector<double> out(count + 1, kNaN);
        // The addend is passed as a pointer and length, null and 0 when the case has none.
        matmul_nt_epilogue(a, b, ec.m, ec.k, ec.n, ec.with_c ? c.data() : nullptr, ec.with_c ? c.size() : 0,
                           long_words, out);
        EXPECT_TRUE(std::isnan(out.back())) << ec.name;
        out.pop_back();
        EXPECT_EQ(first_difference(out, want), -1) << ec.name;
    }
}

TEST(SimdMatmulNtEpilogue, EachStepInBothWidths) {
    const std::size_t m = 7, k = 10, n = 5, count = m * n;
    auto a = wide_values(m * k, 1);
    auto b = wide_values(n * k, 2);
    auto c = wide_values(count, 3);
    auto words = mixed_modes(count);
    std::vector<double> p(count);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) p[i * n + j] = ref_dot(a.data() + i * k, b.data() + j * k, k);
    }
    struct Case {
        simd::NtStep step;
        std::vector<std::uint32_t> words;
    };
    // Each uniform step is paired with the word value that ref_epilogue treats the same way:
    // Product 0, Negated 3, AddendMinusProduct 1, AddendPlusProduct 2. PerWord gets the mixed
    // words.
    const Case cases[] = {{simd::NtStep::Product, all(count, 0)},
                          {simd::NtStep::Negated, all(count, 3)},
                          {simd::NtStep::AddendMinusProduct, all(count, 1)},
                          {simd::NtStep::AddendPlusProduct, all(count, 2)},
                          {simd::NtStep::PerWord, words}};
    for (const Width& w : widths()) {
        for (const Case& cs : cases) {
            std::vector<double> out(count);
            w.nt(cs.step, a.data(), a.size(), b.data(), b.size(), m, k, n,
                 {out.data(), count, c.data(), count, cs.words.data(), count});
            EXPECT_EQ(first_difference(out, ref_epilogue(p, cs.words, &c)), -1)
                << w.name << " step " << int(cs.step);
        }
    }
}

TEST(SimdMatmulNtEpilogue, Failures) {
    const std::size_t m = 4, k = 3, n = 2, count = m * n;
    auto a = wide_values(m * k, 5);
    auto b = wide_values(n * k, 6);
    auto c = wide_values(count, 7);
    std::vector<std::uint32_t> ones = all(count, 1);
    auto run = [&](std::span<const double> aa, std::size_t mm, std::size_t nn, const double* cc, std::size_t c_len,
                   std::span<const std::uint32_t> ww, std::span<double> out) {
        return panic_text([&] { matmul_nt_epilogue(aa, b, mm, k, nn, cc, c_len, ww, out); });
    };
    std::vector<double> out(count, kNaN);
    EXPECT_EQ(run(std::span(a).first(11), m, n, c.data(), count, ones, out),
              "assertion failed: a.len() >= m * k && b.len() >= n * k && out.len() >= m * n");
    // Seven words for eight outputs fail as a range check on the whole word block.
    EXPECT_EQ(run(a, m, n, c.data(), count, std::span(ones).first(7), out), range_error(8, 7));
    // Zero rows do not return early here: the call fails at index 0 of an empty length.
    EXPECT_EQ(run(a, 0, n, c.data(), count, ones, out), index_error(0, 0));
    // Uniform addend route: the addend block is checked as a whole first.
    EXPECT_EQ(run(a, m, n, c.data(), 7, ones, out), range_error(8, 7));
    // None of the failures above stored anything.
    for (double v : out) EXPECT_TRUE(std::isnan(v)) << "written before a failed check";
    // Mixed route: the first output whose addend is missing fails; the tile
    // stores rows in order here (m = 4, n = 2), so outputs 0..4 are written.
    std::vector<std::uint32_t> mixed = ones;
    // One mode-2 word among mode 1 makes the words non-uniform, so the addend is read per output.
    mixed[1] = 2;
    EXPECT_EQ(run(a, m, n, c.data(), 5, mixed, out), index_error(5, 5));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(std::isnan(out[i]), i >= 5) << i;
    // Fix-up route: a word naming an output past the product fails after the product is stored.
    std::vector<std::uint32_t> bad = mixed;
    // Mode 3 ignores the addend, yet on this mixed route the named index 8 (count 8) is still
    // checked. The uniform all3 case with index 999 passes.
    bad[6] = 3 | 4 | (8u << 3);
    std::fill(out.begin(), out.end(), kNaN);
    EXPECT_EQ(run(a, m, n, c.data(), count, bad, out), index_error(8, 8));
    // out[7] holds a value: the product tile was stored before the failing fix-up ran.
    EXPECT_FALSE(std::isnan(out[7]));
}

}  // namespace
}  // namespace kelto::simd_test
