// Strided float64 arrays: the reduced layout, rows of points, and the copies
// to and from contiguous doubles, each against a plain loop over the array's
// C-order indices written here.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tape/strided.h"

namespace kelto {
namespace {

struct StridedCase {
    std::string name;
    std::vector<std::ptrdiff_t> shape;
    std::vector<std::ptrdiff_t> strides;  // bytes
    std::ptrdiff_t start = 0;             // byte offset of the first element in the buffer
    std::size_t axes = 0;                 // axes of the reduced layout
    bool rows = true;                     // the last axis's values make rows of two strides
    bool writable = true;                 // no two elements share a byte
};

std::ostream& operator<<(std::ostream& os, const StridedCase& c) { return os << c.name; }

constexpr std::size_t kBufferBytes = 32768;
constexpr std::uint8_t kSentinelByte = 0xA5;

// The byte offsets of the case's elements in C order.
std::vector<std::ptrdiff_t> element_offsets(const StridedCase& c) {
    std::size_t n = 1;
    for (std::ptrdiff_t e : c.shape) n *= static_cast<std::size_t>(e);
    std::vector<std::ptrdiff_t> offsets;
    std::vector<std::ptrdiff_t> index(c.shape.size(), 0);
    for (std::size_t k = 0; k < n; ++k) {
        std::ptrdiff_t at = c.start;
        for (std::size_t a = 0; a < c.shape.size(); ++a) at += index[a] * c.strides[a];
        offsets.push_back(at);
        for (std::size_t a = c.shape.size(); a-- > 0;) {
            if (++index[a] < c.shape[a]) break;
            index[a] = 0;
        }
    }
    return offsets;
}

double value_at(std::size_t k) { return 0.5 + static_cast<double>(k) * 1.25; }

// A buffer of sentinel bytes with value_at(k) at the case's element k.
std::vector<std::byte> filled_buffer(const StridedCase& c) {
    std::vector<std::byte> buffer(kBufferBytes, std::byte{kSentinelByte});
    const std::vector<std::ptrdiff_t> offsets = element_offsets(c);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        const double v = value_at(k);
        std::memcpy(buffer.data() + offsets[k], &v, sizeof v);
    }
    return buffer;
}

// The value a buffer holds at a byte offset: what reading element k must give
// (value_at(k) unless elements share bytes).
double stored(const std::vector<std::byte>& buffer, std::ptrdiff_t offset) {
    double v;
    std::memcpy(&v, buffer.data() + offset, sizeof v);
    return v;
}

StridedLayout layout_of(const StridedCase& c) { return StridedLayout(c.shape, c.strides); }

class StridedCopies : public ::testing::TestWithParam<StridedCase> {};

TEST_P(StridedCopies, TheLayoutKeepsEveryElementInItsOrderOnFewerAxes) {
    const StridedCase& c = GetParam();
    const StridedLayout layout = layout_of(c);
    EXPECT_EQ(layout.axes().size(), c.axes);
    // The reduced axes walk the same offsets in the same order.
    StridedCase reduced{c.name, {}, {}, c.start};
    for (const StridedAxis& axis : layout.axes()) {
        reduced.shape.push_back(static_cast<std::ptrdiff_t>(axis.extent));
        reduced.strides.push_back(axis.stride);
    }
    const std::vector<std::ptrdiff_t> want = element_offsets(c);
    EXPECT_EQ(layout.elements(), want.size());
    if (!want.empty()) {
        EXPECT_EQ(element_offsets(reduced), want);
    }
}

TEST_P(StridedCopies, CopyToContiguousReadsTheElementsInCOrder) {
    const StridedCase& c = GetParam();
    const std::vector<std::byte> buffer = filled_buffer(c);
    const StridedLayout layout = layout_of(c);
    std::vector<double> got(layout.elements(), -1.0);
    copy_to_contiguous(buffer.data() + c.start, layout, got);
    const std::vector<std::ptrdiff_t> offsets = element_offsets(c);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], stored(buffer, offsets[k])) << "element " << k;
}

TEST_P(StridedCopies, CopyFromContiguousWritesTheElementsAndNoOtherByte) {
    const StridedCase& c = GetParam();
    if (!c.writable) GTEST_SKIP() << "elements share bytes";
    const StridedLayout layout = layout_of(c);
    std::vector<double> values(layout.elements());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = value_at(k);
    std::vector<std::byte> got(kBufferBytes, std::byte{kSentinelByte});
    copy_from_contiguous(values, got.data() + c.start, layout);
    EXPECT_EQ(got, filled_buffer(c));
}

TEST_P(StridedCopies, RowsGatherAndScatterAnyRangeOfRows) {
    const StridedCase& c = GetParam();
    const StridedLayout layout = layout_of(c);
    if (layout.elements() == 0) return;
    const std::size_t cols = c.shape.empty() ? 1 : static_cast<std::size_t>(c.shape.back());
    std::vector<std::byte> buffer = filled_buffer(c);
    const std::optional<ReadRows> in = strided_rows(static_cast<const std::byte*>(buffer.data() + c.start), layout, cols);
    ASSERT_EQ(in.has_value(), c.rows);
    if (!in) return;
    ASSERT_EQ(in->rows * in->cols, layout.elements());
    // Rows [first, first + count) into a block whose rows are two values
    // longer than a point: the values between them stay as they were.
    const std::size_t first = in->rows / 3, count = in->rows - in->rows / 3 - in->rows / 4;
    const std::size_t pitch = cols + 2;
    std::vector<double> block(count * pitch, -1.0);
    gather_rows(*in, first, count, block, pitch);
    const std::vector<std::ptrdiff_t> offsets = element_offsets(c);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < pitch; ++j) {
            const double want = j < cols ? stored(buffer, offsets[(first + i) * cols + j]) : -1.0;
            EXPECT_EQ(block[i * pitch + j], want) << "row " << i << ", value " << j;
        }
    }
    if (!c.writable) return;
    // Scattered back into sentinels: only those rows' elements are written.
    std::vector<std::byte> got(kBufferBytes, std::byte{kSentinelByte});
    const std::optional<WriteRows> out = strided_rows(got.data() + c.start, layout, cols);
    ASSERT_TRUE(out.has_value());
    scatter_rows(block, pitch, *out, first, count);
    std::vector<std::byte> want(kBufferBytes, std::byte{kSentinelByte});
    for (std::size_t k = first * cols; k < (first + count) * cols; ++k) {
        const double v = value_at(k);
        std::memcpy(want.data() + offsets[k], &v, sizeof v);
    }
    EXPECT_EQ(got, want);
}

// Strides in bytes; `start` leaves room for the negative ones.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StridedCopies,
    ::testing::Values(
        StridedCase{"COrder", {3, 4}, {32, 8}, 0, 1},
        StridedCase{"Fortran", {3, 4}, {8, 24}, 0, 2},
        StridedCase{"RowsOfStride3", {5, 2}, {24, 8}, 0, 2},
        StridedCase{"ColumnsOfWiderRows", {6, 7}, {72, 8}, 8, 2},
        StridedCase{"NegativeStrides", {4, 3}, {-24, -8}, 88, 1},
        StridedCase{"RowsBackwards", {4, 3}, {-24, 8}, 72, 2},
        StridedCase{"OneAxisBackwards", {6}, {-16}, 80, 1},
        StridedCase{"StrayStrideOnAnAxisOfOne", {3, 1, 4}, {32, 999, 8}, 0, 1},
        StridedCase{"ThreeAxesTransposed", {2, 3, 4}, {8, 64, 16}, 0, 2, false},
        StridedCase{"FiveAxesHalfMerging", {2, 2, 2, 2, 2}, {256, 128, 8, 32, 16}, 0, 3, false},
        StridedCase{"FortranLongColumns", {600, 3}, {8, 4800}, 0, 2},
        StridedCase{"FortranManyColumns", {3, 9}, {8, 24}, 0, 2},
        StridedCase{"WideRowsApart", {7, 300}, {2408, 8}, 0, 2},
        StridedCase{"TransposedSquare", {40, 40}, {8, 320}, 0, 2},
        StridedCase{"Misaligned", {3, 2}, {16, 8}, 3, 1},
        StridedCase{"OddStrides", {4, 2}, {20, 12}, 1, 2},
        StridedCase{"BroadcastRows", {3, 4}, {0, 8}, 0, 2, true, false},
        StridedCase{"BroadcastEverything", {5, 3}, {0, 0}, 0, 1, true, false},
        StridedCase{"Empty", {0, 5}, {40, 8}, 0, 0},
        StridedCase{"Scalar", {}, {}, 16, 0}),
    [](const ::testing::TestParamInfo<StridedCase>& info) { return info.param.name; });

TEST(StridedRows, ContiguousOnlyWhenPackedAndAligned) {
    alignas(8) std::byte buffer[64]{};
    EXPECT_TRUE((ReadRows{buffer, 3, 2, 16, 8}.contiguous()));
    EXPECT_TRUE((ReadRows{buffer, 4, 1, 8, 123}.contiguous()));
    EXPECT_FALSE((ReadRows{buffer, 3, 2, 24, 8}.contiguous()));
    EXPECT_FALSE((ReadRows{buffer, 3, 2, 8, 24}.contiguous()));
    EXPECT_FALSE((ReadRows{buffer + 1, 3, 2, 16, 8}.contiguous()));
    // Rows of contiguous doubles are contiguous, past their last whole row too.
    std::vector<double> values(7);
    const ReadRows rows = rows_over(std::span<const double>(values), 2);
    EXPECT_TRUE(rows.contiguous());
    EXPECT_EQ(rows.rows, 3u);
    EXPECT_EQ(rows.values().data(), values.data());
}

}  // namespace
}  // namespace kelto
