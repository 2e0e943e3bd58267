// Operand pairs of fmod whose quotients reach 2^52 and beyond, for the tests
// that hold the interpreter's and generated code's fmod to the C library's.
// fmod reduces such quotients in steps that each take 51 bits or more off the
// exponent gap, so the pairs sit at gaps on either side of every multiple of
// 51, and at every size of quotient up to the widest the format holds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace kelto::testing {

// Each with both signs of either operand: quotients of 2^52 to 2^2000 at
// random; biased exponents 51 j - 1, 51 j and 51 j + 1 apart for every j up
// to the widest gap, significands at their ends and at random, the divisor
// at the bottom and the top of the exponents that leave room; exact
// multiples and their neighbours; subnormal divisors under dividends up to
// the largest finite one, and subnormal dividends over subnormal divisors.
inline std::vector<std::pair<double, double>> far_quotient_pairs() {
    constexpr double kTiny = std::numeric_limits<double>::denorm_min();
    constexpr double kMinNormal = std::numeric_limits<double>::min();
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kBelowTwo = 2.0 - 0x1p-52;
    constexpr int kWidestGap = 2045;  // between the largest and the smallest normal exponent
    std::mt19937_64 rng(0xFA2);
    std::uniform_real_distribution<double> significand(1.0, 2.0);
    std::vector<std::pair<double, double>> p;
    // x = mx 2^(e + gap), y = my 2^e, mx and my in [1, 2).
    auto at_gap = [&](int gap, double mx, double my) {
        const int lowest = -1022, highest = 1023 - gap;
        std::uniform_int_distribution<int> exponent(lowest, highest);
        for (int e : {lowest, highest, exponent(rng)}) p.emplace_back(std::ldexp(mx, e + gap), std::ldexp(my, e));
    };
    const std::pair<double, double> ends[] = {{1.0, 1.0}, {kBelowTwo, 1.0}, {1.0, kBelowTwo}, {kBelowTwo, kBelowTwo},
                                              {1.5, 1.25}};
    for (int j = 1; 51 * j - 1 <= kWidestGap; ++j) {
        for (int gap = 51 * j - 1; gap <= std::min(51 * j + 1, kWidestGap); ++gap) {
            for (const auto& [mx, my] : ends) at_gap(gap, mx, my);
            for (int i = 0; i < 3; ++i) at_gap(gap, significand(rng), significand(rng));
        }
    }
    at_gap(kWidestGap, kBelowTwo, 1.0);
    std::uniform_int_distribution<int> quotient_exponent(52, 2000);
    for (int i = 0; i < 3000; ++i) {
        const int q = quotient_exponent(rng);
        std::uniform_int_distribution<int> exponent(-1022, 1023 - q);
        const int e = exponent(rng);
        p.emplace_back(std::ldexp(significand(rng), e + q), std::ldexp(significand(rng), e));
    }
    // Whole multiples of y (a short significand, so that the products are
    // exact) and one ulp of the dividend either side of them.
    std::uniform_int_distribution<int> odd(1, 1 << 20);
    std::uniform_int_distribution<int> multiple_exponent(32, 1975);
    for (int i = 0; i < 500; ++i) {
        const double y = std::ldexp(2 * odd(rng) + 1, -1000);
        const double x = std::ldexp(y * (2 * odd(rng) + 1), multiple_exponent(rng));
        p.insert(p.end(), {{x, y}, {std::nextafter(x, 0.0), y}, {std::nextafter(x, kMax), y}});
    }
    for (double y : {kTiny, 3 * kTiny, 1e-320, 1e-310, kMinNormal - kTiny, kMinNormal}) {
        for (double x : {kMinNormal, 1e-300, 1.0, 1e300, kMax, std::nextafter(kMax, 0.0)}) p.emplace_back(x, y);
    }
    // Subnormal quotients on either side of 2^52.
    p.insert(p.end(), {{kMinNormal - kTiny, kTiny}, {kMinNormal - 3 * kTiny, 3 * kTiny}, {kMinNormal, 3 * kTiny}});
    std::vector<std::pair<double, double>> out;
    for (const auto& [a, b] : p) {
        for (double sa : {1.0, -1.0}) {
            for (double sb : {1.0, -1.0}) out.emplace_back(std::copysign(a, sa), std::copysign(b, sb));
        }
    }
    return out;
}

}  // namespace kelto::testing
