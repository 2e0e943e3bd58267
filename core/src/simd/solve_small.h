// Solves of systems of 1 to 16 unknowns: four systems at a time, one per
// lane, and one system alone. Both follow the one elimination of a system:
// pivot by the strictly largest magnitude (ties keep the upper row, a NaN is
// never chosen and a NaN pivot is never replaced), true divisions for the
// multipliers, every product rounded before its difference, and back
// substitution with a running difference in increasing column order. So a
// system's bits do not depend on the path or on its neighbours in the batch.
//
// Matrix copies are column-major (a column's values contiguous) and sized by
// the template's N, so every loop bound is a constant.
//
// Included once per width by the kernel translation units (KELTO_SIMD_NS set).
#pragma once

#include "simd/guards.h"

namespace kelto::simd::KELTO_SIMD_NS {

// The first read of a group's matrices past `len` (reads go entry by entry,
// lanes 0 to 3 within an entry) fails with its relative position.
[[noreturn]] inline void fail_group_matrix_read(std::size_t len, std::size_t nn) {
    for (std::size_t e = 0; e < nn; ++e) {
        for (std::size_t l = 0; l < 4; ++l) checked(l * nn + e, len);
    }
    __builtin_unreachable();  // some read above fails whenever len < 4 nn
}

// As above for the right-hand sides: right-hand side c, row i, lanes 0 to 3.
[[noreturn]] inline void fail_group_rhs_read(std::size_t len, std::size_t n, std::size_t k) {
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t l = 0; l < 4; ++l) checked(l * n * k + c * n + i, len);
        }
    }
    __builtin_unreachable();  // some read above fails whenever len < 4 n k
}

// Four runs of n values at p, p + stride, p + 2 stride, p + 3 stride become n
// four-lane values (value i of run l in lane l of dst[i]).
template <std::size_t N>
KELTO_KERNEL_INLINE void load_lanes(const double* p, std::size_t stride, F4* dst) {
    // Constant bounds on both loops: with a running index carried from the
    // first loop into the tail, g++ -O2 derives an impossible trip count.
    constexpr std::size_t full = N - N % 4;
    for (std::size_t i = 0; i < full; i += 4)
        load4x4_transposed(p + i, p + stride + i, p + 2 * stride + i, p + 3 * stride + i, dst + i);
    for (std::size_t i = full; i < N; ++i) dst[i] = set4(p[i], p[stride + i], p[2 * stride + i], p[3 * stride + i]);
}

// Solves systems 0..3 of the arrays, system l in lane l. Lengths count from
// the group's start. k <= 4.
template <std::size_t N>
void solve_group(const double* a, std::size_t a_len, const double* b, std::size_t b_len, std::size_t k,
                 double* out, std::size_t out_len) {
    constexpr std::size_t nn = N * N;
    const std::size_t nk = N * k;
    if (a_len < 4 * nn) fail_group_matrix_read(a_len, nn);
    F4 m[nn];  // m[j * N + i]: row i, column j
    for (std::size_t i = 0; i < N; ++i) {
        F4 row[N];
        load_lanes<N>(a + i * N, nn, row);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < N; ++j) m[j * N + i] = row[j];
    }
    F4 y[4][N];  // right-hand side c, row i; becomes the solution in place
    if (k > 0) {
        if (b_len < 4 * nk) fail_group_rhs_read(b_len, N, k);
        for (std::size_t c = 0; c < k; ++c) load_lanes<N>(b + c * N, nk, y[c]);
    }
    // Row numbers as doubles, compared against the per-lane pivot rows.
    F4 rowid[N];
    for (std::size_t r = 0; r < N; ++r) rowid[r] = splat4(static_cast<double>(r));
    for (std::size_t p = 0; p + 1 < N; ++p) {
        F4* col = m + p * N;
        // Per lane: best magnitude so far and its row.
        F4 best = abs4(col[p]);
        F4 row = rowid[p];
        for (std::size_t r = p + 1; r < N; ++r) {
            F4 v = abs4(col[r]);
            F4 wins = gt4(v, best);
            best = select4(wins, v, best);
            row = select4(wins, rowid[r], row);
        }
        if (any4(gt4(row, rowid[p]))) {
            for (std::size_t r = p + 1; r < N; ++r) {
                F4 swap = eq4(row, rowid[r]);
                if (!any4(swap)) continue;
                // Columns left of p hold multipliers that are never read again.
                for (std::size_t j = p; j < N; ++j) {
                    F4 up = m[j * N + p];
                    F4 down = m[j * N + r];
                    m[j * N + p] = select4(swap, down, up);
                    m[j * N + r] = select4(swap, up, down);
                }
                for (std::size_t c = 0; c < k; ++c) {
                    F4 up = y[c][p];
                    F4 down = y[c][r];
                    y[c][p] = select4(swap, down, up);
                    y[c][r] = select4(swap, up, down);
                }
            }
        }
        const F4 piv = col[p];
        F4 l[N];
        for (std::size_t r = p + 1; r < N; ++r) {
            l[r] = div4(col[r], piv);
            col[r] = l[r];
        }
        for (std::size_t j = p + 1; j < N; ++j) {
            F4* cj = m + j * N;
            const F4 u = cj[p];
            for (std::size_t r = p + 1; r < N; ++r) cj[r] = sub4(cj[r], mul4(l[r], u));
        }
        for (std::size_t c = 0; c < k; ++c) {
            const F4 t = y[c][p];
            for (std::size_t r = p + 1; r < N; ++r) y[c][r] = sub4(y[c][r], mul4(l[r], t));
        }
    }
    // Solutions are written as they are found; when out cannot fail they are
    // kept and written by runs of four at the end instead, with the same values.
    const bool out_fits = out_len >= 4 * nk;
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t i = N; i-- > 0;) {
            F4 t = y[c][i];
#pragma GCC unroll 16
            for (std::size_t j = i + 1; j < N; ++j) t = sub4(t, mul4(m[j * N + i], y[c][j]));
            const F4 x = div4(t, m[i * N + i]);
            y[c][i] = x;
            if (out_fits) continue;
            double lanes[4];
            to_lanes(x, lanes);
            for (std::size_t ln = 0; ln < 4; ++ln) out[checked(ln * nk + c * N + i, out_len)] = lanes[ln];
        }
    }
    if (!out_fits) return;
    for (std::size_t c = 0; c < k; ++c) {
        double* q = out + c * N;
        constexpr std::size_t full = N - N % 4;  // constant bounds, as in load_lanes
        for (std::size_t i = 0; i < full; i += 4)
            store4x4_transposed(y[c] + i, q + i, q + nk + i, q + 2 * nk + i, q + 3 * nk + i);
        for (std::size_t i = full; i < N; ++i) {
            double lanes[4];
            to_lanes(y[c][i], lanes);
            for (std::size_t ln = 0; ln < 4; ++ln) q[ln * nk + i] = lanes[ln];
        }
    }
}

// Runs every complete group of four systems; returns the first system left
// for the per-system loop.
template <std::size_t N>
std::size_t solve_groups(const double* a, std::size_t a_len, const double* b, std::size_t b_len, std::size_t k,
                         std::size_t batch, double* out, std::size_t out_len) {
    if (batch < 4) return 0;
    const std::size_t groups = batch / 4;
    const std::size_t nn = N * N;
    const std::size_t nk = N * k;
    // A group starts where the previous one's checked accesses ended, so the
    // offsets below never pass the lengths.
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t ao = 4 * g * nn;
        const std::size_t bo = 4 * g * nk;
        // The next group's operands, a cache line at a time (8 values), so the
        // loads of a group rarely wait for memory.
        if (g + 1 < groups) {
            for (std::size_t v = 0; v < 4 * nn; v += 8) __builtin_prefetch(a + ao + 4 * nn + v);
            for (std::size_t v = 0; v < 4 * nk; v += 8) __builtin_prefetch(b + bo + 4 * nk + v);
        }
        solve_group<N>(a + ao, a_len - ao, b + bo, b_len - bo, k, out + bo, out_len - bo);
    }
    return 4 * groups;
}

// One system alone, in place in x: b is copied into x, then every row
// operation on the right-hand sides happens there.
template <std::size_t N>
void solve_small(const double* a, const double* b, std::size_t k, double* x) {
    double m[N * N];  // m[j * N + i]: row i, column j
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) m[j * N + i] = a[i * N + j];
    }
    for (std::size_t v = 0; v < N * k; ++v) x[v] = b[v];
    for (std::size_t p = 0; p + 1 < N; ++p) {
        double* col = m + p * N;
        std::size_t r = p;
        double best = abs1(col[p]);
        for (std::size_t i = p + 1; i < N; ++i) {
            double v = abs1(col[i]);
            if (v > best) {
                best = v;
                r = i;
            }
        }
        if (r != p) {
            for (std::size_t j = p; j < N; ++j) {
                double t = m[j * N + p];
                m[j * N + p] = m[j * N + r];
                m[j * N + r] = t;
            }
            for (std::size_t c = 0; c < k; ++c) {
                double t = x[c * N + p];
                x[c * N + p] = x[c * N + r];
                x[c * N + r] = t;
            }
        }
        const double piv = col[p];
        double l[N];
        for (std::size_t i = p + 1; i < N; ++i) {
            l[i] = col[i] / piv;
            col[i] = l[i];
        }
        for (std::size_t j = p + 1; j < N; ++j) {
            double* cj = m + j * N;
            const double u = cj[p];
            for (std::size_t i = p + 1; i < N; ++i) cj[i] = cj[i] - l[i] * u;
        }
        for (std::size_t c = 0; c < k; ++c) {
            double* xc = x + c * N;
            const double t = xc[p];
            for (std::size_t i = p + 1; i < N; ++i) xc[i] = xc[i] - l[i] * t;
        }
    }
    for (std::size_t c = 0; c < k; ++c) {
        double* xc = x + c * N;
        for (std::size_t i = N; i-- > 0;) {
            double acc = xc[i];
            for (std::size_t j = i + 1; j < N; ++j) acc = acc - m[j * N + i] * xc[j];
            xc[i] = acc / m[i * N + i];
        }
    }
}

}  // namespace kelto::simd::KELTO_SIMD_NS
