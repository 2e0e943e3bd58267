// Solves of systems of 17 unknowns and more (and of n = 0) on the augmented
// matrix `aug` in the caller's work array: n rows of W = n + k values, the
// matrix row followed by that row of the k right-hand sides.
//
// Up to 64 unknowns the elimination is unblocked and gives the bits of the
// one elimination of a system. From 65 on it is a right-looking blocked LU in
// panels of e columns (16 below 512 unknowns, 32 from there), whose trailing
// updates subtract one lane-order dot product of e terms per entry and block:
// that order, and so the panel width, is part of the results.
//
// Included once per width by the kernel translation units (KELTO_SIMD_NS set).
#pragma once

#include "simd/guards.h"
#include "simd/product.h"

namespace kelto::simd::KELTO_SIMD_NS {

// dst[c] = dst[c] - src[c] * f for c < len.
KELTO_KERNEL_INLINE void row_sub_scaled(double* dst, const double* src, double f, std::size_t len) {
    const F4 fv = splat4(f);
    std::size_t c = 0;
    for (; c + 4 <= len; c += 4) store4(dst + c, sub4(load4(dst + c), mul4(load4(src + c), fv)));
    for (; c < len; ++c) dst[c] = dst[c] - src[c] * f;
}

// dst[c] = dst[c] - src[c] for c < len.
KELTO_KERNEL_INLINE void row_sub(double* dst, const double* src, std::size_t len) {
    std::size_t c = 0;
    for (; c + 4 <= len; c += 4) store4(dst + c, sub4(load4(dst + c), load4(src + c)));
    for (; c < len; ++c) dst[c] = dst[c] - src[c];
}

KELTO_KERNEL_INLINE void swap_rows(double* p, double* q, std::size_t len) {
    std::size_t c = 0;
    for (; c + 4 <= len; c += 4) {
        F4 t = load4(p + c);
        store4(p + c, load4(q + c));
        store4(q + c, t);
    }
    for (; c < len; ++c) {
        double t = p[c];
        p[c] = q[c];
        q[c] = t;
    }
}

// Pivot search in column j over rows j..n-1 and the exchange of whole rows.
KELTO_KERNEL_INLINE void pivot_and_exchange(double* aug, std::size_t w, std::size_t j, std::size_t n) {
    std::size_t p = j;
    double best = abs1(aug[j * w + j]);
    for (std::size_t i = j + 1; i < n; ++i) {
        double v = abs1(aug[i * w + j]);
        if (v > best) {
            best = v;
            p = i;
        }
    }
    if (p != j) swap_rows(aug + j * w, aug + p * w, w);
}

// Step j of the elimination: the pivot exchange, then every row below the
// pivot row stores its multiplier in column j and loses that multiple of the
// pivot row over columns j + 1 .. end - 1.
KELTO_KERNEL_INLINE void eliminate_column(double* aug, std::size_t w, std::size_t n, std::size_t j,
                                          std::size_t end) {
    if (j + 1 < n) pivot_and_exchange(aug, w, j, n);
    const double* prow = aug + j * w;
    const double piv = prow[j];
    for (std::size_t i = j + 1; i < n; ++i) {
        double* row = aug + i * w;
        const double f = row[j] / piv;
        row[j] = f;
        row_sub_scaled(row + j + 1, prow + j + 1, f, end - j - 1);
    }
}

// x_i = (aug[i][n + c] - sum over j > i of aug[i][j] x_j, as a running
// difference in increasing j) / aug[i][i], stored at x[c n + i] at once.
// Four right-hand sides travel together while four remain.
inline void back_substitute(const double* aug, std::size_t w, std::size_t n, std::size_t k, double* x) {
    std::size_t c = 0;
    for (; c + 4 <= k; c += 4) {
        double* x0 = x + c * n;
        double* x1 = x0 + n;
        double* x2 = x1 + n;
        double* x3 = x2 + n;
        for (std::size_t i = n; i-- > 0;) {
            const double* row = aug + i * w;
            F4 t = load4(row + n + c);
            for (std::size_t j = i + 1; j < n; ++j) t = sub4(t, mul4(splat4(row[j]), set4(x0[j], x1[j], x2[j], x3[j])));
            double lanes[4];
            to_lanes(div4(t, splat4(row[i])), lanes);
            x0[i] = lanes[0];
            x1[i] = lanes[1];
            x2[i] = lanes[2];
            x3[i] = lanes[3];
        }
    }
    for (; c < k; ++c) {
        double* xc = x + c * n;
        for (std::size_t i = n; i-- > 0;) {
            const double* row = aug + i * w;
            double s = row[n + c];
            for (std::size_t j = i + 1; j < n; ++j) s = s - row[j] * xc[j];
            xc[i] = s / row[i];
        }
    }
}

// n = 0 or 17 <= n <= 64.
inline void solve_system_unblocked(const double* as, const double* bs, double* xs, double* work,
                                   std::size_t work_len, std::size_t n, std::size_t k) {
    const SolvePieces pieces = carve_solve_work(work, work_len, as, n * n, bs, n * k, n, k);
    double* aug = pieces.aug;
    const std::size_t w = n + k;
    for (std::size_t j = 0; j < n; ++j) eliminate_column(aug, w, n, j, w);
    back_substitute(aug, w, n, k, xs);
}

// n >= 65.
inline void solve_system_blocked(const double* as, const double* bs, double* xs, double* work,
                                 std::size_t work_len, std::size_t n, std::size_t k) {
    const SolvePieces pieces = carve_solve_work(work, work_len, as, n * n, bs, n * k, n, k);
    double* aug = pieces.aug;
    double* u_panel = pieces.u_panel;
    double* l_rows = pieces.l_rows;
    double* prod = pieces.prod_tile;
    const std::size_t w = n + k;
    const std::size_t e = n < 512 ? 16 : 32;
    for (std::size_t j0 = 0; j0 < n; j0 += e) {
        const std::size_t j1 = min_size(j0 + e, n);
        // Panel: every row below the diagonal, the panel's columns only.
        for (std::size_t j = j0; j < j1; ++j) eliminate_column(aug, w, n, j, j1);
        // Block row: the panel's rows right of the panel.
        for (std::size_t r = j0; r < j1; ++r) {
            for (std::size_t i = r + 1; i < j1; ++i) {
                row_sub_scaled(aug + i * w + j1, aug + r * w + j1, aug[i * w + r], w - j1);
            }
        }
        if (j0 + e >= n) break;
        // Trailing update: every entry below and right of the panel loses one
        // lane-order product of its e multipliers and its column of U.
        const std::size_t ncols = w - j1;
        for (std::size_t c = 0; c < ncols; ++c) {
            for (std::size_t r = 0; r < e; ++r) u_panel[c * e + r] = aug[(j0 + r) * w + j1 + c];
        }
        for (std::size_t i0 = j1; i0 < n; i0 += 4) {
            const std::size_t m = min_size(4, n - i0);
            check_end(m * ncols, pieces.prod_len);
            for (std::size_t t = 0; t < m; ++t) {
                for (std::size_t r = 0; r < e; ++r) l_rows[t * e + r] = aug[(i0 + t) * w + j0 + r];
            }
            nt_tiled(l_rows, u_panel, m, e, ncols, StepProduct{prod, pieces.prod_len});
            for (std::size_t t = 0; t < m; ++t) row_sub(aug + (i0 + t) * w + j1, prod + t * ncols, ncols);
        }
    }
    back_substitute(aug, w, n, k, xs);
}

}  // namespace kelto::simd::KELTO_SIMD_NS
