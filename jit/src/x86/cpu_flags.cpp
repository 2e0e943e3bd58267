#include "x86/cpu_flags.h"

#include <cstdlib>

namespace kelto::jit {

CpuFlags cpu_flags_for(bool kelto_sse2_present, const CpuFeatures& cpu) {
    if (kelto_sse2_present) return {};
    return {cpu.sse41, cpu.avx, cpu.fma && cpu.avx};
}

bool fmod_inline(const CpuFlags& flags) { return flags.fma && flags.avx && flags.sse41; }

bool round_inline(const CpuFlags& flags) { return flags.sse41; }

const CpuFlags& cpu_flags() {
    // Presence alone counts: an empty value or "0" also selects SSE2.
    static const CpuFlags flags = cpu_flags_for(std::getenv("KELTO_SSE2") != nullptr, cpu_features());
    return flags;
}

}  // namespace kelto::jit
