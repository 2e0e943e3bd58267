// Shared pieces of the dense-kernel tests: the two widths side by side, bit
// comparison, random inputs and the plain scalar oracles written here from
// the kernels' stated order of operations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "panic_text.h"
#include "simd/widths.h"

namespace kelto::simd_test {

namespace sse2 = kelto::simd::sse2;
namespace avx = kelto::simd::avx;

// One lane width's kernels, called directly.
struct Width {
    const char* name;
    double (*dot)(const double*, std::size_t, const double*, std::size_t);
    void (*matvec)(const double*, std::size_t, const double*, std::size_t, std::size_t, std::size_t, double*,
                   std::size_t);
    void (*nt)(simd::NtStep, const double*, std::size_t, const double*, std::size_t, std::size_t, std::size_t,
               std::size_t, const simd::NtOutput&);
    void (*solve)(const double*, std::size_t, const double*, std::size_t, std::size_t, std::size_t, std::size_t,
                  double*, std::size_t, double*, std::size_t);
};

// The two-lane width always; the four-lane width when this processor has AVX.
// The two-lane dot over spans, as `dot` runs it without four lanes.
inline double dot_two_lanes(std::span<const double> a, std::span<const double> b) {
    return sse2::dot(a.data(), a.size(), b.data(), b.size());
}

inline std::vector<Width> widths() {
    std::vector<Width> w{{"sse2", sse2::dot, sse2::matvec, sse2::nt_block_kernel, sse2::solve_batch}};
    if (cpu_features().avx) w.push_back({"avx", avx::dot, avx::matvec, avx::nt_block_kernel, avx::solve_batch});
    return w;
}

// Equal bits, except that any NaN equals any NaN.
inline bool same_bits(double x, double y) {
    if (std::isnan(x) && std::isnan(y)) return true;
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

// Index of the first value whose bits differ, or -1.
inline long first_difference(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) return 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_bits(x[i], y[i])) return static_cast<long>(i);
    }
    return -1;
}

inline std::vector<double> random_values(std::size_t n, std::uint64_t seed, double lo = -1.0, double hi = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<double> v(n);
    for (double& x : v) x = dist(rng);
    return v;
}

// Values spanning many magnitudes, so that summation order shows in the bits.
inline std::vector<double> wide_values(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-20, 20);
    std::vector<double> v(n);
    for (double& x : v) x = std::ldexp(mant(rng), expo(rng));
    return v;
}

// Lane order: four partial sums over chunks of four, (S0 + S1) + (S2 + S3),
// then the tail in index order.
inline double ref_dot(const double* p, const double* q, std::size_t n) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t chunks = n / 4;
    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t j = 0; j < 4; ++j) s[j] = s[j] + p[4 * c + j] * q[4 * c + j];
    }
    double r = (s[0] + s[1]) + (s[2] + s[3]);
    for (std::size_t i = 4 * chunks; i < n; ++i) r = r + p[i] * q[i];
    return r;
}

inline std::string index_error(std::size_t index, std::size_t len) {
    return "index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index);
}

inline std::string range_error(std::size_t end, std::size_t len) {
    return "range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len);
}

}  // namespace kelto::simd_test
