// Four float64 lanes held in two SSE2 registers (lanes 0-1, lanes 2-3).
//
// Only instructions of the x86-64 baseline: the horizontal sums use shuffles
// and scalar adds, which give the bits of SSE3's horizontal add.
#pragma once

#include <emmintrin.h>

#include <cstddef>

#define KELTO_LANES_INLINE inline __attribute__((always_inline))

namespace kelto::simd::sse2 {

// Chunks per iteration of a single dot product's loop; the chunks still feed
// the one set of partial sums in order.
inline constexpr std::size_t kDotUnroll = 2;

struct F4 {
    __m128d lo;
    __m128d hi;
};

KELTO_LANES_INLINE F4 zero4() { return {_mm_setzero_pd(), _mm_setzero_pd()}; }
KELTO_LANES_INLINE F4 splat4(double x) { return {_mm_set1_pd(x), _mm_set1_pd(x)}; }
KELTO_LANES_INLINE F4 set4(double l0, double l1, double l2, double l3) {
    return {_mm_set_pd(l1, l0), _mm_set_pd(l3, l2)};
}
KELTO_LANES_INLINE F4 load4(const double* p) { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
KELTO_LANES_INLINE void store4(double* p, F4 v) {
    _mm_storeu_pd(p, v.lo);
    _mm_storeu_pd(p + 2, v.hi);
}
KELTO_LANES_INLINE F4 add4(F4 a, F4 b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
KELTO_LANES_INLINE F4 sub4(F4 a, F4 b) { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
KELTO_LANES_INLINE F4 mul4(F4 a, F4 b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
KELTO_LANES_INLINE F4 div4(F4 a, F4 b) { return {_mm_div_pd(a.lo, b.lo), _mm_div_pd(a.hi, b.hi)}; }
KELTO_LANES_INLINE F4 abs4(F4 a) {
    const __m128d sign = _mm_set1_pd(-0.0);
    return {_mm_andnot_pd(sign, a.lo), _mm_andnot_pd(sign, a.hi)};
}
// Lane masks: all ones where the comparison holds. Both are ordered (false
// when either side is NaN).
KELTO_LANES_INLINE F4 gt4(F4 a, F4 b) { return {_mm_cmpgt_pd(a.lo, b.lo), _mm_cmpgt_pd(a.hi, b.hi)}; }
KELTO_LANES_INLINE F4 eq4(F4 a, F4 b) { return {_mm_cmpeq_pd(a.lo, b.lo), _mm_cmpeq_pd(a.hi, b.hi)}; }
// where(mask) ? t : f, lane by lane.
KELTO_LANES_INLINE F4 select4(F4 mask, F4 t, F4 f) {
    return {_mm_or_pd(_mm_and_pd(mask.lo, t.lo), _mm_andnot_pd(mask.lo, f.lo)),
            _mm_or_pd(_mm_and_pd(mask.hi, t.hi), _mm_andnot_pd(mask.hi, f.hi))};
}
KELTO_LANES_INLINE bool any4(F4 mask) { return (_mm_movemask_pd(mask.lo) | _mm_movemask_pd(mask.hi)) != 0; }
KELTO_LANES_INLINE void to_lanes(F4 v, double* l) { store4(l, v); }

// out[j] = (p0[j], p1[j], p2[j], p3[j]) for j < 4: four runs of four values
// turned into four four-lane values.
KELTO_LANES_INLINE void load4x4_transposed(const double* p0, const double* p1, const double* p2, const double* p3,
                                           F4* out) {
    for (int h = 0; h < 4; h += 2) {
        __m128d a = _mm_loadu_pd(p0 + h), b = _mm_loadu_pd(p1 + h);
        __m128d c = _mm_loadu_pd(p2 + h), d = _mm_loadu_pd(p3 + h);
        out[h] = {_mm_unpacklo_pd(a, b), _mm_unpacklo_pd(c, d)};
        out[h + 1] = {_mm_unpackhi_pd(a, b), _mm_unpackhi_pd(c, d)};
    }
}

// The inverse: lane l of v[0..4) goes to q_l[0..4).
KELTO_LANES_INLINE void store4x4_transposed(const F4* v, double* q0, double* q1, double* q2, double* q3) {
    for (int h = 0; h < 4; h += 2) {
        _mm_storeu_pd(q0 + h, _mm_unpacklo_pd(v[h].lo, v[h + 1].lo));
        _mm_storeu_pd(q1 + h, _mm_unpackhi_pd(v[h].lo, v[h + 1].lo));
        _mm_storeu_pd(q2 + h, _mm_unpacklo_pd(v[h].hi, v[h + 1].hi));
        _mm_storeu_pd(q3 + h, _mm_unpackhi_pd(v[h].hi, v[h + 1].hi));
    }
}

// (S0 + S1) + (S2 + S3) of the four partial sums.
KELTO_LANES_INLINE double hsum4(F4 v) {
    __m128d s01 = _mm_add_sd(v.lo, _mm_unpackhi_pd(v.lo, v.lo));
    __m128d s23 = _mm_add_sd(v.hi, _mm_unpackhi_pd(v.hi, v.hi));
    return _mm_cvtsd_f64(_mm_add_sd(s01, s23));
}

}  // namespace kelto::simd::sse2
