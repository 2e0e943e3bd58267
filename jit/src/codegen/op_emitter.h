// The per-op emission shared by one-lane and lane chunks.
//
// Both walk a chunk the same way: a backward pre-scan for the next op that
// needs the host, op-by-op allocation with pins cleared after each op, every
// dirty live register stored at the chunk's end. Inline ops emit the same
// instruction sequence with the chunk's lane count. An inline fmod leaves the
// lanes it cannot compute to a slow path, which the walk collects and emits
// after the epilogue; the slow path keeps every register as it found it, so
// the allocator treats the op as any inline one. What the lane count
// changes beyond the encoding is left to the derived emitter: how a host
// function is called, how a sum, product or dot is accumulated, how Min and
// Max are staged, and which ops need the host side (kernels, calls).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "codegen/chunk.h"
#include "codegen/ir.h"
#include "codegen/regalloc.h"
#include "host/host.h"
#include "semantics/semantics.h"
#include "x86/chunk_assembler.h"

namespace kelto::jit {

inline constexpr std::uint64_t kSignMask = kDoubleSignBit;
inline constexpr std::uint64_t kMagnitudeMask = ~kDoubleSignBit;
inline constexpr std::uint64_t kOne = 0x3FF0000000000000ull;
inline constexpr std::uint64_t kMinusOne = 0xBFF0000000000000ull;
inline constexpr std::uint64_t kZero = 0;

class OpEmitter {
public:
    ChunkCode run();

protected:
    OpEmitter(Lanes lanes, const LoweredTape& ir, std::span<const IrOp> chunk, std::uint32_t first,
              const WorkLayout& layout, const LiveEnds& ends);
    OpEmitter(const OpEmitter&) = delete;
    OpEmitter& operator=(const OpEmitter&) = delete;
    virtual ~OpEmitter() = default;

    // Byte offset of lane 0 of value slot (or input) k.
    std::uint64_t disp(std::uint64_t k) const { return 8 * width_ * k; }

    // Operand k of the current op (in the order live_ends lists them).
    Vec load(std::size_t k, ValueRef r) { return regs_.load(r, ends_[k]); }
    Vec take_temp() { return regs_.take(kVolatile); }
    Vec take_result() { return regs_.take(regs_.class_for(result_end_)); }
    void bind_result(Vec rd) { regs_.bind_result(rd, op_->dst, result_end_); }

    // d = a op (operand k), reading it from memory when this op ends its live
    // range. Two-lane code never does: a packed memory operand of a legacy
    // encoding would have to be 16-aligned.
    void arith_into(Arith op, Vec d, Vec a, std::size_t k, ValueRef b);
    // The current op's result = operand ka op operand kb.
    void arith_op(Arith op, std::size_t ka, ValueRef a, std::size_t kb, ValueRef b);
    // The current op's result = operand 0 combined bitwise with `bits`.
    void logic_const_op(Logic op, std::uint64_t bits);
    // out = in op term i (a[i], or a[i] x b[i] rounded first: never a fused
    // multiply-add).
    void accumulate_step(Arith op, Vec out, Vec in, std::span<const ValueRef> a, std::span<const ValueRef> b,
                         std::size_t i);

    // The op's result from host function `fn`.
    virtual void result_host_call(HostFn fn, std::initializer_list<HostArg> args) = 0;
    // A register holding the sum or product (op) of the terms, `identity` when
    // there are none, associated as reduce_values and the dot forms do.
    virtual Vec accumulate(Arith op, std::uint64_t identity, std::span<const ValueRef> a,
                           std::span<const ValueRef> b) = 0;
    virtual void emit_min_max(const IrOp& op) = 0;
    virtual void emit_kernel(const IrOp& op) = 0;
    virtual void emit_call(const IrOp& op) = 0;

    Lanes lanes_;
    std::uint64_t width_;
    const LoweredTape& ir_;
    std::span<const IrOp> chunk_;
    std::uint32_t first_;
    const WorkLayout& layout_;
    const LiveEnds& live_;
    const IrOp* op_ = nullptr;
    std::span<const std::uint32_t> ends_;
    std::uint32_t result_end_ = 0;
    std::vector<std::uint64_t> host_fns_;
    ChunkAssembler as_;
    Registers regs_;
    ChunkCode out_;

private:
    void emit(const IrOp& op);
    void emit_powi(const IrOp& op);
    void emit_unary(const IrOp& op);
    void emit_binary(const IrOp& op);

    std::vector<FmodSite> fmod_sites_;
};

}  // namespace kelto::jit
