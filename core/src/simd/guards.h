// Bounds checks and small helpers of the per-width kernels.
//
// Included by a kernel translation unit after it has defined KELTO_SIMD_NS to
// its width's namespace. Everything here is force-inlined and lives in that
// namespace: the AVX unit must not emit out-of-line copies of helpers that the
// baseline unit shares.
#pragma once

#include <cstddef>

#include "base/fatal.h"
#include "simd/widths.h"

#ifndef KELTO_SIMD_NS
#error "define KELTO_SIMD_NS (sse2 or avx) before including the kernel templates"
#endif

#define KELTO_KERNEL_INLINE inline __attribute__((always_inline))

namespace kelto::simd::KELTO_SIMD_NS {

// Returns i when i < len, else the runtime's index-out-of-bounds failure.
KELTO_KERNEL_INLINE std::size_t checked(std::size_t i, std::size_t len) {
    if (__builtin_expect(i >= len, 0)) fatal_index(i, len);
    return i;
}

// A slice ending at `end` must lie within `len` values.
KELTO_KERNEL_INLINE void check_end(std::size_t end, std::size_t len) {
    if (__builtin_expect(end > len, 0)) fatal_range_end(end, len);
}

KELTO_KERNEL_INLINE std::size_t min_size(std::size_t a, std::size_t b) { return a < b ? a : b; }

KELTO_KERNEL_INLINE double abs1(double x) { return __builtin_fabs(x); }

}  // namespace kelto::simd::KELTO_SIMD_NS
