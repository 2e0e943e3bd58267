// The processor's feature words, read once per process.
//
// The dense kernels and the native backend both decide their instruction
// width from these words; keeping one cache means CPUID and XGETBV run once
// and every consumer sees the same answer.
#pragma once

#include <cstdint>

namespace kelto {

struct CpuFeatures {
    std::uint32_t leaf1_ecx = 0;  // CPUID leaf 1, register ECX
    std::uint64_t xcr0 = 0;       // XGETBV(0); 0 when the OS has not enabled XSAVE
    bool sse41 = false;
    bool avx = false;  // the processor has AVX and the OS saves the YMM state
    bool fma = false;  // the processor has FMA and AVX is usable (its encodings are VEX)
};

// Bits of CPUID leaf 1, ECX, and of XCR0 that the decisions below read.
inline constexpr std::uint32_t kCpuidFma = 1u << 12;
inline constexpr std::uint32_t kCpuidSse41 = 1u << 19;
inline constexpr std::uint32_t kCpuidXsave = 1u << 26;
inline constexpr std::uint32_t kCpuidOsxsave = 1u << 27;
inline constexpr std::uint32_t kCpuidAvx = 1u << 28;
inline constexpr std::uint64_t kXcr0Xmm = 1u << 1;
inline constexpr std::uint64_t kXcr0Ymm = 1u << 2;

// Process-wide cache, filled on first use (thread-safe).
const CpuFeatures& cpu_features();

// AVX is usable exactly when CPUID reports XSAVE, OSXSAVE and AVX and the OS
// saves both the XMM and the YMM state (XCR0 bits 1 and 2).
bool avx_usable(std::uint32_t leaf1_ecx, std::uint64_t xcr0);
bool sse41_present(std::uint32_t leaf1_ecx);
// FMA is usable exactly when CPUID reports it and AVX is usable.
bool fma_usable(std::uint32_t leaf1_ecx, std::uint64_t xcr0);

}  // namespace kelto
