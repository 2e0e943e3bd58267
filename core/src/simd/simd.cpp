/*
 * Sends each dense kernel call to its two-lane or four-lane implementation, using one process-wide
 * flag computed on first use from the KELTO_SSE2 environment variable and the processor's
 * features. The fused-epilogue product checks lengths, then picks the cheapest output step: a
 * plain or negated product, one uniform step with an addend array, a per-word step, or a plain
 * product followed by a separate epilogue pass. The pointer-and-length entry points wrap their
 * arguments in spans and forward them to the span forms.
 */
#include "simd/simd.h"

#include <cstdlib>

#include "base/cpu_features.h"
#include "base/fatal.h"
#include "semantics/epilogue.h"
#include "semantics/semantics.h"
#include "simd/widths.h"

namespace kelto {

namespace simd {

// Splits the caller's work array into the solve's pieces and returns them as raw pointers. The
// product tile's length comes back too, so the blocked solve can check each tile's extent against
// it before writing.
SolvePieces carve_solve_work(double* work, std::size_t work_len, const double* a, std::size_t a_len,
                             const double* b, std::size_t b_len, std::size_t n, std::size_t k) {
    SolveWork w = solve_workspace(std::span<double>(work, work_len), std::span<const double>(a, a_len),
                                  std::span<const double>(b, b_len), n, k);
    return {w.aug.data(), w.u_panel.data(), w.l_rows.data(), w.prod_tile.data(), w.prod_tile.size()};
}

void fail_dot_lengths() { fatal("dot operands of one length"); }

void fail_matvec_lengths() { fatal_assert("a.len() >= m * n && x.len() >= n && out.len() >= m"); }

void fail_nt_lengths() { fatal_assert("a.len() >= m * k && b.len() >= n * k"); }

}  // namespace simd

namespace {

// Shared by matmul_nt and matmul_nt_epilogue, so a length failure in either reports the same
// condition.
constexpr const char* kNtFullLengths = "a.len() >= m * k && b.len() >= n * k && out.len() >= m * n";

// One tiled product with the given output step, in the width the flag picks.
void run_nt(simd::NtStep step, std::span<const double> a, std::span<const double> b, std::size_t m, std::size_t k,
            std::size_t n, const simd::NtOutput& dst) {
    if (simd_four_lanes()) {
        simd::avx::nt_block_kernel(step, a.data(), a.size(), b.data(), b.size(), m, k, n, dst);
    } else {
        simd::sse2::nt_block_kernel(step, a.data(), a.size(), b.data(), b.size(), m, k, n, dst);
    }
}

}  // namespace

// The variable's presence wins over the processor: with kelto_sse2_present true the result is
// false whatever leaf1_ecx and xcr0 say.
bool four_lanes_for(bool kelto_sse2_present, std::uint32_t leaf1_ecx, std::uint64_t xcr0) {
    return !kelto_sse2_present && avx_usable(leaf1_ecx, xcr0);
}

bool init_simd_four_lanes() {
    // Presence alone counts (an empty value too), and then the processor is not examined.
    if (std::getenv("KELTO_SSE2") != nullptr) return false;
    const CpuFeatures& cpu = cpu_features();
    return four_lanes_for(false, cpu.leaf1_ecx, cpu.xcr0);
}

bool simd_four_lanes() {
    // A function-local static is initialised once, and the language makes that first call
    // thread-safe, so the environment and the processor are read at most once per process.
    static const bool four = init_simd_four_lanes();
    return four;
}

double dot(std::span<const double> a, std::span<const double> b) {
    if (simd_four_lanes()) return simd::avx::dot(a.data(), a.size(), b.data(), b.size());
    return simd::sse2::dot(a.data(), a.size(), b.data(), b.size());
}

void matvec(std::span<const double> a, std::span<const double> x, std::size_t m, std::size_t n,
            std::span<double> out) {
    if (simd_four_lanes()) {
        simd::avx::matvec(a.data(), a.size(), x.data(), x.size(), m, n, out.data(), out.size());
    } else {
        simd::sse2::matvec(a.data(), a.size(), x.data(), x.size(), m, n, out.data(), out.size());
    }
}

void matmul_nt(std::span<const double> a, std::span<const double> b, std::size_t m, std::size_t k, std::size_t n,
               std::span<double> out) {
    if (!(a.size() >= m * k && b.size() >= n * k && out.size() >= m * n)) fatal_assert(kNtFullLengths);
    run_nt(simd::NtStep::Product, a, b, m, k, n, {out.data(), out.size(), nullptr, 0, nullptr, 0});
}

void matmul_nt_epilogue(std::span<const double> a, std::span<const double> b, std::size_t m, std::size_t k,
                        std::size_t n, const double* c, std::size_t c_len, std::span<const std::uint32_t> words,
                        std::span<double> out) {
    if (!(a.size() >= m * k && b.size() >= n * k && out.size() >= m * n)) fatal_assert(kNtFullLengths);
    // count is the number of outputs, and each one needs its own word; check_range requires words
    // to hold at least count of them.
    const std::size_t count = m * n;
    check_range(0, count, words.size());
    words = words.first(count);
    // When every word is the same, w stands for all of them and picks the uniform path below.
    const std::uint32_t w = words[check_index(0, count)];
    bool uniform = true;
    // The scan compares neighbours and stops at the first difference: for words {5, 5, 7} it stops
    // at i = 2 with uniform false.
    for (std::size_t i = 1; i < count && uniform; ++i) uniform = words[i] == words[i - 1];
    const simd::NtOutput plain{out.data(), out.size(), nullptr, 0, nullptr, 0};
    if (uniform) {
        const EpilogueOp op = epilogue_op(w);
        // Neither step reads an addend, so the plain output with no c and no words is enough.
        if (op == EpilogueOp::Product || op == EpilogueOp::NegatedProduct) {
            return run_nt(simd::uniform_step(op), a, b, m, k, n, plain);
        }
        // A uniform step that uses the addend needs c to hold one value per output. If c is null,
        // or the word names an output, control falls through to the general paths.
        if (!epilogue_names_output(w) && c != nullptr) {
            check_range(0, count, c_len);
            const simd::NtOutput dst{out.data(), out.size(), c, count, nullptr, 0};
            return run_nt(simd::uniform_step(op), a, b, m, k, n, dst);
        }
    }
    bool refers_to_outputs = false;
    // A single word that reads another output is enough to rule out the fused per-word step,
    // because that step could read an output before it is final.
    for (std::uint32_t word : words) refers_to_outputs = refers_to_outputs || epilogue_names_output(word);
    if (!refers_to_outputs) {
        // The kernel applies each output's own word as it stores that output, using the full words
        // and c spans.
        const simd::NtOutput dst{out.data(), out.size(), c, c_len, words.data(), words.size()};
        return run_nt(simd::NtStep::PerWord, a, b, m, k, n, dst);
    }
    // A word reads another output of this product: store the plain product
    // first, then rewrite in increasing order so later words see earlier results.
    run_nt(simd::NtStep::Product, a, b, m, k, n, plain);
    // Only the first count outputs are rewritten; any values past m * n in out are left untouched.
    apply_epilogue(words, c, c_len, out.first(count));
}

void solve_batch(std::span<const double> a, std::span<const double> b, std::size_t n, std::size_t k,
                 std::size_t batch, std::span<double> out, std::span<double> work) {
    // The workspace is passed through unchanged; solve_batch in simd/solve.h uses it only for
    // systems outside 1..16 unknowns.
    if (simd_four_lanes()) {
        simd::avx::solve_batch(a.data(), a.size(), b.data(), b.size(), n, k, batch, out.data(), out.size(),
                               work.data(), work.size());
    } else {
        simd::sse2::solve_batch(a.data(), a.size(), b.data(), b.size(), n, k, batch, out.data(), out.size(),
                                work.data(), work.size());
    }
}

void kernel_matmul(const double* a, std::size_t a_len, const double* b, std::size_t b_len, std::size_t m,
                   std::size_t k, std::size_t n, double* out, std::size_t out_len) {
    matmul_nt({a, a_len}, {b, b_len}, m, k, n, {out, out_len});
}

void kernel_matvec(const double* a, std::size_t a_len, const double* x, std::size_t x_len, std::size_t m,
                   std::size_t n, double* out, std::size_t out_len) {
    matvec({a, a_len}, {x, x_len}, m, n, {out, out_len});
}

void kernel_matmul_epilogue(const double* a, std::size_t a_len, const double* b, std::size_t b_len, std::size_t m,
                            std::size_t k, std::size_t n, const double* c, std::size_t c_len,
                            const std::uint32_t* words, std::size_t words_len, double* out, std::size_t out_len) {
    matmul_nt_epilogue({a, a_len}, {b, b_len}, m, k, n, c, c_len, {words, words_len}, {out, out_len});
}

void kernel_matvec_epilogue(const double* a, std::size_t a_len, const double* x, std::size_t x_len, std::size_t m,
                            std::size_t n, const double* side, std::size_t side_len, const std::uint32_t* words,
                            std::size_t words_len, double* out, std::size_t out_len) {
    // The epilogue runs over the whole out span, including any values past the first m, so words
    // and side are matched against out_len values.
    matvec({a, a_len}, {x, x_len}, m, n, {out, out_len});
    apply_epilogue({words, words_len}, side, side_len, {out, out_len});
}

}  // namespace kelto
