/*
 * Reads CPUID leaf 1 once per process and, only when the OS has enabled XSAVE, reads XCR0. The
 * SSE4.1, AVX and FMA flags are then derived from these raw words by the same exported predicates
 * that callers can apply to other words.
 */
#include "base/cpu_features.h"

#include <cpuid.h>

namespace kelto {
namespace {

CpuFeatures read_cpu_features() {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // `__get_cpuid` returns 0 when leaf 1 is unavailable; every feature then stays false.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
    f.leaf1_ecx = ecx;
    // XGETBV faults unless the OS has set CR4.OSXSAVE, which OSXSAVE mirrors.
    if ((ecx & kCpuidOsxsave) != 0) {
        std::uint32_t lo = 0, hi = 0;
        // XGETBV with ECX = 0 returns XCR0 split across EDX:EAX.
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        f.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
    f.sse41 = sse41_present(f.leaf1_ecx);
    f.avx = avx_usable(f.leaf1_ecx, f.xcr0);
    f.fma = fma_usable(f.leaf1_ecx, f.xcr0);
    return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
    // A function-local static is initialized once, and C++ makes that initialization thread-safe.
    static const CpuFeatures features = read_cpu_features();
    return features;
}

bool avx_usable(std::uint32_t leaf1_ecx, std::uint64_t xcr0) {
    constexpr std::uint32_t cpu = kCpuidXsave | kCpuidOsxsave | kCpuidAvx;
    constexpr std::uint64_t os = kXcr0Xmm | kXcr0Ymm;
    return (leaf1_ecx & cpu) == cpu && (xcr0 & os) == os;
}

bool sse41_present(std::uint32_t leaf1_ecx) { return (leaf1_ecx & kCpuidSse41) != 0; }

bool fma_usable(std::uint32_t leaf1_ecx, std::uint64_t xcr0) {
    return (leaf1_ecx & kCpuidFma) != 0 && avx_usable(leaf1_ecx, xcr0);
}

}  // namespace kelto
