// The batched dense solve: path choice and the per-system loop.
//
// 1 <= n <= 16 with k <= 4 solves complete groups of four systems in the
// lanes, then the rest one by one; every other shape goes one by one: the
// per-size solve up to 16 unknowns, the general path from 17 on (and n = 0).
//
// Included once per width by the kernel translation units (KELTO_SIMD_NS set).
#pragma once

#include "simd/guards.h"
#include "simd/solve_general.h"
#include "simd/solve_small.h"

namespace kelto::simd::KELTO_SIMD_NS {

using SolveGroupsFn = std::size_t (*)(const double*, std::size_t, const double*, std::size_t, std::size_t,
                                      std::size_t, double*, std::size_t);
using SolveSmallFn = void (*)(const double*, const double*, std::size_t, double*);

#define KELTO_SIXTEEN(F) F<1>, F<2>, F<3>, F<4>, F<5>, F<6>, F<7>, F<8>, F<9>, F<10>, F<11>, F<12>, F<13>, F<14>, F<15>, F<16>
constexpr SolveGroupsFn kSolveGroups[16] = {KELTO_SIXTEEN(solve_groups)};
constexpr SolveSmallFn kSolveSmall[16] = {KELTO_SIXTEEN(solve_small)};
#undef KELTO_SIXTEEN

void solve_batch(const double* a, std::size_t a_len, const double* b, std::size_t b_len, std::size_t n, std::size_t k,
                 std::size_t batch, double* out, std::size_t out_len, double* work, std::size_t work_len) {
    std::size_t s0 = 0;
    if (n >= 1 && n < 17 && k < 5) s0 = kSolveGroups[n - 1](a, a_len, b, b_len, k, batch, out, out_len);
    const std::size_t nn = n * n;
    const std::size_t nk = n * k;
    for (std::size_t s = s0; s < batch; ++s) {
        check_end((s + 1) * nn, a_len);
        check_end((s + 1) * nk, b_len);
        check_end((s + 1) * nk, out_len);
        const double* as = a + s * nn;
        const double* bs = b + s * nk;
        double* xs = out + s * nk;
        if (n >= 1 && n <= 16) {
            kSolveSmall[n - 1](as, bs, k, xs);
        } else if (n <= 64) {
            solve_system_unblocked(as, bs, xs, work, work_len, n, k);
        } else {
            solve_system_blocked(as, bs, xs, work, work_len, n, k);
        }
    }
}

}  // namespace kelto::simd::KELTO_SIMD_NS
