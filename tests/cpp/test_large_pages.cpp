/*
 * Tests the large-block allocation layer by writing known values and reading them back after each
 * operation under test. It covers raw blocks from allocate_large_block, a vector on
 * LargePageAllocator growing past the block size, an element count whose byte size overflows,
 * prefault_for_write over assorted ranges, and a Graph large enough that its tables use large
 * blocks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <string>
#include <vector>

#include "base/large_pages.h"
#include "graph/graph.h"

namespace kelto {
namespace {

using BigVector = std::vector<std::uint64_t, LargePageAllocator<std::uint64_t>>;

TEST(LargePages, BlocksFromTwoMebibytesAreAlignedZeroedAndWritable) {
    // Exactly one block, one word over, and one word under three blocks, so both whole and partial
    // final blocks are checked for alignment and zeroing.
    for (std::size_t bytes : {kLargeBlockBytes, kLargeBlockBytes + 8, 3 * kLargeBlockBytes - 8}) {
        auto* p = static_cast<std::uint64_t*>(allocate_large_block(bytes));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % kLargeBlockBytes, 0u) << bytes;
        const std::size_t n = bytes / 8;
        EXPECT_EQ(p[0], 0u);
        EXPECT_EQ(p[n - 1], 0u);
        // One write per 4096 bytes touches each small page across the block.
        for (std::size_t i = 0; i < n; i += 512) p[i] = i;
        p[n - 1] = 7;
        EXPECT_EQ(p[512], 512u);
        free_large_block(p, bytes);
    }
}

TEST(LargePages, VectorKeepsItsContentsGrowingAcrossTheThreshold) {
    BigVector v;
    // Three blocks' worth of words, so push_back reallocates across the block size several times
    // before the copy is taken.
    const std::size_t n = 3 * kLargeBlockBytes / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < n; ++i) v.push_back(i * 3);
    BigVector copy = v;
    v.resize(10);
    v.shrink_to_fit();
    for (std::size_t i = 0; i < n; i += 4099) ASSERT_EQ(copy[i], i * 3);
    EXPECT_EQ(copy.back(), (n - 1) * 3);
    // After resize(10) the vector holds 0, 3, ..., 27, which sum to 3 * 45.
    EXPECT_EQ(std::accumulate(v.begin(), v.end(), std::uint64_t{0}), 3u * 45u);
}

TEST(LargePages, AnAllocationTooLargeToCountFailsAsBadAlloc) {
    LargePageAllocator<std::uint64_t> a;
    // max/4 elements of 8 bytes each cannot be counted in size_t bytes, so the allocator throws
    // before allocating.
    EXPECT_THROW((void)a.allocate(std::numeric_limits<std::size_t>::max() / 4), std::bad_array_new_length);
}

// Prefaulting keeps what is written, whatever the alignment or length of the
// range, and an empty or sub-page range is a no-op.
TEST(LargePages, PrefaultingKeepsContents) {
    std::vector<std::uint8_t> bytes(3 * 4096 + 100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const struct {
        std::size_t offset, length;
    } ranges[] = {{0, bytes.size()}, {1, 4095}, {13, 2 * 4096 + 50}, {100, 0}, {4000, 200}};
    for (const auto& r : ranges) prefault_for_write(bytes.data() + r.offset, r.length);
    for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 7)) << i;
    BigVector big;
    big.reserve(kLargeBlockBytes / sizeof(std::uint64_t) * 2);
    big.assign(10, 5);
    // Only the spare capacity past the 10 assigned words is prefaulted; resize to capacity then
    // fills it in place.
    prefault_for_write(big.data() + big.size(), (big.capacity() - big.size()) * sizeof(std::uint64_t));
    big.resize(big.capacity(), 9);
    EXPECT_EQ(big[9], 5u);
    EXPECT_EQ(big[10], 9u);
    EXPECT_EQ(big.back(), 9u);
}

// 400000 nodes put the graph's node table on large blocks: every node is
// found again, before and after the graph is moved.
TEST(LargePages, InterningTablesOnLargeBlocksFindEveryNode) {
    Graph g;
    std::vector<NodeId> ids;
    for (int i = 0; i < 200000; ++i) ids.push_back(g.sym("s" + std::to_string(i)));
    std::vector<NodeId> products;
    for (int i = 1; i < 200000; ++i) products.push_back(g.mul(ids[i - 1], ids[i]));
    const std::uint32_t n = g.n_nodes();
    Graph moved;
    for (Graph* h : {&g, &moved}) {
        // The move happens at the start of the second pass, so the same lookups run on the
        // moved-to graph.
        if (h == &moved) moved = std::move(g);
        for (int i = 0; i < 200000; i += 7) ASSERT_EQ(h->sym("s" + std::to_string(i)), ids[i]);
        for (int i = 1; i < 200000; i += 5) ASSERT_EQ(h->mul(ids[i - 1], ids[i]), products[i - 1]);
        // An unchanged node count shows the repeated sym and mul calls found existing nodes rather
        // than adding new ones.
        EXPECT_EQ(h->n_nodes(), n);
    }
}

}  // namespace
}  // namespace kelto
