// EpilogueMode: one word per output element of a fused Gemv or Gemm. Bits 0-1
// pick the value from the plain product p and an addend a; bit 2 takes a from
// output (word >> 3) of the same product, whose own word is 0, instead of the
// addend block's element of this output. Only these helpers pack or unpack it.
#pragma once

#include <cstdint>

namespace kelto {

enum class EpilogueOp : std::uint32_t { Product = 0, AddendMinusProduct = 1, AddendPlusProduct = 2, NegatedProduct = 3 };

constexpr std::uint32_t epilogue_word(EpilogueOp op) { return static_cast<std::uint32_t>(op); }
constexpr std::uint32_t epilogue_word_from_output(EpilogueOp op, std::uint32_t output) {
    return static_cast<std::uint32_t>(op) | 4u | (output << 3);
}
constexpr EpilogueOp epilogue_op(std::uint32_t word) { return static_cast<EpilogueOp>(word & 3u); }
// Whether the addend is output epilogue_output(word) of the same product.
constexpr bool epilogue_names_output(std::uint32_t word) { return (word & 4u) != 0; }
constexpr std::uint32_t epilogue_output(std::uint32_t word) { return word >> 3; }
// Whether the word reads its element of the addend block.
constexpr bool epilogue_reads_addend(std::uint32_t word) {
    const EpilogueOp op = epilogue_op(word);
    return !epilogue_names_output(word) && (op == EpilogueOp::AddendMinusProduct || op == EpilogueOp::AddendPlusProduct);
}

}  // namespace kelto
