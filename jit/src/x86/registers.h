// The registers generated code names: general registers and the vector
// registers in their three widths.
#pragma once

#include <cstdint>

#include "base/fatal.h"

namespace kelto::jit {

// General registers by hardware number.
enum class Gpr : std::uint8_t {
    Rax = 0, Rcx = 1, Rdx = 2, Rbx = 3, Rsp = 4, Rbp = 5, Rsi = 6, Rdi = 7,
    R8 = 8, R9 = 9, R10 = 10, R11 = 11, R12 = 12, R13 = 13, R14 = 14, R15 = 15,
};

// How many bits of a vector register an operand names.
enum class VecWidth : std::uint8_t {
    Lanes,  // as many as the chunk's lane count: the operand kind of the lane operations
    X128,   // xmm
    Y256,   // ymm
};

// Vector register 0-15 of one width. The same number may be viewed at another
// width by an explicit conversion (xmm3 is the low half of ymm3).
template <VecWidth W>
class VecReg {
public:
    constexpr explicit VecReg(unsigned id) : id_(static_cast<std::uint8_t>(id)) {
        if (id > 15) fatal("register numbers are 0 to 15");
    }
    template <VecWidth V>
        requires(V != W)
    constexpr explicit VecReg(VecReg<V> other) : id_(other.id()) {}

    constexpr std::uint8_t id() const { return id_; }
    constexpr bool operator==(const VecReg&) const = default;

private:
    std::uint8_t id_;
};

using Vec = VecReg<VecWidth::Lanes>;
using Xmm = VecReg<VecWidth::X128>;
using Ymm = VecReg<VecWidth::Y256>;

}  // namespace kelto::jit
