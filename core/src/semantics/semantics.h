// The one definition of scalar operation semantics.
//
// Constant folding, the tape interpreter and the host callbacks of generated
// code all call these functions, so a folded constant, an interpreted value and
// a natively computed value are the same bits.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/kinds.h"

namespace kelto {

// The quiet NaN every stored NaN becomes (0.0 / 0.0 would give the negative one on x86-64).
inline constexpr std::uint64_t kQuietNanBits = 0x7FF8000000000000ull;
inline constexpr double kQuietNan = std::bit_cast<double>(kQuietNanBits);
// The sign bit of a binary64.
inline constexpr std::uint64_t kDoubleSignBit = 0x8000000000000000ull;
// The quiet bit of a NaN: the top bit of the significand, clear in a signalling NaN.
inline constexpr std::uint64_t kNanQuietBit = 0x0008000000000000ull;

// x, except that a signalling NaN comes back quiet with its sign and payload:
// what every arithmetic instruction of the processor returns for one. An
// operation whose result is its NaN operand itself (floor of a NaN, x^1) goes
// through this so that it quiets like the instructions of generated code;
// abs, neg, sign, select, min and max pass a NaN on as a copy, unquieted.
inline double quieted(double x) {
    const std::uint64_t u = std::bit_cast<std::uint64_t>(x);
    if ((u & ~kDoubleSignBit) <= 0x7FF0000000000000ull) return x;
    return std::bit_cast<double>(u | kNanQuietBit);
}

// The largest binary64 below one half, which round half away from zero adds
// with the argument's sign before truncating: adding 0.5 itself would carry
// 0.49999999999999994 up to 1 before the truncation. Generated code rounds
// with the same constant.
inline constexpr double kBelowHalf = 0.49999999999999994;
static_assert(std::bit_cast<std::uint64_t>(kBelowHalf) == 0x3FDFFFFFFFFFFFFFull);

// The clamps of exp and ln, which the derivative rules guard on too: exp
// continues as a straight line above kExpCutoff with the slope kExp80 (the
// binary64 e^80), and ln is clamped at and below kLnFloorArg.
inline constexpr double kExpCutoff = 80.0;
inline constexpr double kExp80 = 5.54062238439351e34;
inline constexpr double kLnFloorArg = 1e-30;

// -x as a flip of the sign bit: -0.0 for +0.0, and a NaN keeps its payload.
inline double neg_eval(double x) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ kDoubleSignBit);
}
// x to the integer power n: square-and-multiply from the lowest exponent bit,
// then one reciprocal when n < 0. x^0 is 1 for every x, NaN included.
double powi_eval(double x, std::int32_t n);
// 1.0 when `a kind b` holds, else +0.0; a NaN operand fails every comparison
// but Ne. An unknown kind is fatal.
double cmp_eval(CmpKind kind, double a, double b);
// Whether a select takes its then-operand: for any condition but +-0.0, NaN included.
inline bool select_takes_then(double c) { return !(c == 0.0); }

double unary_eval(UnaryKind kind, double x);
double binary_eval(BinaryKind kind, double a, double b);
// Fixed association: four interleaved accumulators, then the tail in index order.
double reduce_values(ReduceKind kind, std::span<const double> values);

// Applies one EpilogueMode word per element of `out`, in ascending order.
// `side` may be null (no addend array): the addend then comes from `out` itself.
void apply_epilogue(std::span<const std::uint32_t> words, const double* side, std::size_t side_len,
                    std::span<double> out);

// The plain entry through which the host callbacks of generated code reach
// the reduction: a (pointer, length) pair in. A null pointer is allowed with
// length 0. The dense kernels' entries are in simd/simd.h.
double reduce_values_entry(ReduceKind kind, const double* values, std::size_t len);

// The four consecutive regions of one dense solve's work array.
struct SolveWork {
    std::span<double> aug;        // n x (n + k), row stride n + k
    std::span<double> u_panel;    // (n + k) * e
    std::span<double> l_rows;     // 4 * e
    std::span<double> prod_tile;  // whatever remains
};

// Panel width of the blocked solve: 0 up to n = 64, 16 below 512, 32 from 512.
std::size_t solve_panel_width(std::size_t n);
// Carves `work` for one n x n system with k right-hand sides and fills the
// augmented matrix from `a` (row-major) and `b` (k runs of n values).
SolveWork solve_workspace(std::span<double> work, std::span<const double> a, std::span<const double> b,
                          std::size_t n, std::size_t k);
// Scratch a tape reserves for one solve: n(n + k), plus (n + k + 4) e + 4 (n + k) above n = 64.
std::size_t solve_workspace_len(std::size_t n, std::size_t k);

}  // namespace kelto
