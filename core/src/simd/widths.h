// The per-width kernels behind the entries of simd.h.
//
// Each kernel template is compiled twice, once per lane width, into its own
// namespace (kelto::simd::sse2 at the x86-64 baseline, kelto::simd::avx with
// AVX enabled), so no instantiation of one width can be merged with the other
// by the linker. The interfaces here take raw pointers and lengths: the AVX
// translation unit must not instantiate library templates that the baseline
// would share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "semantics/epilogue.h"

namespace kelto::simd {

// The output step of one tiled product loop: one EpilogueOp for every output
// (same codes), or each output's own epilogue word.
enum class NtStep : std::uint8_t {
    Product = static_cast<std::uint8_t>(EpilogueOp::Product),                        // p
    AddendMinusProduct = static_cast<std::uint8_t>(EpilogueOp::AddendMinusProduct),  // c[idx] - p
    AddendPlusProduct = static_cast<std::uint8_t>(EpilogueOp::AddendPlusProduct),    // p + c[idx]
    Negated = static_cast<std::uint8_t>(EpilogueOp::NegatedProduct),                 // -p
    PerWord = 4,  // by words[idx], addend c[idx] or p itself
};

// The step that applies `op` to every output.
inline NtStep uniform_step(EpilogueOp op) { return static_cast<NtStep>(op); }

// Where the output step writes and what it reads besides the product.
struct NtOutput {
    double* out;
    std::size_t out_len;
    const double* c;  // null: no addend array
    std::size_t c_len;
    const std::uint32_t* words;
    std::size_t words_len;
};

// The four pieces of one solve's work array (see `solve_workspace`).
struct SolvePieces {
    double* aug;
    double* u_panel;
    double* l_rows;
    double* prod_tile;
    std::size_t prod_len;
};

// Baseline helpers the kernels of both widths call (defined in simd.cpp).
SolvePieces carve_solve_work(double* work, std::size_t work_len, const double* a, std::size_t a_len,
                             const double* b, std::size_t b_len, std::size_t n, std::size_t k);
[[noreturn]] void fail_dot_lengths();
[[noreturn]] void fail_matvec_lengths();
[[noreturn]] void fail_nt_lengths();

#define KELTO_SIMD_DECLARE_KERNELS                                                                          \
    double dot(const double* a, std::size_t a_len, const double* b, std::size_t b_len);                   \
    void matvec(const double* a, std::size_t a_len, const double* x, std::size_t x_len, std::size_t m,    \
                std::size_t n, double* out, std::size_t out_len);                                         \
    void nt_block_kernel(NtStep step, const double* a, std::size_t a_len, const double* b,                \
                         std::size_t b_len, std::size_t m, std::size_t k, std::size_t n, const NtOutput& dst); \
    void solve_batch(const double* a, std::size_t a_len, const double* b, std::size_t b_len, std::size_t n, \
                     std::size_t k, std::size_t batch, double* out, std::size_t out_len, double* work,     \
                     std::size_t work_len);

namespace sse2 {
KELTO_SIMD_DECLARE_KERNELS
}
namespace avx {
KELTO_SIMD_DECLARE_KERNELS
}

#undef KELTO_SIMD_DECLARE_KERNELS

}  // namespace kelto::simd
