// Dot, matrix-vector and tiled matrix products in the lane order.
//
// The lane order of a dot product of p[0..n) and q[0..n): four partial sums
// S0..S3 start at +0.0; chunk c adds p[4c + j] * q[4c + j] into Sj, each
// product rounded before the sum; then s = (S0 + S1) + (S2 + S3); then the
// tail values are added to s in index order. Every kernel here follows it for
// every output, so the two widths write the same bits; the tiling and
// unrolling below change speed only.
//
// Included once per width by the kernel translation units (KELTO_SIMD_NS set).
#pragma once

#include "simd/guards.h"

namespace kelto::simd::KELTO_SIMD_NS {

KELTO_KERNEL_INLINE double add_tail(double s, const double* p, const double* q, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < n; ++i) s = s + p[i] * q[i];
    return s;
}

KELTO_KERNEL_INLINE double dot_lane_order(const double* p, const double* q, std::size_t n) {
    const std::size_t chunks = n / 4;
    F4 acc = zero4();
    std::size_t c = 0;
    // Unrolled iterations feed the same accumulator in chunk order.
    for (; c + kDotUnroll <= chunks; c += kDotUnroll) {
        for (std::size_t u = 0; u < kDotUnroll; ++u) {
            acc = add4(acc, mul4(load4(p + 4 * (c + u)), load4(q + 4 * (c + u))));
        }
    }
    for (; c < chunks; ++c) acc = add4(acc, mul4(load4(p + 4 * c), load4(q + 4 * c)));
    return add_tail(hsum4(acc), p, q, 4 * chunks, n);
}

double dot(const double* a, std::size_t a_len, const double* b, std::size_t b_len) {
    if (b_len < a_len) fail_dot_lengths();
    return dot_lane_order(a, b, a_len);
}

void matvec(const double* a, std::size_t a_len, const double* x, std::size_t x_len, std::size_t m, std::size_t n,
            double* out, std::size_t out_len) {
    if (!(a_len >= m * n && x_len >= n && out_len >= m)) fail_matvec_lengths();
    const std::size_t chunks = n / 4;
    std::size_t i = 0;
    // Four rows share every chunk of x; each keeps its own partial sums.
    for (; i + 4 <= m; i += 4) {
        const double* r0 = a + i * n;
        const double* r1 = r0 + n;
        const double* r2 = r1 + n;
        const double* r3 = r2 + n;
        F4 s0 = zero4(), s1 = zero4(), s2 = zero4(), s3 = zero4();
        for (std::size_t c = 0; c < chunks; ++c) {
            F4 xc = load4(x + 4 * c);
            s0 = add4(s0, mul4(load4(r0 + 4 * c), xc));
            s1 = add4(s1, mul4(load4(r1 + 4 * c), xc));
            s2 = add4(s2, mul4(load4(r2 + 4 * c), xc));
            s3 = add4(s3, mul4(load4(r3 + 4 * c), xc));
        }
        out[i] = add_tail(hsum4(s0), r0, x, 4 * chunks, n);
        out[i + 1] = add_tail(hsum4(s1), r1, x, 4 * chunks, n);
        out[i + 2] = add_tail(hsum4(s2), r2, x, 4 * chunks, n);
        out[i + 3] = add_tail(hsum4(s3), r3, x, 4 * chunks, n);
    }
    for (; i < m; ++i) out[i] = dot_lane_order(a + i * n, x, n);
}

// Output steps: each receives a finished product p of output idx and stores
// what its route asks for. Reads of c or words are checked before the store,
// and every store is checked against out_len.
struct StepProduct {
    double* out;
    std::size_t out_len;
    KELTO_KERNEL_INLINE void operator()(std::size_t idx, double p) const { out[checked(idx, out_len)] = p; }
};

struct StepNegated {
    double* out;
    std::size_t out_len;
    KELTO_KERNEL_INLINE void operator()(std::size_t idx, double p) const { out[checked(idx, out_len)] = -p; }
};

struct StepAddendMinus {
    double* out;
    std::size_t out_len;
    const double* c;
    std::size_t c_len;
    KELTO_KERNEL_INLINE void operator()(std::size_t idx, double p) const {
        double x = c[checked(idx, c_len)];
        out[checked(idx, out_len)] = x - p;
    }
};

struct StepAddendPlus {
    double* out;
    std::size_t out_len;
    const double* c;
    std::size_t c_len;
    KELTO_KERNEL_INLINE void operator()(std::size_t idx, double p) const {
        double x = c[checked(idx, c_len)];
        out[checked(idx, out_len)] = p + x;
    }
};

// The mixed step: the word's EpilogueOp with the addend c[idx], or p itself
// when there is no addend array. Words naming another output never reach it.
struct StepPerWord {
    double* out;
    std::size_t out_len;
    const double* c;
    std::size_t c_len;
    const std::uint32_t* words;
    std::size_t words_len;
    KELTO_KERNEL_INLINE void operator()(std::size_t idx, double p) const {
        std::uint32_t w = words[checked(idx, words_len)];
        double x = c != nullptr ? c[checked(idx, c_len)] : p;
        double v;
        switch (epilogue_op(w)) {
            case EpilogueOp::Product: v = p; break;
            case EpilogueOp::AddendMinusProduct: v = x - p; break;
            case EpilogueOp::AddendPlusProduct: v = p + x; break;
            default: v = -p; break;
        }
        out[checked(idx, out_len)] = v;
    }
};

// out(i, j) = lane order of row i of a and row j of b, tiled four rows of a by
// two rows of b; outputs are handed to `step` in the order of the tiling.
template <class Step>
void nt_tiled(const double* a, const double* b, std::size_t m, std::size_t k, std::size_t n, const Step& step) {
    const std::size_t chunks = k / 4;
    const std::size_t tail = 4 * chunks;
    std::size_t r = 0;
    for (; r + 4 <= m; r += 4) {
        const double* a0 = a + r * k;
        const double* a1 = a0 + k;
        const double* a2 = a1 + k;
        const double* a3 = a2 + k;
        std::size_t j = 0;
        for (; j + 2 <= n; j += 2) {
            const double* b0 = b + j * k;
            const double* b1 = b0 + k;
            F4 s00 = zero4(), s01 = zero4(), s10 = zero4(), s11 = zero4();
            F4 s20 = zero4(), s21 = zero4(), s30 = zero4(), s31 = zero4();
            for (std::size_t c = 0; c < chunks; ++c) {
                F4 x0 = load4(b0 + 4 * c);
                F4 x1 = load4(b1 + 4 * c);
                F4 y = load4(a0 + 4 * c);
                s00 = add4(s00, mul4(y, x0));
                s01 = add4(s01, mul4(y, x1));
                y = load4(a1 + 4 * c);
                s10 = add4(s10, mul4(y, x0));
                s11 = add4(s11, mul4(y, x1));
                y = load4(a2 + 4 * c);
                s20 = add4(s20, mul4(y, x0));
                s21 = add4(s21, mul4(y, x1));
                y = load4(a3 + 4 * c);
                s30 = add4(s30, mul4(y, x0));
                s31 = add4(s31, mul4(y, x1));
            }
            step(r * n + j, add_tail(hsum4(s00), a0, b0, tail, k));
            step(r * n + j + 1, add_tail(hsum4(s01), a0, b1, tail, k));
            step((r + 1) * n + j, add_tail(hsum4(s10), a1, b0, tail, k));
            step((r + 1) * n + j + 1, add_tail(hsum4(s11), a1, b1, tail, k));
            step((r + 2) * n + j, add_tail(hsum4(s20), a2, b0, tail, k));
            step((r + 2) * n + j + 1, add_tail(hsum4(s21), a2, b1, tail, k));
            step((r + 3) * n + j, add_tail(hsum4(s30), a3, b0, tail, k));
            step((r + 3) * n + j + 1, add_tail(hsum4(s31), a3, b1, tail, k));
        }
        if (j < n) {
            const double* bj = b + j * k;
            for (std::size_t s = 0; s < 4; ++s) step((r + s) * n + j, dot_lane_order(a + (r + s) * k, bj, k));
        }
    }
    for (; r < m; ++r) {
        for (std::size_t j = 0; j < n; ++j) step(r * n + j, dot_lane_order(a + r * k, b + j * k, k));
    }
}

void nt_block_kernel(NtStep step, const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                     std::size_t m, std::size_t k, std::size_t n, const NtOutput& dst) {
    if (!(a_len >= m * k && b_len >= n * k)) fail_nt_lengths();
    switch (step) {
        case NtStep::Product: nt_tiled(a, b, m, k, n, StepProduct{dst.out, dst.out_len}); return;
        case NtStep::Negated: nt_tiled(a, b, m, k, n, StepNegated{dst.out, dst.out_len}); return;
        case NtStep::AddendMinusProduct:
            nt_tiled(a, b, m, k, n, StepAddendMinus{dst.out, dst.out_len, dst.c, dst.c_len});
            return;
        case NtStep::AddendPlusProduct:
            nt_tiled(a, b, m, k, n, StepAddendPlus{dst.out, dst.out_len, dst.c, dst.c_len});
            return;
        case NtStep::PerWord:
            nt_tiled(a, b, m, k, n,
                     StepPerWord{dst.out, dst.out_len, dst.c, dst.c_len, dst.words, dst.words_len});
            return;
    }
}

}  // namespace kelto::simd::KELTO_SIMD_NS
