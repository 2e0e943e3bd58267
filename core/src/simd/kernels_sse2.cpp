// The two-lane kernels, at the x86-64 baseline (SSE2).
#define KELTO_SIMD_NS sse2
#include "simd/lanes_sse2.h"
#include "simd/product.h"
#include "simd/solve.h"
