// Dense float64 kernels: dot and matrix products, fused product epilogues and
// the batched dense solve.
//
// Every kernel exists in a two-lane (SSE2) and a four-lane (AVX) form that
// write the same bits for every result that is not a NaN. Each entry below is
// the two-lane form; it hands the whole call to its four-lane twin when
// `simd_four_lanes()` is set. Arrays are row-major runs of float64 with
// explicit lengths counted in values; outputs never overlap inputs. A violated
// length contract is fatal (`Panic`); the kernels keep no state, take no locks
// and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelto {

// True when the dense kernels run their four-lane forms. Computed once per
// process by `init_simd_four_lanes`; every later call is a plain read.
bool simd_four_lanes();
bool init_simd_four_lanes();
// The decision itself: two lanes whenever KELTO_SSE2 is present (any value),
// else four exactly when AVX is usable (see `avx_usable`).
bool four_lanes_for(bool kelto_sse2_present, std::uint32_t leaf1_ecx, std::uint64_t xcr0);

// Dot product of a and the first a.size() values of b (b shorter is fatal).
double dot(std::span<const double> a, std::span<const double> b);

// out[i] = row i of the m x n matrix a times x, for i < m.
void matvec(std::span<const double> a, std::span<const double> x, std::size_t m, std::size_t n,
            std::span<double> out);

// out (m x n) = a (m x k) times the transpose of b (n x k).
void matmul_nt(std::span<const double> a, std::span<const double> b, std::size_t m, std::size_t k, std::size_t n,
               std::span<double> out);

// The product of `matmul_nt`, then one EpilogueMode word per output. `c` is the
// optional addend array (null: none; `c_len` is then ignored).
void matmul_nt_epilogue(std::span<const double> a, std::span<const double> b, std::size_t m, std::size_t k,
                        std::size_t n, const double* c, std::size_t c_len, std::span<const std::uint32_t> words,
                        std::span<double> out);

// Solves `batch` dense n x n systems with k right-hand sides each by Gaussian
// elimination with partial pivoting. System s: matrix a[s n n ...] row-major;
// right-hand side c, row i at b[s n k + c n + i]; the solution in the layout of
// b in out. `work` needs `solve_workspace_len(n, k)` values (semantics/semantics.h).
void solve_batch(std::span<const double> a, std::span<const double> b, std::size_t n, std::size_t k,
                 std::size_t batch, std::span<double> out, std::span<double> work);

// Plain entry points through which the host callbacks of generated code reach
// the dense product kernels: (pointer, length) pairs in, the arguments passed
// on unchanged. A null pointer is allowed with length 0; the epilogue's `side`
// may be null (no addend array).

// matmul_nt: out (m x n) = a (m x k) times the transpose of b (n x k).
void kernel_matmul(const double* a, std::size_t a_len, const double* b, std::size_t b_len, std::size_t m,
                   std::size_t k, std::size_t n, double* out, std::size_t out_len);
// matvec: out[i] = row i of the m x n matrix a times x.
void kernel_matvec(const double* a, std::size_t a_len, const double* x, std::size_t x_len, std::size_t m,
                   std::size_t n, double* out, std::size_t out_len);
// matmul_nt_epilogue with addend array c (null: none).
void kernel_matmul_epilogue(const double* a, std::size_t a_len, const double* b, std::size_t b_len, std::size_t m,
                            std::size_t k, std::size_t n, const double* c, std::size_t c_len,
                            const std::uint32_t* words, std::size_t words_len, double* out, std::size_t out_len);
// matvec, then apply_epilogue over the whole of `out`.
void kernel_matvec_epilogue(const double* a, std::size_t a_len, const double* x, std::size_t x_len, std::size_t m,
                            std::size_t n, const double* side, std::size_t side_len, const std::uint32_t* words,
                            std::size_t words_len, double* out, std::size_t out_len);

}  // namespace kelto
