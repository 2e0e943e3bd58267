// What one chunk emission yields: the chunk's code with the records it
// addresses.
#pragma once

#include <cstdint>
#include <vector>

#include "host/descriptors.h"

namespace kelto::jit {

// Everything one chunk emission yields. Descriptors are reserved for their exact
// count before emission, so the addresses built into the code stay valid when
// the vectors move.
struct ChunkCode {
    std::vector<std::uint8_t> code;
    std::vector<CallDescriptor> calls;
    std::vector<KernelDescriptor> kernels;
    std::vector<std::vector<std::uint32_t>> owned;
};

}  // namespace kelto::jit
