// Four float64 lanes held in one 256-bit AVX register.
//
// AVX only: no AVX2 or FMA instruction (the translation unit is compiled with
// -mavx -mno-avx2 -mno-fma). Every operation gives, lane by lane, the bits of
// its two-lane counterpart in lanes_sse2.h.
#pragma once

#include <immintrin.h>

#include <cstddef>

#define KELTO_LANES_INLINE inline __attribute__((always_inline))

namespace kelto::simd::avx {

inline constexpr std::size_t kDotUnroll = 4;

struct F4 {
    __m256d v;
};

KELTO_LANES_INLINE F4 zero4() { return {_mm256_setzero_pd()}; }
KELTO_LANES_INLINE F4 splat4(double x) { return {_mm256_set1_pd(x)}; }
KELTO_LANES_INLINE F4 set4(double l0, double l1, double l2, double l3) { return {_mm256_set_pd(l3, l2, l1, l0)}; }
KELTO_LANES_INLINE F4 load4(const double* p) { return {_mm256_loadu_pd(p)}; }
KELTO_LANES_INLINE void store4(double* p, F4 v) { _mm256_storeu_pd(p, v.v); }
KELTO_LANES_INLINE F4 add4(F4 a, F4 b) { return {_mm256_add_pd(a.v, b.v)}; }
KELTO_LANES_INLINE F4 sub4(F4 a, F4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
KELTO_LANES_INLINE F4 mul4(F4 a, F4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
KELTO_LANES_INLINE F4 div4(F4 a, F4 b) { return {_mm256_div_pd(a.v, b.v)}; }
KELTO_LANES_INLINE F4 abs4(F4 a) { return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v)}; }
KELTO_LANES_INLINE F4 gt4(F4 a, F4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ)}; }
KELTO_LANES_INLINE F4 eq4(F4 a, F4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
KELTO_LANES_INLINE F4 select4(F4 mask, F4 t, F4 f) { return {_mm256_blendv_pd(f.v, t.v, mask.v)}; }
KELTO_LANES_INLINE bool any4(F4 mask) { return _mm256_movemask_pd(mask.v) != 0; }
KELTO_LANES_INLINE void to_lanes(F4 v, double* l) { store4(l, v); }

// out[j] = (p0[j], p1[j], p2[j], p3[j]) for j < 4.
KELTO_LANES_INLINE void load4x4_transposed(const double* p0, const double* p1, const double* p2, const double* p3,
                                           F4* out) {
    __m256d r0 = _mm256_loadu_pd(p0), r1 = _mm256_loadu_pd(p1);
    __m256d r2 = _mm256_loadu_pd(p2), r3 = _mm256_loadu_pd(p3);
    __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    out[0] = {_mm256_permute2f128_pd(t0, t2, 0x20)};
    out[1] = {_mm256_permute2f128_pd(t1, t3, 0x20)};
    out[2] = {_mm256_permute2f128_pd(t0, t2, 0x31)};
    out[3] = {_mm256_permute2f128_pd(t1, t3, 0x31)};
}

// The inverse: lane l of v[0..4) goes to q_l[0..4).
KELTO_LANES_INLINE void store4x4_transposed(const F4* v, double* q0, double* q1, double* q2, double* q3) {
    __m256d t0 = _mm256_unpacklo_pd(v[0].v, v[1].v), t1 = _mm256_unpackhi_pd(v[0].v, v[1].v);
    __m256d t2 = _mm256_unpacklo_pd(v[2].v, v[3].v), t3 = _mm256_unpackhi_pd(v[2].v, v[3].v);
    _mm256_storeu_pd(q0, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(q1, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(q2, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(q3, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// (S0 + S1) + (S2 + S3) of the four partial sums.
KELTO_LANES_INLINE double hsum4(F4 v) {
    __m256d pairs = _mm256_hadd_pd(v.v, v.v);
    __m128d s01 = _mm256_castpd256_pd128(pairs);
    __m128d s23 = _mm256_extractf128_pd(pairs, 1);
    return _mm_cvtsd_f64(_mm_add_sd(s01, s23));
}

}  // namespace kelto::simd::avx
