// Distinct ids put in ascending order in time linear in their range when they
// cover much of it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fatal.h"
#include "base/ids.h"

namespace kelto {

// Sorts distinct ids below `bound`: a scan of a bit per id when the ids cover
// much of the range, a sort otherwise. `bits`, when given, already has
// exactly the bits of `ids` set (bit i of word i / 64); otherwise a bitmap is
// built when the scan is chosen.
inline void sort_distinct_ids(std::vector<NodeId>& ids, std::uint32_t bound, std::span<const std::uint64_t> bits = {}) {
    const std::size_t n = ids.size();
    if (n * std::bit_width(n) < bound) {
        std::sort(ids.begin(), ids.end());
        return;
    }
    std::vector<std::uint64_t> built;
    if (bits.empty()) {
        built.assign((std::size_t{bound} + 63) / 64, 0);
        for (NodeId id : ids) {
            const std::uint32_t i = raw(id);
            at(built, i >> 6) |= std::uint64_t{1} << (i & 63);
        }
        bits = built;
    }
    std::size_t k = 0;
    for (std::size_t w = 0; w < bits.size(); ++w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
            at(ids, k++) = NodeId{static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)))};
        }
    }
}

}  // namespace kelto
