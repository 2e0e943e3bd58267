// Float64 arrays laid out by byte strides, as the buffer protocol describes
// them: their axes reduced to the fewest that reach the same elements, their
// points seen as rows of values, the copies between them and contiguous
// doubles, and the block loop that evaluates points where they lie.
//
// Elements are copied byte-wise, so an array off the 8-byte grid (a misaligned
// address, or strides that are not multiples of 8) is read and written like
// any other; only a contiguous, aligned array is handed out as doubles.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "tape/scratch.h"

namespace kelto {

// One axis of a strided array: its extent, and the bytes from one element to
// the next along it (any sign).
struct StridedAxis {
    std::size_t extent = 0;
    std::ptrdiff_t stride = 0;
};

// The axes of a float64 array with those of extent one dropped and each pair
// of neighbours merged where the outer one steps over the inner one whole: the
// fewest axes that reach the same elements in the same C order. A scalar has
// no axes and one element; an empty array no axes and no elements.
class StridedLayout {
public:
    // More axes than an array of elements can have fail fatally; `shape` and
    // `strides` (in bytes) have one entry per axis.
    static constexpr std::size_t kMaxAxes = 64;
    StridedLayout(std::span<const std::ptrdiff_t> shape, std::span<const std::ptrdiff_t> strides);

    std::span<const StridedAxis> axes() const { return std::span<const StridedAxis>(axes_.data(), count_); }
    std::size_t elements() const { return elements_; }
    // Whether the elements at `a` laid out by `la` and those at `b` laid out by
    // `lb` may share a byte: whether their spans, lowest to highest byte, meet.
    static bool may_overlap(const std::byte* a, const StridedLayout& la, const std::byte* b, const StridedLayout& lb);

private:
    std::array<StridedAxis, kMaxAxes> axes_{};
    std::size_t count_ = 0;
    std::size_t elements_ = 0;
};

// `rows` rows of `cols` values: value j of row i lies at data + i x row_stride
// + j x col_stride bytes. Byte is `const std::byte` for rows read, `std::byte`
// for rows written.
template <class Byte>
struct StridedRows {
    using Value = std::conditional_t<std::is_const_v<Byte>, const double, double>;

    Byte* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;

    // Back to back in C order at an aligned address: the values can be used
    // where they lie, as values().
    bool contiguous() const {
        if (rows == 0 || cols == 0) return true;
        const bool packed = (cols == 1 || col_stride == 8) &&
                            (rows == 1 || row_stride == static_cast<std::ptrdiff_t>(cols) * 8);
        return packed && reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0;
    }
    // Rows [first, first + count) of these, laid out as they are.
    StridedRows slice(std::size_t first, std::size_t count) const {
        return {data == nullptr ? nullptr : data + static_cast<std::ptrdiff_t>(first) * row_stride, count, cols,
                row_stride, col_stride};
    }
    // The rows x cols values of contiguous rows.
    std::span<Value> values() const {
        if (rows == 0 || cols == 0) return {};
        return std::span<Value>(reinterpret_cast<Value*>(data), rows * cols);
    }
};

using ReadRows = StridedRows<const std::byte>;
using WriteRows = StridedRows<std::byte>;

// Contiguous doubles as rows of `cols` values (cols > 0); values past the last
// whole row are not part of them.
ReadRows rows_over(std::span<const double> values, std::size_t cols);
WriteRows rows_over(std::span<double> values, std::size_t cols);

// The elements of an array at `data` laid out by `layout`, in C order, as rows
// of `cols` values (cols > 0 and dividing the element count), when two strides
// reach them all; else nothing, and the array must be copied whole.
std::optional<ReadRows> strided_rows(const std::byte* data, const StridedLayout& layout, std::size_t cols);
std::optional<WriteRows> strided_rows(std::byte* data, const StridedLayout& layout, std::size_t cols);

// Rows [first, first + count) of `src` into `dst`, row i at i x pitch (pitch
// >= src.cols, dst of at least count x pitch values); the values between a
// row's last and the next row's first are left as they are.
void gather_rows(const ReadRows& src, std::size_t first, std::size_t count, std::span<double> dst, std::size_t pitch);
// `count` rows of `src`, row i at i x pitch, into rows [first, first + count)
// of `dst`; no byte of `dst` outside those rows' values is written.
void scatter_rows(std::span<const double> src, std::size_t pitch, const WriteRows& dst, std::size_t first,
                  std::size_t count);

// The elements of a whole array, in C order, to or from contiguous doubles
// (exactly layout.elements() of them).
void copy_to_contiguous(const std::byte* data, const StridedLayout& layout, std::span<double> dst);
void copy_from_contiguous(std::span<const double> src, std::byte* data, const StridedLayout& layout);

// The points of one block of the row loop below: about 16K values of inputs
// and outputs together, at most 1024 points, at least one.
inline std::size_t points_per_block(std::size_t values_per_point) {
    constexpr std::size_t kBlockValues = 16384;
    constexpr std::size_t kMaxPoints = 1024;
    return std::clamp<std::size_t>(kBlockValues / std::max<std::size_t>(1, values_per_point), 1, kMaxPoints);
}

// Points [first, end) of `in` evaluated into the same rows of `out`:
// run(inputs, outputs, count) evaluates `count` points, point p's inputs at
// inputs[p x pitch] (pitch >= in.cols; the values from in.cols on are `pad`)
// and its outputs to outputs[p x out.cols]. Rows used where they lie (`in`
// contiguous with pitch in.cols, `out` contiguous) go to one call for all the
// points; otherwise the points go in blocks (points_per_block) through a
// pooled buffer, gathered before and scattered after each call, so that no
// buffer grows with the point count.
template <class Run>
void for_each_row_block(const ReadRows& in, const WriteRows& out, std::size_t first, std::size_t end,
                        std::size_t pitch, double pad, Run&& run) {
    if (first >= end) return;
    const bool read_in_place = pitch == in.cols && in.contiguous();
    const bool write_in_place = out.contiguous();
    const std::size_t m = out.cols;
    if (read_in_place && write_in_place) {
        run(in.values().subspan(first * pitch, (end - first) * pitch), out.values().subspan(first * m, (end - first) * m),
            end - first);
        return;
    }
    const std::size_t per_block = std::min(end - first, points_per_block(pitch + m));
    with_scratch("the gathered points of a block", per_block * (pitch + m), pad, [&](std::span<double> scratch) {
        const std::span<double> inputs = scratch.first(per_block * pitch);
        const std::span<double> outputs = scratch.subspan(per_block * pitch);
        if (pitch > in.cols) {
            for (std::size_t p = 0; p < per_block; ++p) {
                std::fill_n(inputs.begin() + p * pitch + in.cols, pitch - in.cols, pad);
            }
        }
        for (std::size_t b = first; b < end; b += per_block) {
            const std::size_t count = std::min(per_block, end - b);
            std::span<const double> block_in;
            if (read_in_place) {
                block_in = in.values().subspan(b * pitch, count * pitch);
            } else {
                gather_rows(in, b, count, inputs, pitch);
                block_in = inputs.first(count * pitch);
            }
            const std::span<double> block_out =
                write_in_place ? out.values().subspan(b * m, count * m) : outputs.first(count * m);
            run(block_in, block_out, count);
            if (!write_in_place) scatter_rows(block_out, m, out, b, count);
        }
    });
}

}  // namespace kelto
