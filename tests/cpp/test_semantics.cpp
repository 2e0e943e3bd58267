/*
 * Checks the numeric kernels against glibc, closed forms and fixed bit patterns. unary_eval and
 * binary_eval must equal the C library bit for bit wherever no clamp applies, and must give set
 * results at the clamps, poles, signed zeros and NaN inputs. powi_eval, reduce_values, cmp_eval,
 * neg_eval and select_takes_then are each held to one exact rounding order or bit pattern.
 * Signalling NaNs are passed through every kind to fix which results come back quieted and which
 * come back as copies. apply_epilogue, the solve workspace and the host entry points are checked
 * for their word encoding, their region layout and the text of their bounds panics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "fmod_pairs.h"
#include "panic_text.h"
#include "semantics/semantics.h"
#include "simd/simd.h"

namespace kelto {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// Above 80, Exp is expected to be e^80 * (1 + (x - 80)), so 81 gives 2 * kExp80, 80.5 gives 1.5 *
// kExp80 and 1000 gives 921 * kExp80.
constexpr double kExp80 = 5.54062238439351e34;
// The value Ln must give for every argument at or below 1e-30: zeros of both signs, negatives and
// -inf all land here.
constexpr double kLnFloor = -69.07755278982137;
constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kPiSquared = 9.869604401089358;

// Raw bit views, so signed zeros and NaN payloads can be built and compared exactly.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Hides a value from the optimiser so that library calls in the tests run in
// glibc at run time instead of being folded by the compiler's own arithmetic.
double opaque(double x) {
    volatile double v = x;
    return v;
}

// Prints the 64 bits as 16 hex digits, so failure messages show NaN signs and payloads that
// printing the value would hide.
std::string hex(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(bits(x)));
    return buf;
}

// Exact bits, except that any NaN matches any NaN.
::testing::AssertionResult same_value(double got, double want) {
    // NaNs are matched first because their sign and payload bits vary; the bit comparison after it
    // tells +0.0 from -0.0, which == would treat as equal.
    if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " (" << hex(got) << "), want " << want << " ("
                                         << hex(want) << ")";
}

// Measures |a - b| in steps of the double spacing just above |b|: for b = 1.0 the spacing is
// 2^-52, so a = 1 + 2^-52 is 1.0 away. Equal values return 0 first, which keeps two equal
// infinities from computing inf - inf.
double ulp_distance(double a, double b) {
    if (a == b) return 0;
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), kInf) - std::fabs(b));
}

// --- unary_eval ------------------------------------------------------------

struct UnaryCase {
    UnaryKind kind;
    double x;
    double want;  // compared bit for bit; any NaN matches any NaN
};

TEST(UnaryEval, EdgeCases) {
    // Worked rounding cases: 0.49999999999999994 + 0.5 rounds to 1.0 in double arithmetic, yet
    // Round must give 0.0; 2^52 + 1 is already whole and must come back unchanged; 2^51 + 0.5 is a
    // true half and goes away from zero to 2^51 + 1. Lgamma is 0 at 1 and 2 because Gamma is 1 at
    // both.
    const UnaryCase cases[] = {
        // exp: a straight line of slope e^80 above 80
        {UnaryKind::Exp, 81.0, 2.0 * kExp80},
        {UnaryKind::Exp, 1000.0, 921.0 * kExp80},
        {UnaryKind::Exp, 80.5, 1.5 * kExp80},
        {UnaryKind::Exp, kInf, kInf},
        {UnaryKind::Exp, -kInf, 0.0},
        {UnaryKind::Exp, kNan, kNan},
        // ln: clamped at and below 1e-30
        {UnaryKind::Ln, 0.0, kLnFloor},
        {UnaryKind::Ln, -0.0, kLnFloor},
        {UnaryKind::Ln, -5.0, kLnFloor},
        {UnaryKind::Ln, -kInf, kLnFloor},
        {UnaryKind::Ln, 1e-30, kLnFloor},
        {UnaryKind::Ln, 1e-300, kLnFloor},
        {UnaryKind::Ln, 1.0, 0.0},
        {UnaryKind::Ln, kInf, kInf},
        {UnaryKind::Ln, kNan, kNan},
        // sqrt: +0.0 at and below zero
        {UnaryKind::Sqrt, -0.0, 0.0},
        {UnaryKind::Sqrt, -4.0, 0.0},
        {UnaryKind::Sqrt, -kInf, 0.0},
        {UnaryKind::Sqrt, 0.0, 0.0},
        {UnaryKind::Sqrt, 2.0, 1.4142135623730951},
        {UnaryKind::Sqrt, kInf, kInf},
        {UnaryKind::Sqrt, kNan, kNan},
        // sign keeps zeros and NaN
        {UnaryKind::Sign, -0.0, -0.0},
        {UnaryKind::Sign, 0.0, 0.0},
        {UnaryKind::Sign, kNan, kNan},
        {UnaryKind::Sign, -3.5, -1.0},
        {UnaryKind::Sign, 5e-324, 1.0},
        {UnaryKind::Sign, -kInf, -1.0},
        // abs clears the sign bit only, keeping a NaN's payload
        {UnaryKind::Abs, from_bits(0xFFF8000000000123ull), from_bits(0x7FF8000000000123ull)},
        {UnaryKind::Abs, -0.0, 0.0},
        {UnaryKind::Abs, -kInf, kInf},
        {UnaryKind::Abs, -2.5, 2.5},
        // round: halves away from zero
        {UnaryKind::Round, 0.5, 1.0},
        {UnaryKind::Round, -0.5, -1.0},
        {UnaryKind::Round, 2.5, 3.0},
        {UnaryKind::Round, -2.5, -3.0},
        {UnaryKind::Round, 1.5, 2.0},
        {UnaryKind::Round, 0.49999999999999994, 0.0},
        {UnaryKind::Round, -0.49999999999999994, -0.0},
        {UnaryKind::Round, -0.0, -0.0},
        {UnaryKind::Round, 4503599627370497.0, 4503599627370497.0},
        {UnaryKind::Round, 2251799813685248.5, 2251799813685249.0},
        {UnaryKind::Round, -kInf, -kInf},
        // asin / acos outside [-1, 1]
        {UnaryKind::Asin, 1.5, kNan},
        {UnaryKind::Acos, -1.0000000000000002, kNan},
        {UnaryKind::Asin, 1.0, 1.5707963267948966},
        {UnaryKind::Acos, -1.0, 3.141592653589793},
        // lgamma drops the sign of Gamma
        {UnaryKind::Lgamma, 1.0, 0.0},
        {UnaryKind::Lgamma, 2.0, 0.0},
        // digamma: poles, infinities
        {UnaryKind::Digamma, 0.0, from_bits(kQuietNanBits)},
        {UnaryKind::Digamma, -0.0, from_bits(kQuietNanBits)},
        {UnaryKind::Digamma, -3.0, from_bits(kQuietNanBits)},
        {UnaryKind::Digamma, -kInf, from_bits(kQuietNanBits)},
        {UnaryKind::Digamma, kInf, kInf},
        {UnaryKind::Digamma, kNan, kNan},
        // trigamma: poles, infinities
        {UnaryKind::Trigamma, 0.0, kInf},
        {UnaryKind::Trigamma, -0.0, kInf},
        {UnaryKind::Trigamma, -2.0, kInf},
        {UnaryKind::Trigamma, -kInf, kInf},
        {UnaryKind::Trigamma, kInf, 0.0},
        {UnaryKind::Trigamma, kNan, kNan},
        // rand_uniform reference values
        {UnaryKind::RandUniform, 0.0, 0.8833108082136426},
        {UnaryKind::RandUniform, 1.0, 0.5345422839126993},
    };
    // same_value makes each -0.0 expectation strict while letting kNan stand for any NaN; the
    // kind's name and argument label a failure.
    for (const UnaryCase& c : cases) {
        EXPECT_TRUE(same_value(unary_eval(c.kind, c.x), c.want))
            << unary_name(c.kind) << "(" << c.x << ")";
    }
}

TEST(UnaryEval, ExactBitsWhereTheResultIsANan) {
    // A pole of digamma gives the positive quiet NaN, not the negative default
    // NaN of 0/0; a quiet NaN argument of digamma or trigamma passes through
    // untouched.
    EXPECT_EQ(bits(unary_eval(UnaryKind::Digamma, -3.0)), kQuietNanBits);
    // A negative quiet NaN with a payload; unlike a pole, it must come out with all 64 bits
    // intact, sign included.
    const double payload = from_bits(0xFFF8000000000ABCull);
    EXPECT_EQ(bits(unary_eval(UnaryKind::Digamma, payload)), 0xFFF8000000000ABCull);
    EXPECT_EQ(bits(unary_eval(UnaryKind::Trigamma, payload)), 0xFFF8000000000ABCull);
}

TEST(UnaryEval, ClampBoundariesMeetTheLibrary) {
    // At the boundaries themselves and just past them the library takes over.
    EXPECT_TRUE(same_value(unary_eval(UnaryKind::Exp, 80.0), std::exp(opaque(80.0))));
    // Ln's clamp covers 1e-30 itself, so the next double above it is the first argument handed on
    // to std::log; for sqrt the smallest subnormal is the first argument past its clamp at zero.
    const double above_floor = std::nextafter(1e-30, kInf);
    EXPECT_TRUE(same_value(unary_eval(UnaryKind::Ln, above_floor), std::log(opaque(above_floor))));
    EXPECT_TRUE(same_value(unary_eval(UnaryKind::Sqrt, 5e-324), std::sqrt(opaque(5e-324))));
    // The straight line continues exp without a jump: e^80 per unit of x.
    EXPECT_NEAR(unary_eval(UnaryKind::Exp, 81.0) / unary_eval(UnaryKind::Exp, 80.0), 2.0, 1e-15);
    // lgamma is ln |Gamma|: Gamma(-1/2) = -2 sqrt(pi).
    EXPECT_NEAR(unary_eval(UnaryKind::Lgamma, -0.5), std::log(2.0 * std::sqrt(3.141592653589793)), 1e-15);
}

// The kinds served by glibc give glibc's bits wherever no clamp applies.
TEST(UnaryEval, LibraryKindsMatchGlibcBitForBit) {
    // Each kind is paired with the library call it must equal and a predicate for where no clamp
    // applies; the predicates are written as !(x > 80.0) and the like, so NaN counts as inside and
    // is compared too.
    struct Row {
        UnaryKind kind;
        double (*library)(double);
        bool (*in_domain)(double);
    };
    auto any = [](double) { return true; };
    const Row rows[] = {
        {UnaryKind::Exp, [](double x) { return std::exp(x); }, [](double x) { return !(x > 80.0); }},
        {UnaryKind::Ln, [](double x) { return std::log(x); }, [](double x) { return !(x <= 1e-30); }},
        {UnaryKind::Sqrt, [](double x) { return std::sqrt(x); }, [](double x) { return !(x <= 0.0); }},
        {UnaryKind::Sin, [](double x) { return std::sin(x); }, any},
        {UnaryKind::Cos, [](double x) { return std::cos(x); }, any},
        {UnaryKind::Sinh, [](double x) { return std::sinh(x); }, any},
        {UnaryKind::Cosh, [](double x) { return std::cosh(x); }, any},
        {UnaryKind::Tanh, [](double x) { return std::tanh(x); }, any},
        {UnaryKind::Atan, [](double x) { return std::atan(x); }, any},
        {UnaryKind::Floor, [](double x) { return std::floor(x); }, any},
        {UnaryKind::Tan, [](double x) { return std::tan(x); }, any},
        {UnaryKind::Log10, [](double x) { return std::log10(x); }, any},
        {UnaryKind::Log2, [](double x) { return std::log2(x); }, any},
        {UnaryKind::Log1p, [](double x) { return std::log1p(x); }, any},
        {UnaryKind::Expm1, [](double x) { return std::expm1(x); }, any},
        {UnaryKind::Cbrt, [](double x) { return std::cbrt(x); }, any},
        {UnaryKind::Abs, [](double x) { return std::fabs(x); }, any},
        {UnaryKind::Ceil, [](double x) { return std::ceil(x); }, any},
        {UnaryKind::Round, [](double x) { return std::round(x); }, any},
        {UnaryKind::Trunc, [](double x) { return std::trunc(x); }, any},
        {UnaryKind::Asin, [](double x) { return std::asin(x); }, any},
        {UnaryKind::Acos, [](double x) { return std::acos(x); }, any},
        {UnaryKind::Asinh, [](double x) { return std::asinh(x); }, any},
        {UnaryKind::Acosh, [](double x) { return std::acosh(x); }, any},
        {UnaryKind::Atanh, [](double x) { return std::atanh(x); }, any},
        {UnaryKind::Erf, [](double x) { return std::erf(x); }, any},
        {UnaryKind::Erfc, [](double x) { return std::erfc(x); }, any},
        {UnaryKind::Lgamma, [](double x) { int s; return lgamma_r(x, &s); }, any},
        {UnaryKind::Tgamma, [](double x) { return std::tgamma(x); }, any},
    };
    // Fixed points cover both zeros, the exp and ln clamp edges with a neighbour each (79.999,
    // 1.5e-30), subnormals, large arguments of both signs, NaN, the infinities and the odd integer
    // 2^52 + 1.
    std::vector<double> points = {0.0,   -0.0,    1.0,   -1.0,   0.5,    -0.5,   2.0,    -2.0,  3.0,
                                  80.0,  79.999,  700.0, -700.0, 1e-300, 1e-310, 1e300,  -1e300, 0.999999,
                                  1e-30, 1.5e-30, kInf,  -kInf,  kNan,   1e15,   -3.75,  171.5, 4503599627370497.0};
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> wide(-60.0, 60.0);
    std::uniform_real_distribution<double> unit(-1.2, 1.2);
    for (int i = 0; i < 400; ++i) points.push_back(wide(rng));
    for (int i = 0; i < 100; ++i) points.push_back(unit(rng));
    for (double k = -10.0; k <= 10.0; k += 0.5) points.push_back(k);  // halves and integers for the roundings

    for (const Row& row : rows) {
        for (double x : points) {
            // Arguments inside a clamp are skipped here; EdgeCases pins their results.
            if (!row.in_domain(x)) continue;
            EXPECT_TRUE(same_value(unary_eval(row.kind, x), row.library(opaque(x))))
                << unary_name(row.kind) << "(" << x << ")";
        }
    }
}

struct Reference {
    double x;
    double want;
};

// Closed forms: psi(1) = -gamma, psi(1/2) = -gamma - 2 ln 2, psi(n) = H(n-1) - gamma,
// psi(x + 1) = psi(x) + 1/x; the rest are 20-digit references.
TEST(UnaryEval, DigammaAgreesWithClosedForms) {
    const double ln2 = 0.6931471805599453;
    // Worked: psi(6) = H(5) - gamma with H(5) = 1 + 1/2 + 1/3 + 1/4 + 1/5 = 137/60, and psi(10) =
    // H(9) - gamma = 7129/2520. Stepping psi(x) = psi(x + 1) - 1/x down from 1/2 gives psi(-1/2) =
    // psi(1/2) + 2 and psi(-5/2) = psi(1/2) + 2 + 2/3 + 0.4, since 1/0.5, 1/1.5 and 1/2.5 are 2,
    // 2/3 and 0.4.
    const Reference cases[] = {
        {1.0, -kEulerGamma},
        {0.5, -kEulerGamma - 2.0 * ln2},
        {-0.5, -kEulerGamma - 2.0 * ln2 + 2.0},                 // reflected once
        {-2.5, -kEulerGamma - 2.0 * ln2 + 2.0 + 2.0 / 3 + 0.4},  // reflected once
        {2.0, 1.0 - kEulerGamma},
        {6.0, 137.0 / 60.0 - kEulerGamma},  // no recurrence step
        {10.0, 7129.0 / 2520.0 - kEulerGamma},
        {100.0, 4.6001618527380874002},
        {7.25, 1.9104535268837360284},
        {-7.3, 4.3373073055100501422},
        {1e-8, -100000000.57721564636},
    };
    for (const Reference& c : cases) {
        // The bound is relative with a floor of 1: an absolute 5e-9 while |want| < 1, and about
        // 0.5 for digamma(1e-8), which is near -1e8.
        double got = unary_eval(UnaryKind::Digamma, c.x);
        // The six-term series after shifting to 6 is good to a few 1e-9.
        EXPECT_NEAR(got, c.want, 5e-9 * std::max(1.0, std::fabs(c.want))) << "digamma(" << c.x << ")";
    }
}

// Closed forms: psi'(1) = pi^2/6, psi'(1/2) = pi^2/2, psi'(x) = psi'(x + 1) + 1/x^2.
TEST(UnaryEval, TrigammaAgreesWithClosedForms) {
    // Worked: psi'(6) = pi^2/6 - (1 + 1/4 + 1/9 + 1/16 + 1/25) after five recurrence steps up from
    // 1, and psi'(-1/2) = psi'(1/2) + 1/(1/2)^2 = pi^2/2 + 4.
    const Reference cases[] = {
        {1.0, kPiSquared / 6.0},
        {0.5, kPiSquared / 2.0},
        {-0.5, kPiSquared / 2.0 + 4.0},  // reflected once
        {2.0, kPiSquared / 6.0 - 1.0},
        {6.0, kPiSquared / 6.0 - (1.0 + 1.0 / 4 + 1.0 / 9 + 1.0 / 16 + 1.0 / 25)},
        {-2.5, 9.5392466449891237539},
        {7.25, 0.14787923315893216965},
        {-7.3, 14.951383181433921153},
        {100.0, 0.010050166663333571395},
        {1e-8, 10000000000000001.226},
    };
    for (const Reference& c : cases) {
        double got = unary_eval(UnaryKind::Trigamma, c.x);
        // Relative bound 1e-9 with a floor of 1: trigamma(1e-8), near 1e16, is allowed an error of
        // about 1e7.
        EXPECT_NEAR(got, c.want, 1e-9 * std::max(1.0, std::fabs(c.want))) << "trigamma(" << c.x << ")";
    }
}

TEST(UnaryEval, RandUniformIsAHashOfTheBits) {
    // +0.0 and -0.0 are equal as numbers but must hash differently, so the result depends on the
    // sign bit.
    EXPECT_NE(bits(unary_eval(UnaryKind::RandUniform, -0.0)), bits(unary_eval(UnaryKind::RandUniform, 0.0)));
    // Any NaN, quiet or signalling, of either sign and any payload, is the
    // hash of 0x7ff8000000000000; the other special values keep their own.
    const double of_nan = unary_eval(UnaryKind::RandUniform, from_bits(0x7FF8000000000000ull));
    EXPECT_GE(of_nan, 0.0);
    EXPECT_LT(of_nan, 1.0);
    for (std::uint64_t nan : {0x7FF8000000000000ull, 0xFFF8000000000000ull, 0x7FF8000000000123ull,
                              0xFFFFFFFFFFFFFFFFull, 0x7FF0000000000001ull, 0xFFF4000000000000ull}) {
        EXPECT_EQ(bits(unary_eval(UnaryKind::RandUniform, opaque(from_bits(nan)))), bits(of_nan)) << hex(from_bits(nan));
    }
    for (double other : {0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
        EXPECT_NE(bits(unary_eval(UnaryKind::RandUniform, other)), bits(of_nan)) << other;
    }
    // Deterministic, inside [0, 1), a multiple of 2^-53, and spread evenly.
    double sum = 0.0;
    const int count = 20000;
    for (int i = 0; i < count; ++i) {
        double u = unary_eval(UnaryKind::RandUniform, static_cast<double>(i));
        // A second call with the same argument must give the same bits: the result depends on the
        // argument alone.
        ASSERT_EQ(bits(u), bits(unary_eval(UnaryKind::RandUniform, static_cast<double>(i))));
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        // ldexp(u, 53) being whole means u = m / 2^53 for an integer m below 2^53.
        ASSERT_EQ(std::ldexp(u, 53), std::trunc(std::ldexp(u, 53)));
        sum += u;
    }
    // The mean of 20000 uniform values has a standard deviation of sqrt(1/12 / 20000), about
    // 0.002, so 0.01 is a margin of about five of them.
    EXPECT_NEAR(sum / count, 0.5, 0.01);
}

// --- binary_eval -----------------------------------------------------------

struct BinaryCase {
    BinaryKind kind;
    double a;
    double b;
    double want;
};

TEST(BinaryEval, EdgeCases) {
    // Hypot is +inf when either operand is infinite, even against NaN, and NaN otherwise when one
    // operand is NaN. Mod takes the dividend's sign (-7.5 mod 2 = -1.5) and is NaN for a zero
    // divisor. Powf gives 1 at exponent 0 even for a NaN base, and NaN for a negative base with a
    // fractional exponent. Atan2's first operand is the ordinate, so a -0.0 ordinate puts the
    // angle at -pi.
    const BinaryCase cases[] = {
        {BinaryKind::Hypot, kInf, kNan, kInf},
        {BinaryKind::Hypot, kNan, kInf, kInf},
        {BinaryKind::Hypot, kNan, -kInf, kInf},
        {BinaryKind::Hypot, kNan, 1.0, kNan},
        {BinaryKind::Hypot, 1.0, kNan, kNan},
        {BinaryKind::Hypot, -kInf, 3.0, kInf},
        {BinaryKind::Hypot, 3.0, 4.0, 5.0},
        {BinaryKind::Hypot, -3.0, 4.0, 5.0},
        {BinaryKind::Hypot, 5.0, -0.0, 5.0},
        {BinaryKind::Hypot, -0.0, -0.0, 0.0},
        {BinaryKind::Hypot, 1.0, 1e-20, 1.0},  // exponents more than 64 apart
        {BinaryKind::Hypot, 5e-324, 0.0, 5e-324},
        {BinaryKind::Mod, 7.5, 2.0, 1.5},
        {BinaryKind::Mod, -7.5, 2.0, -1.5},  // sign of the dividend
        {BinaryKind::Mod, 7.5, -2.0, 1.5},
        {BinaryKind::Mod, 1.0, 0.0, kNan},
        {BinaryKind::Powf, 2.0, 10.0, 1024.0},
        {BinaryKind::Powf, kNan, 0.0, 1.0},
        {BinaryKind::Powf, -8.0, 1.0 / 3.0, kNan},
        {BinaryKind::Atan2, 1.0, 0.0, 1.5707963267948966},   // a is the ordinate
        {BinaryKind::Atan2, 0.0, -1.0, 3.141592653589793},   // b is the abscissa
        {BinaryKind::Atan2, -0.0, -1.0, -3.141592653589793},
    };
    for (const BinaryCase& c : cases) {
        EXPECT_TRUE(same_value(binary_eval(c.kind, c.a, c.b), c.want))
            << binary_name(c.kind) << "(" << c.a << ", " << c.b << ")";
    }
}

TEST(BinaryEval, LibraryKindsMatchGlibcBitForBit) {
    std::mt19937_64 rng(777);
    std::uniform_real_distribution<double> dist(-20.0, 20.0);
    for (int i = 0; i < 500; ++i) {
        double a = dist(rng);
        double b = dist(rng);
        EXPECT_TRUE(same_value(binary_eval(BinaryKind::Powf, a, b), std::pow(opaque(a), opaque(b))));
        // Repeated with |a| as the base: a negative base with a random, almost surely non-integer
        // exponent gives NaN, so this call checks pow's finite results.
        EXPECT_TRUE(same_value(binary_eval(BinaryKind::Powf, std::fabs(a), b),
                               std::pow(opaque(std::fabs(a)), opaque(b))));
        EXPECT_TRUE(same_value(binary_eval(BinaryKind::Mod, a, b), std::fmod(opaque(a), opaque(b))));
        EXPECT_TRUE(same_value(binary_eval(BinaryKind::Atan2, a, b), std::atan2(opaque(a), opaque(b))));
    }
}

// fmod by a fused multiply-add below quotients of 2^52, in steps of one each
// beyond: the C library's bits either way, at the edges of both and at every
// number of steps.
TEST(BinaryEval, ModIsTheLibrarysFmodAtEveryScale) {
    const double inf = std::numeric_limits<double>::infinity();
    // Every ordered pair of these 19 values is tried, 361 calls in all, covering zero and infinite
    // divisors, NaN, subnormals, and quotients on each side of 2^52 and 2^53.
    const double specials[] = {0.0,   -0.0,   1.0,    -1.0,   49.0,  -3.0,    0.1,     1e-300, 5e-324, -1e-310,
                               1e300, -1e300, 0x1p52, 0x1p53, 0x1p52 - 1.0, 0x1p53 + 2.0, inf, -inf, kNan};
    for (double a : specials) {
        for (double b : specials) {
            EXPECT_TRUE(same_value(binary_eval(BinaryKind::Mod, a, b), std::fmod(opaque(a), opaque(b))))
                << a << " fmod " << b;
        }
    }
    std::mt19937_64 rng(53);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-80, 80);
    std::uniform_int_distribution<int> whole(-1000, 1000);
    for (int i = 0; i < 20000; ++i) {
        // Exponents in -80..80 give quotients from far below 1 to far above 2^52, reaching both
        // the fused multiply-add range and the stepped one.
        const double a = std::ldexp(mantissa(rng), exponent(rng));
        const double b = std::ldexp(mantissa(rng), exponent(rng));
        EXPECT_TRUE(same_value(binary_eval(BinaryKind::Mod, a, b), std::fmod(opaque(a), opaque(b)))) << a << ", " << b;
        // Exact multiples, where a * b^-1 rounds below the whole quotient.
        const double k = whole(rng), y = std::fabs(static_cast<double>(whole(rng))) + 1.0;
        // |k * y| is at most about 10^6, so the product is exact and the remainder must be a zero
        // carrying the dividend's sign.
        EXPECT_TRUE(same_value(binary_eval(BinaryKind::Mod, k * y, y), std::fmod(opaque(k * y), opaque(y))));
    }
    for (const auto& [a, b] : testing::far_quotient_pairs()) {
        EXPECT_TRUE(same_value(binary_eval(BinaryKind::Mod, a, b), std::fmod(opaque(a), opaque(b))))
            << hex(a) << " fmod " << hex(b);
    }
}

// hypot scales far-out operands and keeps the low parts of the squares, so it
// stays within one ulp of the exact value across the whole exponent range.
TEST(BinaryEval, HypotIsAccurateAcrossTheRange) {
    // Long double reference: dividing both magnitudes by the larger keeps each squared ratio in
    // [0, 1], so even 1.2e308 never overflows when squared, and big == 0 returns before a 0/0.
    auto reference = [](double a, double b) {
        long double la = std::fabs(static_cast<long double>(a));
        long double lb = std::fabs(static_cast<long double>(b));
        long double big = std::max(la, lb);
        if (big == 0) return 0.0;
        long double ra = la / big;
        long double rb = lb / big;
        return static_cast<double>(big * std::sqrt(ra * ra + rb * rb));
    };
    // Pairs near the top of the range, in and around the subnormals, and with magnitudes ten or
    // more orders apart; each result must be finite, positive and within one ulp.
    const double pairs[][2] = {{1e300, 1e300}, {1e-300, 1e-300}, {1.2e308, 1.2e308}, {5e-324, 5e-324},
                               {3e-310, 4e-310}, {1e200, 1e190},   {1e-200, 3e-195},  {1.0, 1e-8}};
    for (const auto& p : pairs) {
        double got = binary_eval(BinaryKind::Hypot, p[0], p[1]);
        EXPECT_TRUE(std::isfinite(got)) << p[0];
        EXPECT_GT(got, 0.0) << p[0];
        EXPECT_LE(ulp_distance(got, reference(p[0], p[1])), 1.0) << p[0] << ", " << p[1];
    }
    // sqrt(2) * 1e300 with a tolerance of 1e285, a relative 1e-15, or about four or five ulps.
    EXPECT_NEAR(binary_eval(BinaryKind::Hypot, 1e300, 1e300), 1.4142135623730951e300, 1e285);
    EXPECT_NEAR(binary_eval(BinaryKind::Hypot, 1e-300, 1e-300), 1.4142135623730951e-300, 1e-315);

    std::mt19937_64 rng(4242);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    // e reaches into the subnormal range, and b's exponent is drawn within 30 of e and clamped to
    // [-1074, 1023], so the two squares are close enough that both count.
    std::uniform_int_distribution<int> expo(-1070, 1020);
    std::uniform_int_distribution<int> near(-30, 30);
    for (int i = 0; i < 5000; ++i) {
        int e = expo(rng);
        double a = std::ldexp(mant(rng), e);
        double b = std::ldexp(mant(rng), std::clamp(e + near(rng), -1074, 1023));
        double got = binary_eval(BinaryKind::Hypot, a, b);
        ASSERT_LE(ulp_distance(got, reference(a, b)), 1.0) << a << ", " << b;
        ASSERT_LE(ulp_distance(got, std::hypot(opaque(a), opaque(b))), 1.0) << a << ", " << b;
        ASSERT_EQ(bits(got), bits(binary_eval(BinaryKind::Hypot, b, -a)));  // symmetric, sign-blind
    }
}

// --- reduce_values ---------------------------------------------------------

// --- powi_eval, cmp_eval, neg_eval, select_takes_then -----------------------

struct PowiCase {
    double x;
    std::int32_t n;
    double want;  // compared bit for bit
};

TEST(PowiEval, EdgeCases) {
    // Worked: 2 to INT32_MIN underflows to 0 while 1 to any power stays 1; -1 to INT32_MAX, an odd
    // power, is -1; 10^400 overflows to +inf; a zero to the power -1 is an infinity carrying the
    // zero's sign, and -0.0 cubed stays -0.0; any base to the power 0 is 1, NaN and inf included.
    const PowiCase cases[] = {
        {2.0, 10, 1024.0},
        {-3.0, 3, -27.0},
        {-3.0, 2, 9.0},
        {2.0, -2, 0.25},
        {1.5, 2, 2.25},
        {kNan, 0, 1.0},
        {kInf, 0, 1.0},
        {0.0, -1, kInf},
        {-0.0, -1, -kInf},
        {-0.0, 3, -0.0},
        {1.0, std::numeric_limits<std::int32_t>::min(), 1.0},
        {2.0, std::numeric_limits<std::int32_t>::min(), 0.0},
        {-1.0, std::numeric_limits<std::int32_t>::max(), -1.0},
        {10.0, 400, kInf},
    };
    for (const PowiCase& c : cases) {
        EXPECT_EQ(bits(powi_eval(c.x, c.n)), bits(c.want)) << c.x << " ^ " << c.n;
    }
    // A NaN base to a nonzero power must stay NaN; isnan is used because no particular bits are
    // asked for here.
    EXPECT_TRUE(std::isnan(powi_eval(kNan, 3)));
}

TEST(PowiEval, MultipliesFromTheLowestExponentBit) {
    // x^5 = x * (x^2)^2 with each product rounded, written out plainly.
    for (double x : {1.1, 0.7, -3.3, 1e-60, 123.456}) {
        // Worked for n = 5, binary 101: the result starts at x, the running square goes x to x^2
        // to x^4, and the set top bit multiplies it in, giving x * x4; n = 6, binary 110, gives x2
        // * x4. A negative n takes the reciprocal of the finished product, 1/(x * x4), rather than
        // raising 1/x.
        const double x2 = x * x;
        const double x4 = x2 * x2;
        EXPECT_EQ(bits(powi_eval(x, 5)), bits(x * x4)) << x;
        EXPECT_EQ(bits(powi_eval(x, -5)), bits(1.0 / (x * x4))) << x;
        EXPECT_EQ(bits(powi_eval(x, 6)), bits(x2 * x4)) << x;
    }
}

TEST(CmpEval, EveryKindAgainstTheOperators) {
    const double values[] = {-kInf, -1.0, -0.0, 0.0, 2.5, kInf, kNan};
    for (double a : values) {
        for (double b : values) {
            // Kinds are matched by code: 0 must act as >, 1 as >=, 2 as <, 3 as <=, 4 as == and 5
            // as !=. With a NaN on either side only != is true, and -0.0 == 0.0 holds.
            const bool want[] = {a > b, a >= b, a < b, a <= b, a == b, a != b};
            for (std::size_t k = 0; k < kCmpKindCount; ++k) {
                const double got = cmp_eval(static_cast<CmpKind>(k), a, b);
                EXPECT_EQ(bits(got), bits(want[k] ? 1.0 : 0.0)) << a << " " << k << " " << b;
            }
        }
    }
    EXPECT_EQ(panic_text([] { cmp_eval(static_cast<CmpKind>(kCmpKindCount), 1.0, 2.0); }),
              "internal error: entered unreachable code: comparison kind code out of range");
}

TEST(NegEval, FlipsTheSignBitOnly) {
    // The list includes NaN patterns, so the sign must flip while the payload and the quiet bit
    // pass through unchanged.
    for (std::uint64_t b : std::initializer_list<std::uint64_t>{bits(0.0), bits(-0.0), bits(1.5), bits(-kInf), 0x7FF8000000000001ull, 0xFFF0000000000123ull}) {
        EXPECT_EQ(bits(neg_eval(from_bits(b))), b ^ 0x8000000000000000ull);
    }
}

TEST(SelectTakesThen, AnyConditionButZero) {
    EXPECT_FALSE(select_takes_then(0.0));
    EXPECT_FALSE(select_takes_then(-0.0));
    for (double c : {1.0, -1.0, 1e-300, kInf, kNan}) EXPECT_TRUE(select_takes_then(c)) << c;
}

struct ReduceCase {
    const char* name;
    ReduceKind kind;
    std::vector<double> values;
    double want;
};

TEST(ReduceValues, EdgeCases) {
    const double n = kNan;
    // Two-element min and max of +0.0 and -0.0 must return the later element. A lone -0.0 sums to
    // +0.0 but keeps its sign as a product. With the four-lane order tested below, the cancelling
    // sum is ((1e100 + 1) + (-1e100 + 1)) + 1 = 0 + 1 = 1, where left to right would give 2.
    const ReduceCase cases[] = {
        {"empty sum", ReduceKind::Sum, {}, 0.0},
        {"empty product", ReduceKind::Product, {}, 1.0},
        {"empty min", ReduceKind::Min, {}, kInf},
        {"empty max", ReduceKind::Max, {}, -kInf},
        {"sum of -0", ReduceKind::Sum, {-0.0}, 0.0},
        {"sum of four -0", ReduceKind::Sum, {-0.0, -0.0, -0.0, -0.0}, 0.0},
        {"product of one", ReduceKind::Product, {-0.0}, -0.0},
        {"min of NaN", ReduceKind::Min, {n}, n},
        {"min skips NaN", ReduceKind::Min, {n, 3.0, 1.0}, 1.0},
        {"max skips NaN", ReduceKind::Max, {1.0, n, 3.0}, 3.0},
        {"max of NaNs", ReduceKind::Max, {n, n}, n},
        {"min all NaN, long", ReduceKind::Min, {n, n, n, n, n, n, n, n, n, n}, n},
        {"min NaN lanes", ReduceKind::Min, {n, n, n, n, n, 2.0, n, n, n, 1.0}, 1.0},
        {"max NaN head", ReduceKind::Max, {n, -5.0, n, -7.0, n, n}, -5.0},
        {"min +0 -0", ReduceKind::Min, {0.0, -0.0}, -0.0},
        {"min -0 +0", ReduceKind::Min, {-0.0, 0.0}, 0.0},
        {"max +0 -0", ReduceKind::Max, {0.0, -0.0}, -0.0},
        // Lanes hold -0, +0, +0, -0; they combine as step(step(a1, a3), step(a0, a2)).
        {"min lane order", ReduceKind::Min, {1.0, -0.0, 0.0, 0.0, -0.0}, 0.0},
        {"max lane order", ReduceKind::Max, {-1.0, 0.0, -0.0, -0.0, 0.0}, -0.0},
        {"cancelling sum", ReduceKind::Sum, {1e100, 1.0, -1e100, 1.0, 1.0}, 1.0},
        // (inf) x (0) in the lanes; left to right would stay at +inf.
        {"product association", ReduceKind::Product, {1e200, 1e200, 1e-200, 1e-200}, n},
        {"sum infinities", ReduceKind::Sum, {kInf, -kInf, 1.0}, n},
    };
    for (const ReduceCase& c : cases) {
        EXPECT_TRUE(same_value(reduce_values(c.kind, c.values), c.want)) << c.name;
    }
}

TEST(ReduceValues, FiveValuesAssociateAsFourLanesThenTail) {
    // Doubles near 1e16 lie 2 apart. Left to right, each 1 added to 1e16 is a tie that rounds back
    // to 1e16, so the total stays 1e16; the lanes add 1 + 1 = 2 exactly, reach 1e16 + 2, and the
    // tail's + 1 ties to even at 1e16 + 4.
    const std::vector<double> p = {1e16, 1.0, 1.0, 1.0, 1.0};
    const double lanes = ((p[0] + p[1]) + (p[2] + p[3])) + p[4];
    const double left_to_right = (((p[0] + p[1]) + p[2]) + p[3]) + p[4];
    ASSERT_NE(lanes, left_to_right);  // the case distinguishes the two orders
    EXPECT_EQ(bits(reduce_values(ReduceKind::Sum, p)), bits(lanes));

    const std::vector<double> q = {3.0, 1e300, 1e-300, 7.0, 1e10, 1.1};
    const double lanes_q = (((q[0] * q[1]) * (q[2] * q[3])) * q[4]) * q[5];
    EXPECT_EQ(bits(reduce_values(ReduceKind::Product, q)), bits(lanes_q));
}

// Every element counts exactly once, whatever the length: integer sums and
// products are exact, and min/max equal the extreme of the non-NaN elements.
TEST(ReduceValues, EveryLengthCoversEveryElement) {
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<int> small(-9, 9);
    std::uniform_int_distribution<int> coin(0, 3);
    for (std::size_t len = 1; len <= 23; ++len) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> v(len);
            // About one value in 19 is 0.5 and the rest are integers in -9..9, so every partial
            // sum is exact and no order of addition can change the result.
            for (double& x : v) x = small(rng) == 0 ? 0.5 : static_cast<double>(small(rng));
            double sum = 0.0;
            double prod = 1.0;
            for (double x : v) sum += x;
            for (double x : v) prod *= x;
            EXPECT_EQ(reduce_values(ReduceKind::Sum, v), sum);
            if (len <= 16) {  // 9^16 < 2^53: every partial product is exact
                EXPECT_EQ(reduce_values(ReduceKind::Product, v), prod);
            }

            std::vector<double> with_nan = v;
            for (double& x : with_nan) {
                // About a quarter of the positions become NaN, occasionally all of them, and then
                // both min and max must be NaN.
                if (coin(rng) == 0) x = kNan;
            }
            std::vector<double> numbers;
            for (double x : with_nan) {
                if (!std::isnan(x)) numbers.push_back(x);
            }
            double mn = reduce_values(ReduceKind::Min, with_nan);
            double mx = reduce_values(ReduceKind::Max, with_nan);
            if (numbers.empty()) {
                EXPECT_TRUE(std::isnan(mn));
                EXPECT_TRUE(std::isnan(mx));
            } else {
                EXPECT_EQ(mn, *std::min_element(numbers.begin(), numbers.end()));
                EXPECT_EQ(mx, *std::max_element(numbers.begin(), numbers.end()));
            }
        }
    }
}

// --- signalling NaNs --------------------------------------------------------

// Signalling NaNs of either sign with a payload. An operation returns one
// quieted: its quiet bit set, sign and payload kept, as the processor's
// arithmetic instructions (and so generated code) return it. abs, neg and
// sign, like select, min and max, hand the NaN on as a copy.
constexpr std::uint64_t kSignalling[] = {0x7FF4000000000123ull, 0xFFF0000000C0FFEEull};
// The top fraction bit; OR-ing it into a signalling pattern gives the quieted result the
// arithmetic kinds must return.
constexpr std::uint64_t kQuiet = 0x0008000000000000ull;
constexpr std::uint64_t kSign = 0x8000000000000000ull;

bool is_quiet_nan(double x) { return std::isnan(x) && (bits(x) & kQuiet) != 0; }

TEST(SignallingNan, UnaryKindsReturnItQuieted) {
    for (std::uint64_t s : kSignalling) {
        for (std::uint32_t k = 0; k < kUnaryKindCount; ++k) {
            const auto kind = static_cast<UnaryKind>(k);
            const double got = unary_eval(kind, opaque(from_bits(s)));
            SCOPED_TRACE(::testing::Message() << unary_name(kind) << "(" << hex(from_bits(s)) << ") = " << hex(got));
            // Abs must change only the sign and leave the quiet bit clear, Sign must return the
            // argument's own bits, and every other kind falls to the default and must quiet the
            // NaN.
            switch (kind) {
                case UnaryKind::Abs: EXPECT_EQ(bits(got), s & ~kSign); break;
                case UnaryKind::Sign: EXPECT_EQ(bits(got), s); break;
                case UnaryKind::RandUniform:
                    // Every NaN hashes as the one quiet NaN.
                    EXPECT_EQ(bits(got), bits(unary_eval(kind, std::numeric_limits<double>::quiet_NaN())));
                    break;
                default: EXPECT_EQ(bits(got), s | kQuiet); break;
            }
        }
    }
}

TEST(SignallingNan, BinaryKindsReturnAQuietNan) {
    for (std::uint64_t s : kSignalling) {
        const double x = from_bits(s);
        for (std::uint32_t k = 0; k < kBinaryKindCount; ++k) {
            const auto kind = static_cast<BinaryKind>(k);
            EXPECT_TRUE(is_quiet_nan(binary_eval(kind, opaque(x), 2.0))) << binary_name(kind) << " " << hex(x);
            EXPECT_TRUE(is_quiet_nan(binary_eval(kind, 2.0, opaque(x)))) << binary_name(kind) << " " << hex(x);
        }
        // pow(1, y) and pow(x, 0) are 1 for a quiet NaN only.
        EXPECT_TRUE(is_quiet_nan(binary_eval(BinaryKind::Powf, 1.0, opaque(x))));
        // For a signalling NaN both identities give way to a NaN, while the quiet form of the same
        // pattern still gives 1.
        EXPECT_TRUE(is_quiet_nan(binary_eval(BinaryKind::Powf, opaque(x), 0.0)));
        EXPECT_EQ(binary_eval(BinaryKind::Powf, 1.0, opaque(from_bits(s | kQuiet))), 1.0);
        // hypot returns the NaN's magnitude, quieted; an infinity beats it.
        EXPECT_EQ(bits(binary_eval(BinaryKind::Hypot, opaque(x), 2.0)), (s & ~kSign) | kQuiet);
        EXPECT_EQ(binary_eval(BinaryKind::Hypot, -kInf, opaque(x)), kInf);
    }
}

TEST(SignallingNan, PowersAndListsReturnItQuieted) {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    for (std::uint64_t s : kSignalling) {
        const double x = from_bits(s);
        for (std::int32_t n : {1, 2, 3, -1, -2, 64, 65, -65, kMin}) {
            // Every nonzero exponent, whether positive, negative, past 64 or INT32_MIN, must quiet
            // the NaN and keep its sign and payload.
            EXPECT_EQ(bits(powi_eval(opaque(x), n)), s | kQuiet) << "x^" << n;
        }
        // Unlike Powf, where pow(x, 0) must be a quiet NaN for a signalling x, powi_eval at n = 0
        // returns 1.0.
        EXPECT_EQ(powi_eval(opaque(x), 0), 1.0);
        for (std::size_t len : {1u, 2u, 5u}) {
            std::vector<double> values(len, 1.0);
            // len / 2 puts the NaN at index 0, 1 and 2 in turn, so it is met at different
            // positions of the sum and product.
            values[len / 2] = x;
            EXPECT_EQ(bits(reduce_values(ReduceKind::Sum, values)), s | kQuiet) << len;
            EXPECT_EQ(bits(reduce_values(ReduceKind::Product, values)), s | kQuiet) << len;
        }
        // Min and max select an element: a lone NaN comes back as it is.
        EXPECT_EQ(bits(reduce_values(ReduceKind::Min, std::vector<double>{x})), s);
        EXPECT_EQ(bits(reduce_values(ReduceKind::Max, std::vector<double>{x})), s);
        EXPECT_EQ(reduce_values(ReduceKind::Max, std::vector<double>{x, -3.0}), -3.0);
    }
}

// --- apply_epilogue --------------------------------------------------------

constexpr std::uint32_t kNoAddend = 0;
constexpr std::uint32_t kSubtractFrom = 1;  // addend - product
constexpr std::uint32_t kAdd = 2;           // product + addend
constexpr std::uint32_t kNegate = 3;        // -product
// Packs an addend taken from another output element: the mode sits in the low two bits, bit 2
// marks the element form and the index starts at bit 3, so from_element(kAdd, 3) = 24 | 4 | 2 =
// 30.
std::uint32_t from_element(std::uint32_t mode, std::uint32_t index) { return (index << 3) | 4u | mode; }

struct EpilogueCase {
    const char* name;
    std::vector<std::uint32_t> words;
    bool with_side;
    std::vector<double> want;
};

TEST(ApplyEpilogue, Modes) {
    const std::vector<double> product = {2.0, 3.0, 0.0, 7.0};
    const std::vector<double> side = {10.0, 20.0, 30.0, 40.0};
    // Traced on product {2, 3, 0, 7}: with side {10, 20, 30, 40} the modes give 10 - 2 = 8, 3 + 20
    // = 23, -0.0 and 7; with no side the addend is the element itself, giving 0, 6, -0.0 and 14.
    // In element form, slot 1 gives element 0 minus 3, or -1, and slot 2 gives 0 + 7 = 7; without
    // a side, slot 1 gives 3 + 2 = 5 and slot 3 gives 2 - 7 = -5.
    const EpilogueCase cases[] = {
        {"all plain", {kNoAddend, kNoAddend, kNoAddend, kNoAddend}, true, {2.0, 3.0, 0.0, 7.0}},
        {"side modes", {kSubtractFrom, kAdd, kNegate, kNoAddend}, true, {8.0, 23.0, -0.0, 7.0}},
        {"no side: self", {kSubtractFrom, kAdd, kNegate, kAdd}, false, {0.0, 6.0, -0.0, 14.0}},
        {"from elements",
         {kNoAddend, from_element(kSubtractFrom, 0), from_element(kAdd, 3), kNoAddend},
         true,
         {2.0, -1.0, 7.0, 7.0}},
        {"from elements, no side",
         {kNoAddend, from_element(kAdd, 0), kNegate, from_element(kSubtractFrom, 0)},
         false,
         {2.0, 5.0, -0.0, -5.0}},
    };
    for (const EpilogueCase& c : cases) {
        std::vector<double> out = product;
        apply_epilogue(c.words, c.with_side ? side.data() : nullptr, c.with_side ? side.size() : 0, out);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_TRUE(same_value(out[i], c.want[i])) << c.name << " [" << i << "]";
        }
    }
}

TEST(ApplyEpilogue, OutOfRangeIndexIsFatal) {
    std::vector<double> out = {1.0, 2.0, 3.0};
    const std::vector<double> side = {1.0, 2.0};
    const std::vector<std::uint32_t> short_words = {kAdd, kAdd};
    const std::vector<std::uint32_t> far = {kNoAddend, from_element(kAdd, 3), kNoAddend};
    const std::vector<std::uint32_t> reads_side_end = {kNoAddend, kNoAddend, kAdd};
    const std::vector<std::uint32_t> plain = {kNoAddend, kNoAddend, kNoAddend};
    // Each of these reads past an array: two words for three outputs, an element index equal to
    // the output length, and a side read at index 2 of a two-value side array.
    EXPECT_THROW(apply_epilogue(short_words, nullptr, 0, out), Panic);
    EXPECT_THROW(apply_epilogue(far, nullptr, 0, out), Panic);
    EXPECT_THROW(apply_epilogue(reads_side_end, side.data(), side.size(), out), Panic);
    // A short side array is fine as long as no word reads past it, and an
    // empty output reads nothing at all.
    EXPECT_NO_THROW(apply_epilogue(plain, side.data(), side.size(), out));
    EXPECT_NO_THROW(apply_epilogue({}, nullptr, 0, std::span<double>()));
    EXPECT_EQ(panic_text([&] { apply_epilogue(far, nullptr, 0, out); }),
              "index out of bounds: the len is 3 but the index is 3");
}

// --- solve workspace -------------------------------------------------------

TEST(SolveWorkspace, PanelWidthAndLength) {
    struct Row {
        std::size_t n, k, width, len;
    };
    // The rows show a panel width of 0 up to n = 64, 16 at 65 and 511, and 32 at 512. Width 0
    // needs only the n x (n + k) augmented matrix, 3 x 5 = 15; width w adds (n + k + 4) * w + 4 *
    // (n + k), so n = 65, k = 1 needs 4290 + 1120 + 264 = 5674.
    const Row rows[] = {
        {0, 0, 0, 0},
        {3, 2, 0, 15},
        {64, 1, 0, 64 * 65},
        {65, 1, 16, 65 * 66 + (66 + 4) * 16 + 4 * 66},
        {511, 2, 16, 511 * 513 + (513 + 4) * 16 + 4 * 513},
        {512, 3, 32, 512 * 515 + (515 + 4) * 32 + 4 * 515},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(solve_panel_width(r.n), r.width) << r.n;
        EXPECT_EQ(solve_workspace_len(r.n, r.k), r.len) << r.n;
    }
}

TEST(SolveWorkspace, AugmentedMatrixAndRegions) {
    const std::size_t n = 3;
    const std::size_t k = 2;
    const std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<double> b = {10, 11, 12, 20, 21, 22};  // two right-hand sides, one after the other
    std::vector<double> work(n * (n + k) + 7, -1.0);
    SolveWork w = solve_workspace(work, a, b, n, k);
    // Row-major, each row of a is followed by that row's entry of every right-hand side: row 0 is
    // 1, 2, 3, then b[0] = 10 and b[3] = 20.
    const std::vector<double> want = {1, 2, 3, 10, 20, 4, 5, 6, 11, 21, 7, 8, 9, 12, 22};
    EXPECT_EQ(std::vector<double>(w.aug.begin(), w.aug.end()), want);
    EXPECT_EQ(w.aug.data(), work.data());
    // n = 3 gives panel width 0, so both panel regions are empty and the product tile takes all of
    // work after the matrix, 22 - 15 = 7 values.
    EXPECT_TRUE(w.u_panel.empty());
    EXPECT_TRUE(w.l_rows.empty());
    EXPECT_EQ(w.prod_tile.data(), work.data() + 15);
    EXPECT_EQ(w.prod_tile.size(), 7u);
    EXPECT_EQ(work[15], -1.0);  // only the augmented matrix is filled
}

TEST(SolveWorkspace, BlockedRegionsFollowEachOther) {
    const std::size_t n = 65;
    const std::size_t k = 1;
    std::vector<double> a(n * n);
    std::iota(a.begin(), a.end(), 0.0);
    std::vector<double> b(n * k, -3.0);
    std::vector<double> work(solve_workspace_len(n, k));
    SolveWork w = solve_workspace(work, a, b, n, k);
    // For n = 65, k = 1 the regions follow one another: 4290 values for the matrix, 66 x 16 = 1056
    // for the U panel, 4 x 16 = 64 for the L rows, and the remaining 264 for the product tile up
    // to the end of work.
    EXPECT_EQ(w.aug.size(), 65u * 66u);
    EXPECT_EQ(w.u_panel.data(), w.aug.data() + w.aug.size());
    EXPECT_EQ(w.u_panel.size(), 66u * 16u);
    EXPECT_EQ(w.l_rows.data(), w.u_panel.data() + w.u_panel.size());
    EXPECT_EQ(w.l_rows.size(), 4u * 16u);
    EXPECT_EQ(w.prod_tile.data(), w.l_rows.data() + w.l_rows.size());
    EXPECT_EQ(w.prod_tile.data() + w.prod_tile.size(), work.data() + work.size());
    // Augmented rows are 66 wide where a's rows are 65, so row 64, column 5 moves from a[64 * 65 +
    // 5] to aug[64 * 66 + 5], and column 65 holds the right-hand side.
    EXPECT_EQ(w.aug[64 * 66 + 5], a[64 * 65 + 5]);
    EXPECT_EQ(w.aug[64 * 66 + 65], -3.0);
}

TEST(SolveWorkspace, ShortArraysAreFatal) {
    auto message = [](std::size_t work_len, std::size_t a_len, std::size_t b_len, std::size_t n, std::size_t k) {
        std::vector<double> work(work_len), a(a_len), b(b_len);
        return panic_text([&] { solve_workspace(work, a, b, n, k); });
    };
    // 65 x 66 + 66 x 16 + 4 x 16 = 5410 values are the least for n = 65, k = 1.
    EXPECT_EQ(message(5410, 65 * 65, 65, 65, 1), "<no panic>");
    // One value short, or room only for the matrix plus 10, fails with the same text; 5410 is
    // below solve_workspace_len(65, 1) = 5674, so the product tile may be left with no room at
    // all.
    EXPECT_EQ(message(5409, 65 * 65, 65, 65, 1), "mid > len");
    EXPECT_EQ(message(65 * 66 + 10, 65 * 65, 65, 65, 1), "mid > len");
    EXPECT_EQ(message(64 * 65, 64 * 64, 64, 64, 1), "<no panic>");
    EXPECT_EQ(message(64 * 65 - 1, 64 * 64, 64, 64, 1), "mid > len");
    // a short by one for n = 3 (8 of 9) and b short by one (5 of 6, failing at index 5) give
    // different panic texts.
    EXPECT_NE(message(15, 8, 6, 3, 2).find("out of range"), std::string::npos);
    EXPECT_EQ(message(15, 9, 5, 3, 2), "index out of bounds: the len is 5 but the index is 5");
}

}  // namespace
}  // namespace kelto

// --- entry points of the host callbacks -------------------------------------

namespace kelto {
namespace {

// Small integers keep every product and sum exact, so a plain loop is an
// exact oracle whatever the kernels' lane width.
TEST(HostEntries, PassTheirArgumentsToTheKernels) {
    // 4 - 1 + 7 + 2 - 3 = 9; the empty calls pass a null pointer with length 0 and must give the
    // identities -inf and 1.0.
    const std::vector<double> values = {4.0, -1.0, 7.0, 2.0, -3.0};
    EXPECT_EQ(reduce_values_entry(ReduceKind::Sum, values.data(), values.size()), 9.0);
    EXPECT_EQ(reduce_values_entry(ReduceKind::Min, values.data(), values.size()), -3.0);
    EXPECT_EQ(reduce_values_entry(ReduceKind::Max, nullptr, 0), -kInf);
    EXPECT_EQ(reduce_values_entry(ReduceKind::Product, nullptr, 0), 1.0);

    const std::size_t m = 3, k = 4, n = 2;
    std::vector<double> a(m * k), b(n * k);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(static_cast<int>(i % 7) - 3);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<double>(static_cast<int>(i % 5) - 2);
    // b is read as n rows of length k, so out[i * n + j] is row i of a dotted with row j of b;
    // entries in -3..3 and -2..2 keep every sum small and exact.
    std::vector<double> want_mm(m * n, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t p = 0; p < k; ++p) want_mm[i * n + j] += a[i * k + p] * b[j * k + p];
        }
    }
    std::vector<double> out(m * n, -99.0);
    kernel_matmul(a.data(), a.size(), b.data(), b.size(), m, k, n, out.data(), out.size());
    EXPECT_EQ(out, want_mm);

    // Epilogue: addend minus product from c, product plus c, negated, plain.
    const std::vector<double> c = {10.0, 20.0, 30.0, 40.0, 50.0, 60.0};
    // Plain mode codes without the element flag, applied with c as the side array: subtract from,
    // add, negate, none, add, subtract from.
    const std::vector<std::uint32_t> words = {1, 2, 3, 0, 2, 1};
    std::vector<double> want_ep = want_mm;
    for (std::size_t i = 0; i < want_ep.size(); ++i) {
        switch (words[i]) {
            case 1: want_ep[i] = c[i] - want_mm[i]; break;
            case 2: want_ep[i] = want_mm[i] + c[i]; break;
            case 3: want_ep[i] = -want_mm[i]; break;
            default: break;
        }
    }
    std::fill(out.begin(), out.end(), -99.0);
    kernel_matmul_epilogue(a.data(), a.size(), b.data(), b.size(), m, k, n, c.data(), c.size(), words.data(),
                           words.size(), out.data(), out.size());
    EXPECT_EQ(out, want_ep);

    // Matrix-vector product: the first m x k values of a as an m x k matrix.
    const std::vector<double> x = {1.0, -2.0, 3.0, 5.0};
    std::vector<double> want_mv(m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t p = 0; p < k; ++p) want_mv[i] += a[i * k + p] * x[p];
    }
    std::vector<double> mv(m, -99.0);
    kernel_matvec(a.data(), a.size(), x.data(), x.size(), m, k, mv.data(), mv.size());
    EXPECT_EQ(mv, want_mv);

    // A side addend for row 1; row 2 adds row 0's product.
    const std::vector<double> side = {100.0, 200.0, 300.0};
    const std::vector<std::uint32_t> mv_words = {0, 1, (0u << 3) | 4u | 2u};
    std::fill(mv.begin(), mv.end(), -99.0);
    kernel_matvec_epilogue(a.data(), a.size(), x.data(), x.size(), m, k, side.data(), side.size(), mv_words.data(),
                           mv_words.size(), mv.data(), mv.size());
    // The third word decodes as index 0, element flag 4 and mode 2 (add), the same encoding
    // from_element builds.
    EXPECT_EQ(mv, (std::vector<double>{want_mv[0], 200.0 - want_mv[1], want_mv[2] + want_mv[0]}));
    // Without a side array the addend of a plain mode is the element itself.
    const std::vector<std::uint32_t> self_words = {2, 3, 0};
    // mv still holds the previous results here; the expectations, written in terms of want_mv,
    // show that the product is written afresh before the epilogue applies.
    kernel_matvec_epilogue(a.data(), a.size(), x.data(), x.size(), m, k, nullptr, 0, self_words.data(),
                           self_words.size(), mv.data(), mv.size());
    EXPECT_EQ(mv, (std::vector<double>{2.0 * want_mv[0], -want_mv[1], want_mv[2]}));
}

}  // namespace
}  // namespace kelto
