#include "semantics/semantics.h"

#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "base/cpu_features.h"
#include "base/fatal.h"
#include "base/mix64.h"
#include "semantics/epilogue.h"

namespace kelto {
namespace {

// Every step below is one rounded binary64 operation in the order written; the
// interpreter, folded constants and generated code all rely on these exact bits,
// so expressions must not be regrouped.

static_assert(std::bit_cast<std::uint64_t>(kExp80) == 0x47255779B984F3EBull);

// ln(kLnFloorArg): the value of ln at and below 1e-30, for zero and negatives alike.
constexpr double kLnFloor = -69.07755278982137;
static_assert(std::bit_cast<std::uint64_t>(kLnFloor) == 0xC05144F69FF9FFC4ull);

constexpr double kPi = 3.141592653589793;
constexpr double kPiSquared = 9.869604401089358;

double exp_linear_tail(double x) {
    if (x > kExpCutoff) {
        double t = x - kExpCutoff;
        t = t + 1.0;
        return t * kExp80;
    }
    return std::exp(x);
}

double ln_clamped(double x) {
    if (x <= kLnFloorArg) return kLnFloor;
    return std::log(x);
}

double sqrt_clamped(double x) {
    if (x <= 0.0) return 0.0;
    return std::sqrt(x);
}

double abs_bits(double x) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & ~kDoubleSignBit); }

double sign_of(double x) {
    if (x > 0.0) return 1.0;
    if (x < 0.0) return -1.0;
    return x;  // +0.0, -0.0 and NaN come back unchanged
}

double round_half_away(double x) { return std::trunc(x + std::copysign(kBelowHalf, x)); }

double lgamma_abs(double x) {
    int sign = 0;  // lgamma_r leaves the global signgam alone, so threads may call it at once
    return lgamma_r(x, &sign);
}

// Recurrence up to 6, then the asymptotic series; negative arguments reflect once.
double digamma(double x) {
    if (std::isnan(x)) return quieted(x);
    if (x == std::numeric_limits<double>::infinity()) return x;
    if (x <= 0.0) {
        if (x == std::floor(x)) return kQuietNan;
        double reflected = digamma(1.0 - x);
        return reflected - kPi / std::tan(x * kPi);
    }
    double acc = 0.0;
    while (x < 6.0) {
        acc = acc - 1.0 / x;
        x = x + 1.0;
    }
    double f = 1.0 / x;
    double f2 = f * f;
    double log_x = std::log(x);
    double p = -0.003968253968253968 * f2 + 0.008333333333333333;
    double q = 0.08333333333333333 - p * f2;
    return (f * -0.5 + (acc + log_x)) - q * f2;
}

double trigamma(double x) {
    if (std::isnan(x)) return quieted(x);
    if (x == std::numeric_limits<double>::infinity()) return 0.0;
    if (x <= 0.0) {
        if (x == std::floor(x)) return std::numeric_limits<double>::infinity();
        double s = std::sin(kPi * x);
        double pole = kPiSquared / (s * s);
        return pole - trigamma(1.0 - x);
    }
    double acc = 0.0;
    while (x < 6.0) {
        acc = acc + 1.0 / (x * x);
        x = x + 1.0;
    }
    double f = 1.0 / x;
    double f2 = f * f;
    acc = acc + f;
    double a = 0.5 * f2 + acc;
    double f3 = f * f2;
    double p = f2 / -30.0 + 0.023809523809523808;
    double q = 0.03333333333333333 - p * f2;
    double r = 0.16666666666666666 - q * f2;
    return r * f3 + a;
}

// A hash of the argument's bits (splitmix64 finaliser), not a random source:
// equal bits give equal values, and +0.0 and -0.0 differ. Every NaN hashes as
// the one quiet NaN: which NaN an operation on two NaNs passes on differs
// between the interpreter and native code, and its bits must not turn into
// different numbers.
double rand_uniform(double x) {
    const std::uint64_t raw = std::isnan(x) ? kQuietNanBits : std::bit_cast<std::uint64_t>(x);
    const std::uint64_t z = mix64(raw + kGoldenGamma);
    return static_cast<double>(z >> 11) * 0x1p-53;
}

// The square of v as hi + lo, splitting v into 26-bit halves so that the low
// part of the square survives.
struct SplitSquare {
    double hi;
    double lo;
};

// x - trunc(x / y) y by one fused multiply-add, for x, y >= 0 whose rounded
// quotient is at most 2^52: fmod(x, y) or fmod(x, y) - y, exactly (see
// fmod_by_fma).
double fmod_step(double x, double y) { return std::fma(-std::trunc(x / y), y, x); }

int biased_exponent(std::uint64_t magnitude_bits) { return static_cast<int>(magnitude_bits >> 52); }

// fmod(x, y) for finite x >= 0 and normal finite y > 0, in steps that each
// take 51 or more off the gap between the exponents. While x's exponent is
// more than 51 above y's, y' = y 2^k (exact: k only moves y's exponent) with
// k putting x / y' in (2^50, 2^52), and t, the rounded quotient rounded to a
// whole number, is its whole part or one more, so r = x - t y' is in
// (-y', y'), a multiple of y''s quantum, and exact by one fused
// multiply-add. y' being a multiple of y, x and r agree mod y; a negative r
// goes on as |r| with its sign kept aside (flipping the sign keeps the
// congruence), so that no branch depends on it. The last step is
// fmod_step's, its result signed back and moved into [0, y): the bits of
// fmod(x, y) in at most 41 steps, where the library's fmod takes one per bit
// of the gap, up to 2045.
double fmod_far_quotient(double x, double y) {
    const std::uint64_t y_bits = std::bit_cast<std::uint64_t>(y);
    const int y_exponent = biased_exponent(y_bits);
    std::uint64_t x_bits = std::bit_cast<std::uint64_t>(x);
    std::uint64_t sign = 0;
    for (int gap = biased_exponent(x_bits) - y_exponent; gap > 51; gap = biased_exponent(x_bits) - y_exponent) {
        const double y_scaled = std::bit_cast<double>(y_bits + (static_cast<std::uint64_t>(gap - 51) << 52));
        const double q = std::bit_cast<double>(x_bits) / y_scaled;
        // q is at most 2^52, so adding 2^52 rounds it to a whole number: either
        // neighbour will do, and no library call is needed.
        const double t = (q + 0x1p52) - 0x1p52;
        const std::uint64_t r = std::bit_cast<std::uint64_t>(std::fma(-t, y_scaled, std::bit_cast<double>(x_bits)));
        sign ^= r & kDoubleSignBit;
        x_bits = r & ~kDoubleSignBit;
    }
    const std::uint64_t last = std::bit_cast<std::uint64_t>(fmod_step(std::bit_cast<double>(x_bits), y));
    const double r = std::bit_cast<double>(last ^ sign);
    return r < 0.0 ? r + y : r;
}

// fmod by one fused multiply-add: with x = |a|, y = |b| and the rounded
// quotient q = x / y below 2^52, trunc(q) is the whole quotient n or n + 1
// (rounding is monotonic and both are representable), and x - trunc(q) * y is
// fmod or fmod - y, each a multiple of y's quantum below y in size, hence
// representable and exact in one rounding. An exact zero comes out +0.0, and
// a's sign goes on last, as fmod keeps the dividend's sign. Quotients of 2^52
// and more take fmod_far_quotient; an infinite or NaN operand, a zero divisor
// and a subnormal divisor of such a quotient take the C library's fmod, which
// reduces a bit at a time and costs tens of nanoseconds to over a
// microsecond. Generated code computes fmod the same way, its quotients of
// 2^52 and more through the host. The library's fma and trunc keep this file
// free of VEX code: the library picks its FMA form by the processor, as it is
// taken only where the processor has FMA.
double fmod_by_fma(double a, double b) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double x = std::fabs(a);
    const double y = std::fabs(b);
    if (!(x / y < 0x1p52) || !(y < kInf)) {
        const bool far = x < kInf && y >= std::numeric_limits<double>::min() && y < kInf;
        return far ? std::copysign(fmod_far_quotient(x, y), a) : std::fmod(a, b);
    }
    double r = fmod_step(x, y);
    if (r < 0.0) r = r + y;
    return std::copysign(r, a);
}

double fmod_exact(double a, double b) {
    // Without FMA the library's fma is exact too, but slower than its fmod.
    static const bool by_fma = cpu_features().fma;
    return by_fma ? fmod_by_fma(a, b) : std::fmod(a, b);
}

SplitSquare split_square(double v) {
    double c = v * 134217729.0;  // 2^27 + 1
    double h = (v - c) + c;
    double l = v - h;
    double hi = v * v;
    double lo = ((h * h - hi) + (h + h) * l) + l * l;
    return {hi, lo};
}

// Scaled so that neither square overflows nor underflows. glibc's hypot rounds
// differently on a few percent of inputs, so it cannot stand in for this.
double hypot_scaled(double a, double b) {
    std::uint64_t ua = std::bit_cast<std::uint64_t>(a) & ~kDoubleSignBit;
    std::uint64_t ub = std::bit_cast<std::uint64_t>(b) & ~kDoubleSignBit;
    if (ua < ub) std::swap(ua, ub);
    double x = std::bit_cast<double>(ua);
    double y = std::bit_cast<double>(ub);
    int ex = static_cast<int>(ua >> 52);
    int ey = static_cast<int>(ub >> 52);
    // An infinity or a NaN comes back as it is, a signalling NaN quieted.
    if (ey == 0x7FF) return quieted(y);
    if (ub == 0 || ex == 0x7FF) return quieted(x);
    if (ex - ey > 64) return x + y;
    double z = 1.0;
    if (ex > 0x3FF + 510) {
        z = 0x1p700;
        x = x * 0x1p-700;
        y = y * 0x1p-700;
    } else if (ey < 0x3FF - 450) {
        z = 0x1p-700;
        x = x * 0x1p700;
        y = y * 0x1p700;
    }
    SplitSquare sx = split_square(x);
    SplitSquare sy = split_square(y);
    return std::sqrt(((sy.lo + sx.lo) + sy.hi) + sx.hi) * z;
}

// Four interleaved accumulators, then the tail in index order.
template <class Op>
double fold_four(std::span<const double> values, double identity, Op op) {
    double s[4] = {identity, identity, identity, identity};
    std::size_t full = values.size() / 4 * 4;
    for (std::size_t i = 0; i < full; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) s[j] = op(s[j], values[i + j]);
    }
    double acc = full == 0 ? identity : op(op(s[0], s[1]), op(s[2], s[3]));
    for (std::size_t i = full; i < values.size(); ++i) acc = op(acc, values[i]);
    return acc;
}

// Keeps `a` when the comparison's pick is NaN, so NaN elements are skipped and
// a NaN accumulator gives way to the next number; of two equal values the
// later one wins.
template <class Better>
double fold_extreme(std::span<const double> values, double empty, Better better) {
    auto step = [better](double a, double x) {
        double pick = better(a, x) ? a : x;
        return std::isnan(pick) ? a : pick;
    };
    std::size_t n = values.size();
    if (n == 0) return empty;
    double acc = values[0];
    std::size_t k = (n - 1) / 4 * 4;
    if (k > 0) {
        double a[4] = {acc, acc, acc, acc};
        for (std::size_t i = 1; i <= k; i += 4) {
            for (std::size_t j = 0; j < 4; ++j) a[j] = step(a[j], values[i + j]);
        }
        acc = step(step(a[1], a[3]), step(a[0], a[2]));
    }
    for (std::size_t i = k + 1; i < n; ++i) acc = step(acc, values[i]);
    return acc;
}

}  // namespace

double unary_eval(UnaryKind kind, double x) {
    switch (kind) {
        case UnaryKind::Exp: return exp_linear_tail(x);
        case UnaryKind::Ln: return ln_clamped(x);
        case UnaryKind::Sqrt: return sqrt_clamped(x);
        case UnaryKind::Sin: return std::sin(x);
        case UnaryKind::Cos: return std::cos(x);
        case UnaryKind::Sinh: return std::sinh(x);
        case UnaryKind::Cosh: return std::cosh(x);
        case UnaryKind::Tanh: return std::tanh(x);
        case UnaryKind::Atan: return std::atan(x);
        // g++ inlines floor, ceil and trunc without SSE4.1 as bit operations
        // that hand a NaN back unquieted; roundsd quiets it.
        case UnaryKind::Floor: return quieted(std::floor(x));
        case UnaryKind::Tan: return std::tan(x);
        case UnaryKind::Log10: return std::log10(x);
        case UnaryKind::Log2: return std::log2(x);
        case UnaryKind::Log1p: return std::log1p(x);
        case UnaryKind::Expm1: return std::expm1(x);
        case UnaryKind::Cbrt: return std::cbrt(x);
        case UnaryKind::Abs: return abs_bits(x);
        case UnaryKind::Sign: return sign_of(x);
        case UnaryKind::Ceil: return quieted(std::ceil(x));
        case UnaryKind::Round: return round_half_away(x);
        case UnaryKind::Trunc: return quieted(std::trunc(x));
        case UnaryKind::Asin: return std::asin(x);
        case UnaryKind::Acos: return std::acos(x);
        case UnaryKind::Asinh: return std::asinh(x);
        case UnaryKind::Acosh: return std::acosh(x);
        case UnaryKind::Atanh: return std::atanh(x);
        case UnaryKind::Erf: return std::erf(x);
        case UnaryKind::Erfc: return std::erfc(x);
        case UnaryKind::Lgamma: return lgamma_abs(x);
        case UnaryKind::Tgamma: return std::tgamma(x);
        case UnaryKind::Digamma: return digamma(x);
        case UnaryKind::Trigamma: return trigamma(x);
        case UnaryKind::RandUniform: return rand_uniform(x);
    }
    fatal_unreachable("unary kind code out of range");
}

double binary_eval(BinaryKind kind, double a, double b) {
    switch (kind) {
        case BinaryKind::Powf: return std::pow(a, b);
        case BinaryKind::Mod: return fmod_exact(a, b);
        case BinaryKind::Atan2: return std::atan2(a, b);
        case BinaryKind::Hypot: return hypot_scaled(a, b);
    }
    fatal_unreachable("binary kind code out of range");
}

double powi_eval(double x, std::int32_t n) {
    if (n == 0) return 1.0;
    if (n == 1) return quieted(x);  // no multiplication would quiet a signalling NaN
    std::uint32_t m = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
    double p = x;
    double acc = 0.0;
    bool have = false;
    for (;;) {
        if (m & 1u) {
            acc = have ? acc * p : p;
            have = true;
        }
        m >>= 1;
        if (m == 0) break;
        p = p * p;
    }
    return n < 0 ? 1.0 / acc : acc;
}

double cmp_eval(CmpKind kind, double a, double b) {
    bool r = false;
    switch (kind) {
        case CmpKind::Gt: r = a > b; break;
        case CmpKind::Ge: r = a >= b; break;
        case CmpKind::Lt: r = a < b; break;
        case CmpKind::Le: r = a <= b; break;
        case CmpKind::Eq: r = a == b; break;
        case CmpKind::Ne: r = a != b; break;
        default: fatal_unreachable("comparison kind code out of range");
    }
    return r ? 1.0 : 0.0;
}

double reduce_values(ReduceKind kind, std::span<const double> values) {
    switch (kind) {
        case ReduceKind::Sum: return fold_four(values, 0.0, [](double a, double x) { return a + x; });
        case ReduceKind::Product:
            // 1.0 x t may be folded to t by the compiler, which would leave a
            // one-term product of a signalling NaN unquieted.
            return quieted(fold_four(values, 1.0, [](double a, double x) { return a * x; }));
        case ReduceKind::Min:
            return fold_extreme(values, std::numeric_limits<double>::infinity(),
                                [](double a, double x) { return a < x; });
        case ReduceKind::Max:
            return fold_extreme(values, -std::numeric_limits<double>::infinity(),
                                [](double a, double x) { return a > x; });
    }
    fatal_unreachable("reduce kind code out of range");
}

void apply_epilogue(std::span<const std::uint32_t> words, const double* side, std::size_t side_len,
                    std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t w = words[check_index(i, words.size())];
        EpilogueOp op = epilogue_op(w);
        if (op == EpilogueOp::Product) continue;
        double addend;
        if (epilogue_names_output(w)) {
            addend = out[check_index(epilogue_output(w), out.size())];
        } else if (side != nullptr) {
            addend = side[check_index(i, side_len)];
        } else {
            addend = out[i];
        }
        double product = out[i];
        switch (op) {
            case EpilogueOp::AddendMinusProduct: out[i] = addend - product; break;
            case EpilogueOp::AddendPlusProduct: out[i] = product + addend; break;
            default: out[i] = -product; break;
        }
    }
}

double reduce_values_entry(ReduceKind kind, const double* values, std::size_t len) {
    return reduce_values(kind, {values, len});
}

std::size_t solve_panel_width(std::size_t n) {
    if (n <= 64) return 0;
    return n < 512 ? 16 : 32;
}

SolveWork solve_workspace(std::span<double> work, std::span<const double> a, std::span<const double> b,
                          std::size_t n, std::size_t k) {
    std::size_t w = n + k;
    std::size_t e = solve_panel_width(n);
    std::span<double> rest = work;
    auto split = [&rest](std::size_t len) {
        if (len > rest.size()) fatal_mid_gt_len();
        std::span<double> head = rest.first(len);
        rest = rest.subspan(len);
        return head;
    };
    SolveWork out;
    out.aug = split(n * w);
    out.u_panel = split(w * e);
    out.l_rows = split(4 * e);
    out.prod_tile = rest;
    for (std::size_t i = 0; i < n; ++i) {
        check_range(i * n, i * n + n, a.size());
        for (std::size_t j = 0; j < n; ++j) out.aug[i * w + j] = a[i * n + j];
        for (std::size_t c = 0; c < k; ++c) out.aug[i * w + n + c] = b[check_index(c * n + i, b.size())];
    }
    return out;
}

std::size_t solve_workspace_len(std::size_t n, std::size_t k) {
    std::size_t w = n + k;
    std::size_t len = n * w;
    if (n > 64) len += (w + 4) * solve_panel_width(n) + 4 * w;
    return len;
}

}  // namespace kelto
