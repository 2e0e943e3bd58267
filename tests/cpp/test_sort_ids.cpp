/*
 * Checks sort_distinct_ids against std::sort on sets of distinct ids drawn below a bound, each
 * case run either with a bitmap of the ids passed in or without one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "base/sort_ids.h"

namespace kelto {
namespace {

struct SortCase {
    std::uint32_t bound;
    std::uint32_t count;  // distinct ids drawn below bound
    bool with_bits;
};

class SortDistinctIds : public ::testing::TestWithParam<SortCase> {};

// Dense sets take the scan, sparse ones the sort; either way, with the bits
// given or built, the result is std::sort's.
TEST_P(SortDistinctIds, AgreesWithASort) {
    const SortCase c = GetParam();
    // The seed depends only on the case, so each case draws the same ids on every run; for
    // example, {130, 129} seeds 130 * 31 + 129 = 4159.
    std::mt19937 rng(c.bound * 31 + c.count);
    std::vector<std::uint32_t> all(c.bound);
    for (std::uint32_t i = 0; i < c.bound; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    std::vector<NodeId> ids;
    // One bit per id below bound, rounded up to whole 64-bit words: bound 130 gives three words,
    // and bound 0 gives none.
    std::vector<std::uint64_t> bits((c.bound + 63) / 64, 0);
    for (std::uint32_t k = 0; k < c.count; ++k) {
        ids.push_back(NodeId{all[k]});
        // Word id >> 6, bit id & 63: id 70 sets bit 6 of word 1.
        bits[all[k] >> 6] |= std::uint64_t{1} << (all[k] & 63);
    }
    std::vector<NodeId> expected = ids;
    std::sort(expected.begin(), expected.end());
    if (c.with_bits) {
        sort_distinct_ids(ids, c.bound, bits);
    } else {
        sort_distinct_ids(ids, c.bound);
    }
    EXPECT_EQ(ids, expected);
}

// The cases cover the empty set, a single id, one full 64-id word, a dense 129 of 130 set and a
// sparse 50 of 100000 set, with the large sets run both with and without bits.
INSTANTIATE_TEST_SUITE_P(Sets, SortDistinctIds,
                         ::testing::Values(SortCase{0, 0, false}, SortCase{1, 1, true}, SortCase{64, 64, false},
                                           SortCase{130, 129, true}, SortCase{5000, 4000, false},
                                           SortCase{5000, 4000, true}, SortCase{100000, 50, false},
                                           SortCase{100000, 50, true}));

}  // namespace
}  // namespace kelto
