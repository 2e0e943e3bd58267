// Integer square root.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kelto {

// floor(sqrt(v)), exact for every u64.
inline std::uint32_t isqrt(std::uint64_t v) {
    // The double estimate may be off by one either way and reaches 2^32 near
    // the top of the range; capping it keeps every square below 2^64.
    constexpr std::uint64_t kMaxRoot = 0xFFFFFFFFu;
    auto r = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::sqrt(static_cast<double>(v))), kMaxRoot);
    while (r * r > v) --r;
    while (r < kMaxRoot && (r + 1) * (r + 1) <= v) ++r;
    return static_cast<std::uint32_t>(r);
}

}  // namespace kelto
