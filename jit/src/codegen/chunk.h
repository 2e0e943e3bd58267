// What one chunk emission reads and yields: the layout of the work array and
// the chunk's code with the records it addresses.
#pragma once

#include <cstdint>
#include <vector>

#include "host/descriptors.h"

namespace kelto::jit {

// Sizes of a native work array, in f64 values: value slots, then the staging
// area up to aux_end, then scratch; work_len is their total, at least 1.
struct WorkLayout {
    std::uint64_t slots_len = 0;
    std::uint64_t aux_end = 0;
    std::uint64_t scratch_len = 0;
    std::uint64_t work_len = 1;
};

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
