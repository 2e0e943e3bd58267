/*
 * Encodes each tape op as a short sequence of 32-bit words in w. The as_* readers take operand
 * structs back out of fixed positions in those words, so an encoder and its reader must agree word
 * for word. run_block decides whether a list of references can be stored as one contiguous run
 * instead of a pool list. op_result_width reports how many consecutive slots an op writes.
 */
#include "tape/format.h"

namespace kelto {
namespace {

// The words are copied from w[0] on, and words past the list keep TapeOp's default values.
TapeOp with_words(std::initializer_list<std::uint32_t> words) {
    TapeOp op;
    std::size_t i = 0;
    for (std::uint32_t v : words) op.w[i++] = v;
    return op;
}

std::uint32_t code(OpKind kind) { return static_cast<std::uint32_t>(kind); }
std::uint32_t mode(BlockMode m) { return static_cast<std::uint32_t>(m); }
// Addend modes pass through int32, so a value of -1 would be stored as 0xFFFFFFFF and addend_of
// would read it back as -1.
std::uint32_t addend_word(AddendMode m) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(m)); }
AddendMode addend_of(std::uint32_t word) { return static_cast<AddendMode>(static_cast<std::int32_t>(word)); }
// Saturates instead of truncating: a corrupt mode word must not alias a real mode.
BlockMode block_of(std::uint32_t word) { return static_cast<BlockMode>(word > 255 ? 255 : word); }

}  // namespace

TapeOp TapeOp::constant(double value) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    // The double's bit pattern is split low half first into w[2] and w[3], with w[1] zero.
    return with_words({code(OpKind::Const), 0, static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)});
}

// This serves any two-operand op kind the caller passes, storing both references as raw words.
TapeOp TapeOp::binary_ref(OpKind kind, ValueRef a, ValueRef b) { return with_words({code(kind), a.raw, b.raw}); }

TapeOp TapeOp::mul_add(ValueRef a, ValueRef b, ValueRef c) {
    return with_words({code(OpKind::MulAdd), a.raw, b.raw, c.raw});
}

TapeOp TapeOp::neg(ValueRef a) { return with_words({code(OpKind::Neg), a.raw}); }

TapeOp TapeOp::powi(ValueRef a, std::int32_t exponent) {
    // The signed exponent is kept by its bit pattern, so -3 is stored as 0xFFFFFFFD.
    return with_words({code(OpKind::Powi), a.raw, static_cast<std::uint32_t>(exponent)});
}

TapeOp TapeOp::unary(UnaryKind kind, ValueRef a) {
    return with_words({code(OpKind::Unary), a.raw, static_cast<std::uint32_t>(kind)});
}

TapeOp TapeOp::binary(BinaryKind kind, ValueRef a, ValueRef b) {
    return with_words({code(OpKind::Binary), a.raw, b.raw, static_cast<std::uint32_t>(kind)});
}

TapeOp TapeOp::cmp(CmpKind kind, ValueRef a, ValueRef b) {
    return with_words({code(OpKind::Cmp), a.raw, b.raw, static_cast<std::uint32_t>(kind)});
}

TapeOp TapeOp::select(ValueRef c, ValueRef t, ValueRef e) {
    return with_words({code(OpKind::Select), c.raw, t.raw, e.raw});
}

TapeOp TapeOp::reduce(ReduceKind kind, std::uint32_t list_start, std::uint32_t count) {
    // Reduce and Dot store a pool position and a count rather than operands. Dot's n stands for 2n
    // pool entries, two vectors of n.
    return with_words({code(OpKind::Reduce), list_start, count, static_cast<std::uint32_t>(kind)});
}

TapeOp TapeOp::dot(std::uint32_t list_start, std::uint32_t n) { return with_words({code(OpKind::Dot), list_start, n}); }

TapeOp TapeOp::call(const CallOp& op) {
    return with_words({code(OpKind::Call), op.body, op.args_start, op.instances, op.arg_stride, op.refs_per_instance,
                       op.map_start, op.outputs_per_instance, op.state_slot, op.gather_offset});
}

TapeOp TapeOp::call_prolog(const CallPrologOp& op) {
    return with_words({code(OpKind::CallProlog), op.body, op.args_start, op.instances, op.args_per_instance,
                       op.gather_offset});
}

TapeOp TapeOp::gemv(const GemvOp& op) {
    return with_words({code(OpKind::Gemv), mode(op.a.mode), op.a.start, mode(op.x.mode), op.x.start,
                       addend_word(op.addend), op.addend_start, op.words_start, op.rows, op.cols});
}

TapeOp TapeOp::gemm(const GemmOp& op) {
    return with_words({mode(op.a.mode), op.a.start, mode(op.b.mode), op.b.start, addend_word(op.addend),
                       op.addend_start, op.words_start, op.m, op.k, op.n});
}

TapeOp TapeOp::solve(const SolveOp& op) {
    return with_words({code(OpKind::Solve), mode(op.a.mode), op.a.start, mode(op.b.mode), op.b.start, op.n, op.nrhs,
                       op.batch});
}

// Field order follows the call encoder, from body in w[1] to gather_offset in w[9].
CallOp TapeOp::as_call() const { return CallOp{w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]}; }

CallPrologOp TapeOp::as_call_prolog() const { return CallPrologOp{w[1], w[2], w[3], w[4], w[5]}; }

GemvOp TapeOp::as_gemv() const {
    return GemvOp{{block_of(w[1]), w[2]}, {block_of(w[3]), w[4]}, addend_of(w[5]), w[6], w[7], w[8], w[9]};
}

GemmOp TapeOp::as_gemm() const {
    return GemmOp{{block_of(w[0]), w[1]}, {block_of(w[2]), w[3]}, addend_of(w[4]), w[5], w[6], w[7], w[8], w[9]};
}

SolveOp TapeOp::as_solve() const {
    return SolveOp{{block_of(w[1]), w[2]}, {block_of(w[3]), w[4]}, w[5], w[6], w[7]};
}

std::optional<BlockOperand> run_block(std::span<const ValueRef> refs) {
    // An empty list has no run.
    if (refs.empty()) return std::nullopt;
    // Consecutive raw words: the input bit is shared by the whole run.
    for (std::size_t j = 1; j < refs.size(); ++j) {
        // Each reference must be the first raw word plus its position, as in raw 7, 8, 9; a gap or
        // reordering falls back to no run.
        if (refs[j].raw != refs[0].raw + static_cast<std::uint32_t>(j)) return std::nullopt;
    }
    const BlockMode mode = refs[0].is_input() ? BlockMode::InputRun : BlockMode::WorkRun;
    // Only the start is kept, and the run's length is the count the op already stores.
    return BlockOperand{mode, refs[0].index()};
}

std::optional<std::uint64_t> op_result_width(const TapeOp& op) {
    switch (op.kind()) {
        case OpKind::Call: {
            const CallOp c = op.as_call();
            return std::uint64_t{c.outputs_per_instance} * c.instances;
        }
        // A CallProlog's width is a callee's state length, which the op words do not hold, so no
        // width is given.
        case OpKind::CallProlog: return std::nullopt;
        case OpKind::Gemv: return op.as_gemv().rows;
        case OpKind::Gemm: {
            const GemmOp g = op.as_gemm();
            return std::uint64_t{g.m} * g.n;
        }
        case OpKind::Solve: {
            const SolveOp s = op.as_solve();
            // Widths are 64-bit products: a Solve with n 3, nrhs 2 and batch 4 writes 24 slots.
            return std::uint64_t{s.n} * s.nrhs * s.batch;
        }
        // Every other kind writes a single slot.
        default: return 1;
    }
}

}  // namespace kelto
