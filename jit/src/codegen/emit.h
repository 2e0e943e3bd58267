// One-lane emission: one chunk of IrOps to machine code that evaluates it for
// one point, every value one f64.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codegen/chunk.h"
#include "codegen/ir.h"

namespace kelto::jit {

// The ops [first, first + count) of `ir`; `ends` covers the whole list.
ChunkCode emit_chunk(const LoweredTape& ir, std::size_t first, std::size_t count, const WorkLayout& layout,
                     const LiveEnds& ends);

}  // namespace kelto::jit
