// Two- and four-lane chunk emission over the register allocator.
//
// The skeleton is the one-lane emitter's: a backward pre-scan for the next op
// that needs the host, op-by-op allocation with pins cleared after each op,
// every dirty live register stored at the chunk's end. What differs:
// - every inline instruction is packed, over all lanes at once;
// - two-lane arithmetic takes both sources from registers (a packed memory
//   operand of a legacy encoding would have to be 16-aligned); four-lane
//   arithmetic reads an operand from the work array where one-lane code does;
// - an op with a host function stages its packed arguments, calls the host
//   once per lane on that lane's scalars and loads the packed results back;
// - four-lane code gives up every register at each of those calls: only the
//   low halves of xmm6-xmm15 survive a call, so nothing is kept across it.
#include "lane_emit.h"

#include <array>
#include <optional>

#include "assembler.h"
#include "base/fatal.h"
#include "emit.h"
#include "host.h"
#include "regalloc.h"

namespace kelto::jit {
namespace {

constexpr std::uint64_t kSignMask = 0x8000000000000000ull;
constexpr std::uint64_t kMagnitudeMask = 0x7FFFFFFFFFFFFFFFull;
constexpr std::uint64_t kOne = 0x3FF0000000000000ull;
constexpr std::uint64_t kMinusOne = 0xBFF0000000000000ull;
constexpr std::uint64_t kZero = 0;

class LaneEmitter {
public:
    LaneEmitter(Lanes lanes, const LoweredTape& ir, std::span<const IrOp> chunk, std::uint32_t first,
                const WorkLayout& layout, const LiveEnds& ends)
        : lanes_(lanes),
          width_(static_cast<std::uint64_t>(lanes)),
          ir_(ir),
          chunk_(chunk),
          first_(first),
          layout_(layout),
          live_(ends),
          host_fns_(count_host_calls(chunk)),
          as_(lanes == Lanes::Four ? Assembler::create_x4(host_fns_) : Assembler::create(host_fns_)),
          regs_(as_, lanes) {}

    ChunkCode run();

private:
    // Byte offset of lane 0 of value slot (or input) k.
    std::uint64_t disp(std::uint64_t k) const { return 8 * width_ * k; }
    // Byte offset of staging word w.
    std::uint64_t staged(std::uint64_t w) const { return 8 * (layout_.slots_len + w); }

    Vec load(std::size_t k, ValueRef r) { return regs_.load(r, ends_[k]); }
    Vec take_temp() { return regs_.take(kVolatile); }
    Vec take_result() { return regs_.take(regs_.class_for(result_end_)); }
    void bind_result(Vec rd) { regs_.bind_result(rd, op_->dst, result_end_); }

    // d = a op (operand k).
    void arith_into(Arith op, Vec d, Vec a, std::size_t k, ValueRef b);
    void arith_op(Arith op, std::size_t ka, ValueRef a, std::size_t kb, ValueRef b);
    // xmm0 / ymm0 = a pred b, all ones or all zeros per lane.
    void mask(Vec a, Vec b, Predicate pred);
    // Frees what a host call destroys: the volatile registers, or with four
    // lanes every register.
    void spill_for_call();
    // The op's result from `fn`, called once per lane.
    void result_host_call(HostFn fn, std::initializer_list<HostArg> args);
    Vec accumulate(Arith op, std::uint64_t identity, std::span<const ValueRef> a, std::span<const ValueRef> b);
    void accumulate_step(Arith op, Vec out, Vec in, std::span<const ValueRef> a, std::span<const ValueRef> b,
                         std::size_t i);

    void emit(const IrOp& op);
    void emit_powi(const IrOp& op);
    void emit_unary(const IrOp& op);
    void emit_min_max(const IrOp& op);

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
    Assembler as_;
    Registers regs_;
};

void LaneEmitter::arith_into(Arith op, Vec d, Vec a, std::size_t k, ValueRef b) {
    if (lanes_ == Lanes::Four && regs_.read_from_memory(b, ends_[k])) {
        as_.arith_mem(lanes_, op, d, a, Mem::work(disp(b.raw)));
    } else {
        as_.arith_rr(lanes_, op, d, a, load(k, b));
    }
}

void LaneEmitter::arith_op(Arith op, std::size_t ka, ValueRef a, std::size_t kb, ValueRef b) {
    const Vec ra = load(ka, a);
    const Vec rd = take_result();
    arith_into(op, rd, ra, kb, b);
    bind_result(rd);
}

void LaneEmitter::mask(Vec a, Vec b, Predicate pred) {
    if (lanes_ == Lanes::Four) {
        as_.cmp_mask(a, b, pred);
    } else if (as_.flags().avx) {
        as_.vcmppd(Xmm(0), Xmm(a), Xmm(b), pred);
    } else {
        as_.movapd(Xmm(0), Xmm(a));
        as_.cmppd(Xmm(0), Xmm(b), pred);
    }
}

void LaneEmitter::spill_for_call() {
    if (lanes_ == Lanes::Four) {
        regs_.spill_all();
    } else {
        regs_.spill_volatile();
    }
}

// Staging: the F packed float arguments at words 0, L, ..., then the L lane
// results at word L F, one per lane.
void LaneEmitter::result_host_call(HostFn fn, std::initializer_list<HostArg> args) {
    std::array<HostArg, 3> lane_args{};
    if (args.size() > lane_args.size()) fatal("a host function takes at most three arguments");
    std::uint64_t floats = 0;
    for (const HostArg& arg : args) {
        if (arg.kind != HostArg::Kind::Float) continue;
        as_.store_mem(lanes_, Mem::work(staged(width_ * floats)), Vec(static_cast<unsigned>(arg.value)));
        ++floats;
    }
    const std::uint64_t address = callback_address(fn);
    for (std::uint64_t l = 0; l < width_; ++l) {
        regs_.clear_pins();
        std::uint64_t j = 0;
        std::size_t i = 0;
        for (const HostArg& arg : args) {
            lane_args[i] = arg;
            if (arg.kind == HostArg::Kind::Float) {
                const Vec t = take_temp();
                as_.load_scalar(lanes_, t, Mem::work(staged(width_ * j + l)));
                lane_args[i] = HostArg::floating(t);
                ++j;
            }
            ++i;
        }
        spill_for_call();
        as_.emit_host_call(address, std::span<const HostArg>(lane_args.data(), args.size()));
        as_.store_scalar(lanes_, Mem::work(staged(width_ * floats + l)), Vec(0));
    }
    regs_.clear_pins();
    const Vec rd = take_result();
    as_.load_mem(lanes_, rd, Mem::work(staged(width_ * floats)));
    bind_result(rd);
}

void LaneEmitter::accumulate_step(Arith op, Vec out, Vec in, std::span<const ValueRef> a,
                                  std::span<const ValueRef> b, std::size_t i) {
    if (b.empty()) {
        arith_into(op, out, in, i, a[i]);
        return;
    }
    // Each product rounded before it is added: never a fused multiply-add.
    const Vec ra = load(i, a[i]);
    const Vec t = take_temp();
    arith_into(Arith::Mul, t, ra, a.size() + i, b[i]);
    as_.arith_rr(lanes_, op, out, in, t);
}

// Four partial results from the identity over the first 4 x (n / 4) terms,
// combined as (r0 op r1) op (r2 op r3), then the remaining terms in order: the
// association of reduce_values and of the interpreter's dot forms, per lane.
Vec LaneEmitter::accumulate(Arith op, std::uint64_t identity, std::span<const ValueRef> a,
                            std::span<const ValueRef> b) {
    const std::size_t n = a.size();
    auto identity_register = [&] {
        const Vec r = take_temp();
        as_.load_const(lanes_, r, identity);
        return r;
    };
    const std::size_t whole = 4 * (n / 4);
    Vec acc = Vec(0);
    if (n >= 4) {
        std::array<Vec, 4> r = {identity_register(), identity_register(), identity_register(), identity_register()};
        for (std::size_t i = 0; i < whole; ++i) {
            accumulate_step(op, r[i % 4], r[i % 4], a, b, i);
            regs_.clear_pins();
            for (Vec x : r) regs_.pin(x);
        }
        const Vec t = take_temp();
        as_.arith_rr(lanes_, op, t, r[0], r[1]);
        const Vec u = take_temp();
        as_.arith_rr(lanes_, op, u, r[2], r[3]);
        acc = take_temp();
        as_.arith_rr(lanes_, op, acc, t, u);
    } else {
        acc = identity_register();
    }
    for (std::size_t i = whole; i < n; ++i) {
        regs_.clear_pins();
        regs_.pin(acc);
        const Vec out = take_temp();
        accumulate_step(op, out, acc, a, b, i);
        acc = out;
    }
    return acc;
}

void LaneEmitter::emit_powi(const IrOp& op) {
    const std::int32_t n = op.exponent();
    if (n == -1) {
        const Vec ra = load(0, op.a);
        const Vec one = take_temp();
        as_.load_const(lanes_, one, kOne);
        const Vec rd = take_result();
        as_.arith_rr(lanes_, Arith::Div, rd, one, ra);
        bind_result(rd);
        return;
    }
    if (n == 0 || n > 64 || n < -64) {
        const Vec ra = load(0, op.a);
        result_host_call(HostFn::Powi, {HostArg::floating(ra),
                                        HostArg::immediate(static_cast<std::uint64_t>(static_cast<std::int64_t>(n)))});
        return;
    }
    if (n == 2) {
        arith_op(Arith::Mul, 0, op.a, 0, op.a);
        return;
    }
    // The set bits' powers x^(2^i) multiplied in increasing i from the first of
    // them, as host_powi and the interpreter do.
    Vec p = load(0, op.a);
    std::optional<Vec> acc;
    std::uint32_t m = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
    while (m != 0) {
        if (m & 1u) {
            if (!acc) {
                acc = p;
            } else {
                const Vec t = take_temp();
                as_.arith_rr(lanes_, Arith::Mul, t, *acc, p);
                acc = t;
            }
        }
        m >>= 1;
        if (m != 0) {
            const Vec q = take_temp();
            as_.arith_rr(lanes_, Arith::Mul, q, p, p);
            p = q;
        }
        regs_.clear_pins();
        regs_.pin(p);
        if (acc) regs_.pin(*acc);
    }
    if (!acc) fatal("a nonzero exponent");
    const Vec rd = take_result();
    if (n < 0) {
        const Vec one = take_temp();
        as_.load_const(lanes_, one, kOne);
        as_.arith_rr(lanes_, Arith::Div, rd, one, *acc);
    } else if (rd != *acc) {
        as_.copy(lanes_, rd, *acc);
    }
    bind_result(rd);
}

void LaneEmitter::emit_unary(const IrOp& op) {
    const auto kind = static_cast<UnaryKind>(op.code);
    switch (kind) {
        case UnaryKind::Sqrt: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            const Vec z = take_temp();
            as_.zero(lanes_, z);
            const Vec s = take_temp();
            as_.sqrt(lanes_, s, ra);
            // Lanes at or below zero (-0.0 included) give +0.0; NaN compares false and stays NaN.
            mask(ra, z, Predicate::Le);
            as_.blend(lanes_, z, s, rd);
            bind_result(rd);
            return;
        }
        case UnaryKind::Abs: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            as_.pd_op_const(lanes_, Logic::And, rd, ra, kMagnitudeMask);
            bind_result(rd);
            return;
        }
        case UnaryKind::Sign: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            const Vec z = take_temp();
            as_.zero(lanes_, z);
            const Vec one = take_temp();
            as_.load_const(lanes_, one, kOne);
            const Vec minus_one = take_temp();
            as_.load_const(lanes_, minus_one, kMinusOne);
            const Vec t = take_temp();
            // Zeros and NaN fail both comparisons and come back unchanged.
            mask(ra, z, Predicate::Lt);
            as_.blend(lanes_, minus_one, ra, t);
            mask(z, ra, Predicate::Lt);
            as_.blend(lanes_, one, t, rd);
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
            if (as_.round_rr(lanes_, mode, rd, ra)) {
                bind_result(rd);
            } else if (kind == UnaryKind::Floor) {
                result_host_call(HostFn::Floor, {HostArg::floating(ra)});
            } else {
                result_host_call(HostFn::Unary, {HostArg::immediate(op.code), HostArg::floating(ra)});
            }
            return;
        }
        default: break;
    }
    const Vec ra = load(0, op.a);
    const HostFn fn = host_function_for(op);
    if (fn == HostFn::Unary) {
        result_host_call(fn, {HostArg::immediate(op.code), HostArg::floating(ra)});
    } else {
        result_host_call(fn, {HostArg::floating(ra)});
    }
}

// Staging of a Min or Max over n operands: the packed operands at words
// 0, L, ..., L (n - 1); the current lane's n scalars at L n; the lane results
// at (L + 1) n + l. (L + 1) n + L words in all.
void LaneEmitter::emit_min_max(const IrOp& op) {
    const std::span<const ValueRef> refs = ir_.list(op);
    const std::uint64_t n = refs.size();
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const Vec r = load(i, refs[i]);
        as_.store_mem(lanes_, Mem::work(staged(width_ * i)), r);
        regs_.clear_pins();
    }
    const std::uint64_t list = width_ * n;
    const std::uint64_t results = (width_ + 1) * n;
    const HostArg args[] = {HostArg::immediate(op.code), HostArg::work_address(staged(list)), HostArg::immediate(n)};
    for (std::uint64_t l = 0; l < width_; ++l) {
        for (std::uint64_t k = 0; k < n; ++k) {
            const Vec t = take_temp();
            as_.load_scalar(lanes_, t, Mem::work(staged(width_ * k + l)));
            as_.store_scalar(lanes_, Mem::work(staged(list + k)), t);
            regs_.clear_pins();
        }
        spill_for_call();
        as_.emit_host_call(callback_address(HostFn::Reduce), args);
        as_.store_scalar(lanes_, Mem::work(staged(results + l)), Vec(0));
    }
    const Vec rd = take_result();
    as_.load_mem(lanes_, rd, Mem::work(staged(results)));
    bind_result(rd);
}

void LaneEmitter::emit(const IrOp& op) {
    switch (op.kind) {
        case IrKind::Const: {
            const Vec rd = take_temp();
            as_.load_const(lanes_, rd, op.data);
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
            arith_into(Arith::Mul, t, ra, 1, op.b);
            const Vec rd = take_result();
            arith_into(Arith::Add, rd, t, 2, op.c);
            bind_result(rd);
            return;
        }
        case IrKind::Neg: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            as_.pd_op_const(lanes_, Logic::Xor, rd, ra, kSignMask);
            bind_result(rd);
            return;
        }
        case IrKind::Powi: emit_powi(op); return;
        case IrKind::Unary: emit_unary(op); return;
        case IrKind::Binary: {
            const Vec ra = load(0, op.a);
            const Vec rb = load(1, op.b);
            result_host_call(HostFn::Binary,
                             {HostArg::immediate(op.code), HostArg::floating(ra), HostArg::floating(rb)});
            return;
        }
        case IrKind::Cmp: {
            const Vec ra = load(0, op.a);
            const Vec rb = load(1, op.b);
            const Vec one = take_temp();
            as_.load_const(lanes_, one, kOne);
            const Vec zero = take_temp();
            as_.zero(lanes_, zero);
            const Vec rd = take_result();
            as_.cmp_select(lanes_, static_cast<CmpKind>(op.code), ra, rb, one, zero, rd);
            bind_result(rd);
            return;
        }
        case IrKind::Select: {
            const Vec rc = load(0, op.a);
            const Vec rt = load(1, op.b);
            const Vec re = load(2, op.c);
            const Vec rd = take_result();
            as_.select_nonzero(lanes_, rc, rt, re, rd);
            bind_result(rd);
            return;
        }
        case IrKind::Reduce:
            switch (static_cast<ReduceKind>(op.code)) {
                case ReduceKind::Sum: bind_result(accumulate(Arith::Add, kZero, ir_.list(op), {})); return;
                case ReduceKind::Product: bind_result(accumulate(Arith::Mul, kOne, ir_.list(op), {})); return;
                default: emit_min_max(op); return;
            }
        case IrKind::Dot: bind_result(accumulate(Arith::Add, kZero, ir_.dot_a(op), ir_.dot_b(op))); return;
        case IrKind::Kernel:
        case IrKind::CallEval:
        case IrKind::CallMain:
        case IrKind::CallProlog: break;
    }
    fatal_unreachable("lane programs hold no calls and no kernels");
}

ChunkCode LaneEmitter::run() {
    const std::size_t count = chunk_.size();
    // next_host[i]: position of the first op at or after i that needs a host function.
    std::vector<std::uint32_t> next_host(count + 1, kEndPosition);
    for (std::size_t i = count; i-- > 0;) {
        next_host[i] = host_function_for(chunk_[i]) != HostFn::None ? first_ + static_cast<std::uint32_t>(i)
                                                                    : next_host[i + 1];
    }
    as_.emit_prologue();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t p = first_ + i;
        regs_.at(static_cast<std::uint32_t>(p), next_host[i]);
        op_ = &chunk_[i];
        ends_ = live_.of(p);
        result_end_ = live_.result[p];
        emit(chunk_[i]);
        regs_.clear_pins();
    }
    regs_.at(first_ + static_cast<std::uint32_t>(count), kEndPosition);
    regs_.spill_all();
    as_.emit_epilogue();
    ChunkCode out;
    out.code = std::move(as_).finish_chunk();
    return out;
}

ChunkCode emit_lanes(Lanes lanes, const LoweredTape& ir, std::size_t first, std::size_t count,
                     const WorkLayout& layout, const LiveEnds& ends) {
    const std::span<const IrOp> chunk = std::span<const IrOp>(ir.ops).subspan(first, count);
    return LaneEmitter(lanes, ir, chunk, static_cast<std::uint32_t>(first), layout, ends).run();
}

}  // namespace

ChunkCode emit_chunk_x2(const LoweredTape& ir, std::size_t first, std::size_t count, const WorkLayout& layout,
                        const LiveEnds& ends) {
    return emit_lanes(Lanes::Two, ir, first, count, layout, ends);
}

ChunkCode emit_chunk_x4(const LoweredTape& ir, std::size_t first, std::size_t count, const WorkLayout& layout,
                        const LiveEnds& ends) {
    return emit_lanes(Lanes::Four, ir, first, count, layout, ends);
}

}  // namespace kelto::jit
