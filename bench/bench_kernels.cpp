// Dense kernel speed: batched small solves (ns per system) and the 512 x 512
// product with a transposed operand (GFLOP/s, one thread), in both lane
// widths, each against a plain scalar loop timed in the same process.
//
// Output lines are `key=value` records that bench/kernels_vs_numpy.py reads.
// Usage: bench_kernels [--max-batch N] [--n N] [--quick]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "semantics/semantics.h"
#include "simd/simd.h"
#include "simd/widths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pairs a width's name with its batched solve and its block product kernel; main's calls show the
// argument order.
struct Width {
    const char* name;
    void (*solve)(const double*, std::size_t, const double*, std::size_t, std::size_t, std::size_t, std::size_t,
                  double*, std::size_t, double*, std::size_t);
    void (*nt)(kelto::simd::NtStep, const double*, std::size_t, const double*, std::size_t, std::size_t,
               std::size_t, std::size_t, const kelto::simd::NtOutput&);
};

std::vector<Width> widths() {
    // SSE2 is always measured; AVX is added only when cpu_features reports it.
    std::vector<Width> w{{"sse2", kelto::simd::sse2::solve_batch, kelto::simd::sse2::nt_block_kernel}};
    if (kelto::cpu_features().avx) {
        w.push_back({"avx", kelto::simd::avx::solve_batch, kelto::simd::avx::nt_block_kernel});
    }
    return w;
}

// Best time in seconds of `run` over repetitions lasting at least `budget` seconds.
template <class F>
double best_seconds(F&& run, double budget, int min_reps = 3) {
    double best = 1e300, total = 0;
    // The loop runs at least min_reps times and keeps going until the summed time reaches budget.
    // The break ends it after at most 52 runs (rep 0 to 51).
    for (int rep = 0; rep < min_reps || total < budget; ++rep) {
        auto t0 = Clock::now();
        run();
        double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, dt);
        total += dt;
        if (rep > 50) break;
    }
    return best;
}

// The textbook elimination, one system after another: the in-process baseline.
void scalar_solve_batch(const double* a, const double* b, std::size_t n, std::size_t batch, double* out) {
    // The loop works on copies, so a and b stay intact across the repeated runs.
    std::vector<double> m(n * n), y(n);
    for (std::size_t s = 0; s < batch; ++s) {
        std::copy(a + s * n * n, a + (s + 1) * n * n, m.begin());
        std::copy(b + s * n, b + (s + 1) * n, y.begin());
        // Partial pivoting: r becomes the row at or below p with the largest magnitude in column
        // p, and that row is swapped up.
        for (std::size_t p = 0; p + 1 < n; ++p) {
            std::size_t r = p;
            for (std::size_t i = p + 1; i < n; ++i) {
                if (std::fabs(m[i * n + p]) > std::fabs(m[r * n + p])) r = i;
            }
            if (r != p) {
                for (std::size_t j = 0; j < n; ++j) std::swap(m[p * n + j], m[r * n + j]);
                std::swap(y[p], y[r]);
            }
            for (std::size_t i = p + 1; i < n; ++i) {
                // The multiplier is computed once per row; columns left of p+1 are not updated,
                // since only the upper triangle is read later.
                double l = m[i * n + p] / m[p * n + p];
                for (std::size_t j = p + 1; j < n; ++j) m[i * n + j] -= l * m[p * n + j];
                y[i] -= l * y[p];
            }
        }
        // Back substitution from row n-1 down to 0; the test i-- > 0 stops after row 0 without
        // wrapping the unsigned index.
        for (std::size_t i = n; i-- > 0;) {
            double t = y[i];
            // It uses the solution entries j > i, which this loop has already written into out.
            for (std::size_t j = i + 1; j < n; ++j) t -= m[i * n + j] * out[s * n + j];
            out[s * n + i] = t / m[i * n + i];
        }
    }
}

// b is read as b[j*n + t], so out = a · bᵀ and both operands are walked along rows.
void scalar_matmul_nt(const double* a, const double* b, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0;
            for (std::size_t t = 0; t < n; ++t) s += a[i * n + t] * b[j * n + t];
            out[i * n + j] = s;
        }
    }
}

// Well-conditioned systems: random entries plus n on the diagonal.
void fill_systems(std::vector<double>& a, std::vector<double>& b, std::size_t n, std::size_t batch) {
    // The seed depends only on n, so a smaller batch of the same n gets the same leading systems
    // as a larger one.
    std::mt19937_64 rng(42 + n);
    std::uniform_real_distribution<double> d(-1, 1);
    a.resize(n * n * batch);
    b.resize(n * batch);
    for (std::size_t s = 0; s < batch; ++s) {
        // Index i is a diagonal entry exactly when i % (n+1) == 0, for example 0, 4 and 8 when n =
        // 3. Those entries lie in [n-1, n+1), while each other entry has magnitude at most 1.
        for (std::size_t i = 0; i < n * n; ++i) a[s * n * n + i] = d(rng) + (i % (n + 1) == 0 ? double(n) : 0.0);
    }
    for (double& x : b) x = d(rng);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t max_batch = 1000000;
    std::size_t only_n = 0;
    std::size_t min_batch = 10000;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        // Unknown arguments are ignored, and a flag given last without a value is skipped.
        if (std::strcmp(argv[i], "--max-batch") == 0 && i + 1 < argc) max_batch = std::strtoull(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) only_n = std::strtoull(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--min-batch") == 0 && i + 1 < argc) min_batch = std::strtoull(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    }
    const double budget = quick ? 0.05 : 0.3;
    std::printf("four_lanes=%d avx=%d\n", kelto::simd_four_lanes() ? 1 : 0, kelto::cpu_features().avx ? 1 : 0);

    for (std::size_t n : {2, 3, 4, 8, 16}) {
        if (only_n != 0 && n != only_n) continue;
        // Batch sizes grow tenfold from min_batch while they stay within max_batch; the defaults
        // give 10000, 100000 and 1000000.
        for (std::size_t batch = min_batch; batch <= max_batch; batch *= 10) {
            std::vector<double> a, b;
            fill_systems(a, b, n, batch);
            std::vector<double> out(n * batch);
            // The workspace is sized for the same n and the same 1 that are passed to every solve
            // call.
            std::vector<double> work(kelto::solve_workspace_len(n, 1));
            double scalar = best_seconds([&] { scalar_solve_batch(a.data(), b.data(), n, batch, out.data()); },
                                         budget, 2);
            for (const Width& w : widths()) {
                double t = best_seconds(
                    [&] {
                        w.solve(a.data(), a.size(), b.data(), b.size(), n, 1, batch, out.data(), out.size(),
                                work.data(), work.size());
                    },
                    budget);
                // Time per system is 1e9 · t / batch; vs_scalar above 1 means the kernel beats the
                // loop.
                std::printf("solve n=%zu batch=%zu width=%s ns_per_system=%.2f scalar_ns_per_system=%.2f "
                            "vs_scalar=%.2f\n",
                            n, batch, w.name, 1e9 * t / batch, 1e9 * scalar / batch, scalar / t);
            }
            // Each batch's lines are flushed as they are produced, so a reader on the pipe sees
            // them at once.
            std::fflush(stdout);
        }
    }

    // When --n is given, matmul runs only for 512; since 512 is not among the solve sizes, --n 512
    // runs only matmul.
    if (only_n != 0 && only_n != 512) return 0;
    const std::size_t n = 512;
    std::vector<double> a(n * n), b(n * n), out(n * n);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> d(-1, 1);
    for (double& x : a) x = d(rng);
    for (double& x : b) x = d(rng);
    // 2n³ counts one multiply and one add per term: 268435456 for n = 512.
    const double flops = 2.0 * n * n * n;
    // The n³ scalar loop is slow, so it runs at least once instead of three times.
    double scalar = best_seconds([&] { scalar_matmul_nt(a.data(), b.data(), n, out.data()); }, budget, 1);
    for (const Width& w : widths()) {
        double t = best_seconds(
            [&] {
                w.nt(kelto::simd::NtStep::Product, a.data(), a.size(), b.data(), b.size(), n, n, n,
                     {out.data(), out.size(), nullptr, 0, nullptr, 0});
            },
            budget);
        // Throughput is flops / t · 1e-9; for example 0.1 s gives about 2.68 GFLOP/s.
        std::printf("matmul n=%zu width=%s gflops=%.2f scalar_gflops=%.2f vs_scalar=%.2f\n", n, w.name,
                    flops / t * 1e-9, flops / scalar * 1e-9, scalar / t);
    }
    return 0;
}
