// EpilogueMode: one word per output element of a fused Gemv or Gemm. Bits 0-1
// pick the value from the plain product p and an addend a; bit 2 takes a from
// output (word >> 3) of the same product, whose own word is 0, instead of the
// addend block's element of this output. Only these helpers pack or unpack it;
// the tape format (tape/format.h) and the dense kernels use them from here.
//
// The helpers are force-inlined: the kernels decode words in both lane-width
// translation units, and neither may emit an out-of-line copy the other could
// be linked against.
#pragma once

#include <cstdint>

namespace kelto {

enum class EpilogueOp : std::uint32_t { Product = 0, AddendMinusProduct = 1, AddendPlusProduct = 2, NegatedProduct = 3 };

#define KELTO_EPILOGUE_INLINE constexpr __attribute__((always_inline))

KELTO_EPILOGUE_INLINE std::uint32_t epilogue_word(EpilogueOp op) { return static_cast<std::uint32_t>(op); }
KELTO_EPILOGUE_INLINE std::uint32_t epilogue_word_from_output(EpilogueOp op, std::uint32_t output) {
    return static_cast<std::uint32_t>(op) | 4u | (output << 3);
}
KELTO_EPILOGUE_INLINE EpilogueOp epilogue_op(std::uint32_t word) { return static_cast<EpilogueOp>(word & 3u); }
// Whether the addend is output epilogue_output(word) of the same product.
KELTO_EPILOGUE_INLINE bool epilogue_names_output(std::uint32_t word) { return (word & 4u) != 0; }
KELTO_EPILOGUE_INLINE std::uint32_t epilogue_output(std::uint32_t word) { return word >> 3; }
// Whether the word reads its element of the addend block.
KELTO_EPILOGUE_INLINE bool epilogue_reads_addend(std::uint32_t word) {
    const EpilogueOp op = epilogue_op(word);
    return !epilogue_names_output(word) && (op == EpilogueOp::AddendMinusProduct || op == EpilogueOp::AddendPlusProduct);
}

#undef KELTO_EPILOGUE_INLINE

}  // namespace kelto
