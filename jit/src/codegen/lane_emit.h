// Two- and four-lane emission: one chunk of IrOps to machine code that
// evaluates it for two or four independent points at once.
//
// Lane j of value slot k lives at work[L k + j] and lane j of input i at
// inputs[L i + j]; a register holds lane j in its element j. No instruction
// combines two lanes, so every lane computes exactly what one-lane code
// computes for its point. Ops with a host function call it once per lane.
#pragma once

#include <cstddef>

#include "codegen/chunk.h"
#include "codegen/ir.h"

namespace kelto::jit {

// Packed xmm registers, SSE2 or VEX.128 encodings as the processor allows.
ChunkCode emit_chunk_x2(const LoweredTape& ir, std::size_t first, std::size_t count, const WorkLayout& layout,
                        const LiveEnds& ends);
// Packed ymm registers; fatal "four lanes need AVX" without AVX.
ChunkCode emit_chunk_x4(const LoweredTape& ir, std::size_t first, std::size_t count, const WorkLayout& layout,
                        const LiveEnds& ends);

}  // namespace kelto::jit
