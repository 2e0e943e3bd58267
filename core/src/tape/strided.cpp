#include "tape/strided.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/fatal.h"

namespace kelto {

namespace {

constexpr std::ptrdiff_t kItem = sizeof(double);

inline std::ptrdiff_t signed_size(std::size_t n) { return static_cast<std::ptrdiff_t>(n); }

inline void copy_item(std::byte* dst, const std::byte* src) { std::memcpy(dst, src, kItem); }

// A rows x cols grid of items whose inner axis is short and of a known width:
// the loop over it unrolls.
template <std::ptrdiff_t Cols>
void copy_short_rows(const std::byte* src, std::ptrdiff_t srs, std::ptrdiff_t scs, std::byte* dst, std::ptrdiff_t drs,
                     std::ptrdiff_t dcs, std::ptrdiff_t rows) {
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const std::byte* s = src + i * srs;
        std::byte* d = dst + i * drs;
        for (std::ptrdiff_t j = 0; j < Cols; ++j) copy_item(d + j * dcs, s + j * scs);
    }
}

// Copies a rows x cols grid of items from `src` (strides srs between rows,
// scs between columns, in bytes) to `dst` (drs, dcs). The source and the
// destination never overlap.
void copy_grid(const std::byte* src, std::ptrdiff_t srs, std::ptrdiff_t scs, std::byte* dst, std::ptrdiff_t drs,
               std::ptrdiff_t dcs, std::ptrdiff_t rows, std::ptrdiff_t cols) {
    if (rows <= 0 || cols <= 0) return;
    // The inner loop runs along the axis both sides walk in shorter steps (of
    // more than one item, when the other has more): a transposing copy reads
    // one side's lines in order and writes the other's within a small tile.
    auto steps = [](std::ptrdiff_t a, std::ptrdiff_t b) { return (a < 0 ? -a : a) + (b < 0 ? -b : b); };
    if (cols == 1 || (rows > 1 && steps(srs, drs) < steps(scs, dcs))) {
        std::swap(rows, cols);
        std::swap(srs, scs);
        std::swap(drs, dcs);
    }
    switch (cols) {
        case 1: copy_short_rows<1>(src, srs, scs, dst, drs, dcs, rows); return;
        case 2: copy_short_rows<2>(src, srs, scs, dst, drs, dcs, rows); return;
        case 3: copy_short_rows<3>(src, srs, scs, dst, drs, dcs, rows); return;
        case 4: copy_short_rows<4>(src, srs, scs, dst, drs, dcs, rows); return;
        default: break;
    }
    if (scs == kItem && dcs == kItem) {
        if (srs == cols * kItem && drs == srs) {
            std::memcpy(dst, src, static_cast<std::size_t>(rows * cols * kItem));
            return;
        }
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            std::memcpy(dst + i * drs, src + i * srs, static_cast<std::size_t>(cols * kItem));
        }
        return;
    }
    // Long lines go in tiles: every row's part of a tile is copied before the
    // next tile, so the lines a tile touches on the far-striding side are
    // still in cache when the next row reaches them.
    constexpr std::ptrdiff_t kTile = 256;
    for (std::ptrdiff_t j0 = 0; j0 < cols; j0 += kTile) {
        const std::ptrdiff_t width = std::min(kTile, cols - j0);
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            const std::byte* s = src + i * srs + j0 * scs;
            std::byte* d = dst + i * drs + j0 * dcs;
            for (std::ptrdiff_t j = 0; j < width; ++j) copy_item(d + j * dcs, s + j * scs);
        }
    }
}

// Calls grid(offset, index) for the grids of a layout's two innermost axes in
// C order, `offset` the bytes to the grid's first element and `index` its
// number; a layout of fewer axes is one grid.
template <class Grid>
void for_each_grid(const StridedLayout& layout, Grid&& grid) {
    const std::span<const StridedAxis> axes = layout.axes();
    if (axes.size() <= 2) {
        grid(std::ptrdiff_t{0}, std::size_t{0});
        return;
    }
    const std::size_t outer = axes.size() - 2;
    std::array<std::size_t, StridedLayout::kMaxAxes> index{};
    std::ptrdiff_t offset = 0;
    const std::size_t grids = layout.elements() / (axes[outer].extent * axes[outer + 1].extent);
    for (std::size_t g = 0; g < grids; ++g) {
        grid(offset, g);
        for (std::size_t k = outer; k-- > 0;) {
            offset += axes[k].stride;
            if (++index[k] < axes[k].extent) break;
            offset -= signed_size(axes[k].extent) * axes[k].stride;
            index[k] = 0;
        }
    }
}

// The rows and columns of a layout's innermost grid and their strides.
struct Grid {
    std::ptrdiff_t rows = 1, cols = 1;
    std::ptrdiff_t row_stride = 0, col_stride = kItem;
};

Grid inner_grid(const StridedLayout& layout) {
    const std::span<const StridedAxis> axes = layout.axes();
    Grid g;
    if (axes.empty()) return g;
    g.cols = signed_size(axes.back().extent);
    g.col_stride = axes.back().stride;
    if (axes.size() >= 2) {
        g.rows = signed_size(axes[axes.size() - 2].extent);
        g.row_stride = axes[axes.size() - 2].stride;
    }
    return g;
}

void check_whole(std::size_t contiguous, const StridedLayout& layout) {
    if (contiguous != layout.elements()) {
        fatal_assert_eq(contiguous, layout.elements(), "a contiguous copy of a strided array of another size");
    }
}

// The strides of rows of `cols` values over a layout's elements, when two
// strides reach them.
std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> row_strides(const StridedLayout& layout, std::size_t cols) {
    if (cols == 0 || layout.elements() % cols != 0) fatal_assert("rows of a whole number of values");
    const std::span<const StridedAxis> axes = layout.axes();
    if (axes.empty()) return std::pair{signed_size(cols) * kItem, kItem};
    if (axes.size() == 1) return std::pair{signed_size(cols) * axes[0].stride, axes[0].stride};
    if (axes.size() == 2 && axes[1].extent == cols) return std::pair{axes[0].stride, axes[1].stride};
    return std::nullopt;
}

template <class Byte>
std::optional<StridedRows<Byte>> rows_of(Byte* data, const StridedLayout& layout, std::size_t cols) {
    const auto strides = row_strides(layout, cols);
    if (!strides) return std::nullopt;
    StridedRows<Byte> rows{data, layout.elements() / cols, cols, strides->first, strides->second};
    // A stride along an axis of one element is never taken: the packed one
    // lets contiguous() see such rows for what they are.
    if (rows.cols == 1) rows.col_stride = kItem;
    if (rows.rows == 1) rows.row_stride = signed_size(cols) * kItem;
    return rows;
}

template <class Byte, class Value>
StridedRows<Byte> rows_over_values(std::span<Value> values, std::size_t cols) {
    if (cols == 0) fatal_assert("rows of at least one value");
    const std::size_t rows = values.size() / cols;
    return StridedRows<Byte>{reinterpret_cast<Byte*>(values.data()), rows, cols, signed_size(cols) * kItem, kItem};
}

template <class Byte>
void check_rows(const StridedRows<Byte>& rows, std::size_t first, std::size_t count, std::size_t block,
                std::size_t pitch) {
    check_range(first, first + count, rows.rows);
    if (pitch < rows.cols) fatal_assert("a pitch of at least a row's values");
    if (count > 0 && block < count * pitch) fatal_range_end(count * pitch, block);
}

}  // namespace

StridedLayout::StridedLayout(std::span<const std::ptrdiff_t> shape, std::span<const std::ptrdiff_t> strides) {
    if (shape.size() != strides.size()) fatal_assert_eq(shape.size(), strides.size(), "a stride per axis");
    elements_ = 1;
    for (std::ptrdiff_t e : shape) elements_ *= e < 0 ? 0 : static_cast<std::size_t>(e);
    if (elements_ == 0) return;
    // From the innermost axis out: an axis that steps over the collected inner
    // one whole continues it.
    for (std::size_t k = shape.size(); k-- > 0;) {
        const std::size_t extent = static_cast<std::size_t>(shape[k]);
        if (extent == 1) continue;
        if (count_ > 0) {
            StridedAxis& inner = axes_[count_ - 1];
            if (strides[k] == signed_size(inner.extent) * inner.stride) {
                inner.extent *= extent;
                continue;
            }
        }
        if (count_ == kMaxAxes) fatal_assert("at most 64 axes of more than one element");
        axes_[count_++] = StridedAxis{extent, strides[k]};
    }
    std::reverse(axes_.begin(), axes_.begin() + static_cast<std::ptrdiff_t>(count_));
}

bool StridedLayout::may_overlap(const std::byte* a, const StridedLayout& la, const std::byte* b,
                                const StridedLayout& lb) {
    if (la.elements() == 0 || lb.elements() == 0) return false;
    auto span_of = [](const std::byte* data, const StridedLayout& l) {
        std::uintptr_t low = reinterpret_cast<std::uintptr_t>(data), high = low;
        for (const StridedAxis& axis : l.axes()) {
            const std::ptrdiff_t reach = signed_size(axis.extent - 1) * axis.stride;
            if (reach < 0) low -= static_cast<std::uintptr_t>(-reach);
            if (reach > 0) high += static_cast<std::uintptr_t>(reach);
        }
        return std::pair{low, high + kItem};
    };
    const auto [a_low, a_end] = span_of(a, la);
    const auto [b_low, b_end] = span_of(b, lb);
    return a_low < b_end && b_low < a_end;
}

ReadRows rows_over(std::span<const double> values, std::size_t cols) {
    return rows_over_values<const std::byte>(values, cols);
}

WriteRows rows_over(std::span<double> values, std::size_t cols) { return rows_over_values<std::byte>(values, cols); }

std::optional<ReadRows> strided_rows(const std::byte* data, const StridedLayout& layout, std::size_t cols) {
    return rows_of(data, layout, cols);
}

std::optional<WriteRows> strided_rows(std::byte* data, const StridedLayout& layout, std::size_t cols) {
    return rows_of(data, layout, cols);
}

void gather_rows(const ReadRows& src, std::size_t first, std::size_t count, std::span<double> dst, std::size_t pitch) {
    check_rows(src, first, count, dst.size(), pitch);
    copy_grid(src.data + signed_size(first) * src.row_stride, src.row_stride, src.col_stride,
              reinterpret_cast<std::byte*>(dst.data()), signed_size(pitch) * kItem, kItem, signed_size(count),
              signed_size(src.cols));
}

void scatter_rows(std::span<const double> src, std::size_t pitch, const WriteRows& dst, std::size_t first,
                  std::size_t count) {
    check_rows(dst, first, count, src.size(), pitch);
    copy_grid(reinterpret_cast<const std::byte*>(src.data()), signed_size(pitch) * kItem, kItem,
              dst.data + signed_size(first) * dst.row_stride, dst.row_stride, dst.col_stride, signed_size(count),
              signed_size(dst.cols));
}

void copy_to_contiguous(const std::byte* data, const StridedLayout& layout, std::span<double> dst) {
    check_whole(dst.size(), layout);
    if (layout.elements() == 0) return;
    const Grid g = inner_grid(layout);
    auto* out = reinterpret_cast<std::byte*>(dst.data());
    const std::ptrdiff_t grid_bytes = g.rows * g.cols * kItem;
    for_each_grid(layout, [&](std::ptrdiff_t offset, std::size_t index) {
        copy_grid(data + offset, g.row_stride, g.col_stride, out + signed_size(index) * grid_bytes, g.cols * kItem,
                  kItem, g.rows, g.cols);
    });
}

void copy_from_contiguous(std::span<const double> src, std::byte* data, const StridedLayout& layout) {
    check_whole(src.size(), layout);
    if (layout.elements() == 0) return;
    const Grid g = inner_grid(layout);
    const auto* in = reinterpret_cast<const std::byte*>(src.data());
    const std::ptrdiff_t grid_bytes = g.rows * g.cols * kItem;
    for_each_grid(layout, [&](std::ptrdiff_t offset, std::size_t index) {
        copy_grid(in + signed_size(index) * grid_bytes, g.cols * kItem, kItem, data + offset, g.row_stride,
                  g.col_stride, g.rows, g.cols);
    });
}

}  // namespace kelto
