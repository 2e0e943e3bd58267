/*
 * Turns one chunk of IR ops into machine code through a ChunkAssembler, with Registers deciding
 * which vector register holds each value. run pre-scans the chunk backward for the next op that
 * needs a host function, then walks the ops in order, handing the allocator the op's position and
 * giving each emit path the current op, its operands' live ends and its result's end. Each path
 * loads operands, takes result and temporary registers (pinned until the op ends), issues
 * instructions or a host call, and binds the result to the op's destination. Inline fmod sites are
 * collected and their slow paths emitted after the epilogue, while host calls, accumulation, Min
 * and Max, kernels and calls are left to the derived emitter.
 */
#include "codegen/op_emitter.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "base/fatal.h"

namespace kelto::jit {
namespace {

// Host functions the chunk calls, used at least twice, most used first (ties
// in order of first use); the emitter keeps the first two in registers.
std::vector<std::uint64_t> count_host_calls(std::span<const IrOp> chunk) {
    // One entry per distinct host function, in order of first appearance, counting the ops in the
    // chunk that need it.
    struct Use {
        HostFn fn;
        std::uint64_t count;
    };
    std::vector<Use> uses;
    for (const IrOp& op : chunk) {
        const HostFn fn = host_function_for(op);
        if (fn == HostFn::None) continue;
        auto it = std::find_if(uses.begin(), uses.end(), [&](const Use& u) { return u.fn == fn; });
        if (it == uses.end()) {
            uses.push_back({fn, 1});
        } else {
            ++it->count;
        }
    }
    std::erase_if(uses, [](const Use& u) { return u.count < 2; });
    std::stable_sort(uses.begin(), uses.end(), [](const Use& x, const Use& y) { return x.count > y.count; });
    std::vector<std::uint64_t> out;
    out.reserve(uses.size());
    // Each surviving function is turned into its callback address, the form ChunkAssembler::create
    // takes.
    for (const Use& u : uses) out.push_back(callback_address(u.fn));
    return out;
}

}  // namespace

// The header declares host_fns_ before as_ and as_ before regs_, so the counted functions exist
// before the assembler is created from them, and the assembler exists before the allocator binds
// to it.
OpEmitter::OpEmitter(Lanes lanes, const LoweredTape& ir, std::span<const IrOp> chunk, std::uint32_t first,
                     const WorkLayout& layout, const LiveEnds& ends)
    : lanes_(lanes),
      width_(static_cast<std::uint64_t>(lanes)),
      ir_(ir),
      chunk_(chunk),
      first_(first),
      layout_(layout),
      live_(ends),
      host_fns_(count_host_calls(chunk)),
      as_(ChunkAssembler::create(lanes, host_fns_)),
      regs_(as_) {}

// read_from_memory is asked before any load, because loading would put b in a register and it
// would then no longer qualify. disp(b.raw) addresses the work slot the same way Registers::load
// does for non-input values.
void OpEmitter::arith_into(Arith op, Vec d, Vec a, std::size_t k, ValueRef b) {
    if (lanes_ != Lanes::Two && regs_.read_from_memory(b, ends_[k])) {
        as_.arith_mem(op, d, a, Mem::work(disp(b.raw)));
    } else {
        as_.arith_rr(op, d, a, load(k, b));
    }
}

void OpEmitter::arith_op(Arith op, std::size_t ka, ValueRef a, std::size_t kb, ValueRef b) {
    // Loading a first pins its register, so take_result cannot hand out that register and
    // overwrite a before the instruction reads it.
    const Vec ra = load(ka, a);
    const Vec rd = take_result();
    arith_into(op, rd, ra, kb, b);
    bind_result(rd);
}

void OpEmitter::logic_const_op(Logic op, std::uint64_t bits) {
    const Vec ra = load(0, op_->a);
    const Vec rd = take_result();
    // Abs uses And with the magnitude mask, which clears the sign bit, and Neg uses Xor with the
    // sign mask, which flips it.
    as_.pd_op_const(op, rd, ra, bits);
    bind_result(rd);
}

void OpEmitter::accumulate_step(Arith op, Vec out, Vec in, std::span<const ValueRef> a,
                                std::span<const ValueRef> b, std::size_t i) {
    if (b.empty()) {
        arith_into(op, out, in, i, a[i]);
        return;
    }
    const Vec ra = load(i, a[i]);
    const Vec t = take_temp();
    // Operands are numbered with all of a's terms first and then b's terms, so b[i] is operand
    // a.size() + i. For example, with three pairs, b[1] is operand 4.
    arith_into(Arith::Mul, t, ra, a.size() + i, b[i]);
    as_.arith_rr(op, out, in, t);
}

void OpEmitter::emit_powi(const IrOp& op) {
    const std::int32_t n = op.exponent();
    // x^-1 needs only one division, 1.0 / x.
    if (n == -1) {
        const Vec ra = load(0, op.a);
        const Vec one = take_temp();
        as_.load_const(one, kOne);
        const Vec rd = take_result();
        as_.arith_rr(Arith::Div, rd, one, ra);
        bind_result(rd);
        return;
    }
    // Zero and exponents beyond ±64 go to the host, and n is sign-extended to 64 bits as the
    // immediate.
    if (n == 0 || n > 64 || n < -64) {
        const Vec ra = load(0, op.a);
        result_host_call(HostFn::Powi, {HostArg::floating(ra),
                                        HostArg::immediate(static_cast<std::uint64_t>(static_cast<std::int64_t>(n)))});
        return;
    }
    if (n == 2) {
        // Operand 0 is used twice, so x is loaded once and multiplied by itself.
        arith_op(Arith::Mul, 0, op.a, 0, op.a);
        return;
    }
    // The set bits' powers x^(2^i) multiplied in increasing i from the first of
    // them, as host_powi and the interpreter do.
    Vec p = load(0, op.a);
    std::optional<Vec> acc;
    // The magnitude |n| is computed in unsigned arithmetic. As an example, with n = 5 (binary
    // 101): in the first round acc = x and p becomes x^2. In the second round the bit is clear and
    // p becomes x^4. In the third round acc = x·x^4 and no squaring follows because m is then 0.
    std::uint32_t m = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
    while (m != 0) {
        if (m & 1u) {
            if (!acc) {
                acc = p;
            } else {
                const Vec t = take_temp();
                as_.arith_rr(Arith::Mul, t, *acc, p);
                acc = t;
            }
        }
        m >>= 1;
        if (m != 0) {
            const Vec q = take_temp();
            as_.arith_rr(Arith::Mul, q, p, p);
            p = q;
        }
        // After each round only the current power and accumulator stay pinned, so registers
        // holding superseded powers can be handed out again by later take_temp calls.
        regs_.clear_pins();
        regs_.pin(p);
        if (acc) regs_.pin(*acc);
    }
    // m starts nonzero here, so some bit always sets acc.
    if (!acc) fatal("a nonzero exponent");
    const Vec rd = take_result();
    // A negative exponent takes the reciprocal of x^|n|.
    if (n < 0) {
        const Vec one = take_temp();
        as_.load_const(one, kOne);
        as_.arith_rr(Arith::Div, rd, one, *acc);
    } else if (n == 1) {
        // x^1 multiplies nothing: 1.0 x x quiets a signalling NaN, as the
        // scalar semantics do, and is x itself otherwise.
        const Vec one = take_temp();
        as_.load_const(one, kOne);
        as_.arith_rr(Arith::Mul, rd, one, *acc);
    } else if (rd != *acc) {
        as_.copy(rd, *acc);
    }
    bind_result(rd);
}

void OpEmitter::emit_unary(const IrOp& op) {
    const auto kind = static_cast<UnaryKind>(op.code);
    switch (kind) {
        case UnaryKind::Sqrt: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            const Vec z = take_temp();
            as_.zero(z);
            const Vec s = take_temp();
            as_.sqrt(s, ra);
            // Lanes at or below zero (-0.0 included) give +0.0; NaN compares false and stays NaN.
            as_.cmp_mask(ra, z, Predicate::Le);
            as_.blend(z, s, rd);
            bind_result(rd);
            return;
        }
        case UnaryKind::Abs: logic_const_op(Logic::And, kMagnitudeMask); return;
        // For example, a = -3 gives t = -1, and the second test fails, so the result is -1. a = 2
        // gives t = 2, and the second test replaces it with 1.
        case UnaryKind::Sign: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            const Vec z = take_temp();
            as_.zero(z);
            const Vec one = take_temp();
            as_.load_const(one, kOne);
            const Vec minus_one = take_temp();
            as_.load_const(minus_one, kMinusOne);
            const Vec t = take_temp();
            // Zeros and NaN fail both comparisons and come back unchanged.
            as_.cmp_mask(ra, z, Predicate::Lt);
            as_.blend(minus_one, ra, t);
            as_.cmp_mask(z, ra, Predicate::Lt);
            as_.blend(one, t, rd);
            bind_result(rd);
            return;
        }
        case UnaryKind::Floor:
        case UnaryKind::Ceil:
        case UnaryKind::Trunc: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            const Round mode = kind == UnaryKind::Floor  ? Round::Floor
                               : kind == UnaryKind::Ceil ? Round::Ceil
                                                         : Round::Trunc;
            // When round_rr returns false, Floor has its own host function, while Ceil and Trunc
            // go through the generic unary function keyed by the op code.
            if (as_.round_rr(mode, rd, ra)) {
                bind_result(rd);
            } else if (kind == UnaryKind::Floor) {
                result_host_call(HostFn::Floor, {HostArg::floating(ra)});
            } else {
                result_host_call(HostFn::Unary, {HostArg::immediate(op.code), HostArg::floating(ra)});
            }
            return;
        }
        case UnaryKind::Round: {
            // When a host function is needed under the assembler's flags, break falls through to
            // the generic host call below.
            if (host_function_for(op, as_.flags()) != HostFn::None) break;
            // trunc(x + 0.49999999999999994 with x's sign), as round_half_away.
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            const Vec t = take_temp();
            // Or-ing the sign of x with the bits of kBelowHalf gives ±0.49999999999999994. For
            // example, 2.5 + 0.49999999999999994 rounds to 3.0 and truncates to 3.
            // 0.49999999999999994 + 0.49999999999999994 is 1 - 2^-53 and truncates to 0, where
            // adding 0.5 would have given 1.
            as_.pd_op_const(Logic::And, t, ra, kSignMask);
            as_.pd_op_const(Logic::Or, t, t, std::bit_cast<std::uint64_t>(kBelowHalf));
            as_.arith_rr(Arith::Add, t, ra, t);
            as_.round_rr(Round::Trunc, rd, t);
            bind_result(rd);
            return;
        }
        default: break;
    }
    // Covers kinds with no inline sequence and a Round that needs the host. The generic Unary
    // function takes the op code before the value, and dedicated functions take only the value.
    const Vec ra = load(0, op.a);
    const HostFn fn = host_function_for(op, as_.flags());
    if (fn == HostFn::Unary) {
        result_host_call(fn, {HostArg::immediate(op.code), HostArg::floating(ra)});
    } else {
        result_host_call(fn, {HostArg::floating(ra)});
    }
}

void OpEmitter::emit_binary(const IrOp& op) {
    const Vec ra = load(0, op.a);
    const Vec rb = load(1, op.b);
    if (host_function_for(op, as_.flags()) != HostFn::None) {
        result_host_call(HostFn::Binary, {HostArg::immediate(op.code), HostArg::floating(ra), HostArg::floating(rb)});
        return;
    }
    // The inline path emits fmod with two scratch registers, and the recorded site gets its slow
    // path after the epilogue.
    const Vec rd = take_result();
    const Vec t = take_temp();
    const Vec u = take_temp();
    fmod_sites_.push_back(as_.fmod(rd, ra, rb, t, u));
    bind_result(rd);
}

void OpEmitter::emit(const IrOp& op) {
    switch (op.kind) {
        case IrKind::Const: {
            // Constants always take a register from the volatile class, whatever their live range.
            const Vec rd = take_temp();
            as_.load_const(rd, op.data);
            bind_result(rd);
            return;
        }
        case IrKind::Add: arith_op(Arith::Add, 0, op.a, 1, op.b); return;
        case IrKind::Sub: arith_op(Arith::Sub, 0, op.a, 1, op.b); return;
        case IrKind::Mul: arith_op(Arith::Mul, 0, op.a, 1, op.b); return;
        case IrKind::MulAdd: {
            // Two roundings: never a fused multiply-add.
            const Vec ra = load(0, op.a);
            const Vec t = take_temp();
            // Operands a, b and c are numbered 0, 1 and 2 in the live-end list.
            arith_into(Arith::Mul, t, ra, 1, op.b);
            const Vec rd = take_result();
            arith_into(Arith::Add, rd, t, 2, op.c);
            bind_result(rd);
            return;
        }
        case IrKind::Neg: logic_const_op(Logic::Xor, kSignMask); return;
        case IrKind::Powi: emit_powi(op); return;
        case IrKind::Unary: emit_unary(op); return;
        case IrKind::Binary: emit_binary(op); return;
        case IrKind::Cmp: {
            const Vec ra = load(0, op.a);
            const Vec rb = load(1, op.b);
            const Vec one = take_temp();
            as_.load_const(one, kOne);
            const Vec zero = take_temp();
            as_.zero(zero);
            const Vec rd = take_result();
            // Per lane, cmp_select picks 1.0 where the comparison holds and 0.0 where it does not.
            as_.cmp_select(static_cast<CmpKind>(op.code), ra, rb, one, zero, rd);
            bind_result(rd);
            return;
        }
        case IrKind::Select: {
            const Vec rc = load(0, op.a);
            const Vec rt = load(1, op.b);
            const Vec re = load(2, op.c);
            const Vec rd = take_result();
            as_.select_nonzero(rc, rt, re, rd);
            bind_result(rd);
            return;
        }
        case IrKind::Reduce:
            switch (static_cast<ReduceKind>(op.code)) {
                // Each reduction passes the identity for an empty list, 0.0 for a sum and 1.0 for
                // a product. Min and Max are staged by the derived emitter.
                case ReduceKind::Sum: bind_result(accumulate(Arith::Add, kZero, ir_.list(op), {})); return;
                case ReduceKind::Product: bind_result(accumulate(Arith::Mul, kOne, ir_.list(op), {})); return;
                default: emit_min_max(op); return;
            }
        case IrKind::Dot: bind_result(accumulate(Arith::Add, kZero, ir_.dot_a(op), ir_.dot_b(op))); return;
        case IrKind::Kernel: emit_kernel(op); return;
        case IrKind::CallEval:
        case IrKind::CallMain:
        case IrKind::CallProlog: emit_call(op); return;
    }
    // Reached only when the kind's value matches none of the cases above.
    fatal_unreachable("IrOp kind");
}

ChunkCode OpEmitter::run() {
    const std::size_t count = chunk_.size();
    // next_host[i]: position of the first op at or after i that needs a host function.
    std::vector<std::uint32_t> next_host(count + 1, kEndPosition);
    std::size_t kernels = 0, calls = 0;
    // The loop runs backward with i-- > 0, so it also handles an empty chunk. For example, with
    // four ops starting at position 10 where only the third op needs the host, next_host is {12,
    // 12, 12, End, End}.
    for (std::size_t i = count; i-- > 0;) {
        next_host[i] = host_function_for(chunk_[i], as_.flags()) != HostFn::None
                           ? first_ + static_cast<std::uint32_t>(i)
                           : next_host[i + 1];
        if (chunk_[i].kind == IrKind::Kernel) ++kernels;
        if (chunk_[i].is_call()) ++calls;
    }
    // Code holds the descriptors' addresses: they must never move.
    out_.kernels.reserve(kernels);
    out_.calls.reserve(calls);
    as_.emit_prologue();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t p = first_ + i;
        // The allocator learns the current position, which decides which values are still live,
        // and the next host-needing position.
        regs_.set_position(static_cast<std::uint32_t>(p), next_host[i]);
        op_ = &chunk_[i];
        // ends_ holds op p's operands' live ends, indexed by the k passed to load and arith_into.
        ends_ = live_.of(p);
        result_end_ = live_.result[p];
        emit(chunk_[i]);
        // Pins last only for one op, so the next op can reuse any register this one took.
        regs_.clear_pins();
    }
    // Moving past the last op means spill_all stores only values whose live range reaches beyond
    // the chunk.
    regs_.set_position(first_ + static_cast<std::uint32_t>(count), kEndPosition);
    regs_.spill_all();
    as_.emit_epilogue();
    for (const FmodSite& site : fmod_sites_) {
        // Every recorded fmod site gets a slow path that calls the Binary host function with the
        // Mod code.
        as_.fmod_slow_path(site, callback_address(HostFn::Binary), static_cast<std::uint64_t>(BinaryKind::Mod),
                           8 * layout_.slots_len);
    }
    out_.code = std::move(as_).finish_chunk();
    return std::move(out_);
}

}  // namespace kelto::jit
