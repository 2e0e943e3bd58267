// Which instruction-set extensions generated code may use.
//
// The backend's own decision, separate from the dense kernels' lane width:
// it reads the processor through the shared CPUID cache (cpu_features.h) and
// gives up both extensions when KELTO_SSE2 is present, whatever its value.
#pragma once

#include "base/cpu_features.h"

namespace kelto::jit {

struct CpuFlags {
    bool sse41 = false;  // roundsd / roundpd may be emitted
    bool avx = false;    // VEX encodings and ymm registers may be emitted
};

// The process-wide flags, computed on first use; KELTO_SSE2 is read then and
// never again.
const CpuFlags& cpu_flags();

// The decision itself, for a given environment and processor.
CpuFlags cpu_flags_for(bool kelto_sse2_present, const CpuFeatures& cpu);

}  // namespace kelto::jit
