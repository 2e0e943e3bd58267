// Sums and products that stop at the largest value instead of wrapping: the
// arithmetic of estimated costs, which may be asked about absurd sizes.
#pragma once

#include <cstdint>
#include <limits>

namespace kelto {

inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p = 0;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}
inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s = 0;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace kelto
