// The four-lane kernels, compiled with AVX (and neither AVX2 nor FMA). Reached
// only through `simd_four_lanes`, so a processor without AVX never runs them.
#define KELTO_SIMD_NS avx
#include "simd/lanes_avx.h"
#include "simd/product.h"
#include "simd/solve.h"
