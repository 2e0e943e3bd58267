// Which instruction-set extensions generated code may use.
//
// The backend's own decision, separate from the dense kernels' lane width:
// it reads the processor through the shared CPUID cache (cpu_features.h) and
// gives up every extension when KELTO_SSE2 is present, whatever its value.
#pragma once

#include "base/cpu_features.h"

namespace kelto::jit {

struct CpuFlags {
    bool sse41 = false;  // roundsd / roundpd may be emitted
    bool avx = false;    // VEX encodings and ymm registers may be emitted
    bool fma = false;    // fused multiply-adds may be emitted (only where avx is)
};

// The process-wide flags, computed on first use; KELTO_SSE2 is read then and
// never again.
const CpuFlags& cpu_flags();

// The decision itself, for a given environment and processor.
CpuFlags cpu_flags_for(bool kelto_sse2_present, const CpuFeatures& cpu);

// Whether chunks compute C's fmod themselves: its remainder is formed exactly
// by one fused multiply-add over a truncated quotient (SSE4.1), in VEX forms.
// Code generation, the register allocator, the staging area's size and the
// host-call counts all ask this one question.
bool fmod_inline(const CpuFlags& flags);
// Whether chunks round half away from zero themselves: a truncation (SSE4.1).
bool round_inline(const CpuFlags& flags);

}  // namespace kelto::jit
