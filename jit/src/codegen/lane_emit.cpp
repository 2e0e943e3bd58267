// Two- and four-lane chunk emission over the register allocator.
//
// The walk over the chunk and the inline ops are OpEmitter's, emitted packed
// over all lanes at once. What differs from one-lane code:
// - two-lane arithmetic takes both sources from registers (a packed memory
//   operand of a legacy encoding would have to be 16-aligned); four-lane
//   arithmetic reads an operand from the work array where one-lane code does;
// - an op with a host function stages its packed arguments, calls the host
//   once per lane on that lane's scalars and loads the packed results back;
// - four-lane code gives up every register at each of those calls: only the
//   low halves of xmm6-xmm15 survive a call, so nothing is kept across it.
#include "codegen/lane_emit.h"

#include <array>

#include "base/fatal.h"
#include "codegen/op_emitter.h"
#include "codegen/regalloc.h"
#include "host/host.h"
#include "x86/chunk_assembler.h"

namespace kelto::jit {
namespace {

class LaneEmitter final : public OpEmitter {
public:
    LaneEmitter(Lanes lanes, const LoweredTape& ir, std::span<const IrOp> chunk, std::uint32_t first,
                const WorkLayout& layout, const LiveEnds& ends)
        : OpEmitter(lanes, ir, chunk, first, layout, ends) {}

private:
    // Byte offset of staging word w.
    std::uint64_t staged(std::uint64_t w) const { return 8 * (layout_.slots_len + w); }

    // Frees what a host call destroys: the volatile registers, or with four
    // lanes every register.
    void spill_for_call();
    // The op's result from `fn`, called once per lane.
    void result_host_call(HostFn fn, std::initializer_list<HostArg> args) override;
    Vec accumulate(Arith op, std::uint64_t identity, std::span<const ValueRef> a,
                   std::span<const ValueRef> b) override;
    void emit_min_max(const IrOp& op) override;
    void emit_kernel(const IrOp& op) override;
    void emit_call(const IrOp& op) override;
};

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
        as_.store_mem(Mem::work(staged(width_ * floats)), Vec(static_cast<unsigned>(arg.value)));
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
                as_.load_scalar(t, Mem::work(staged(width_ * j + l)));
                lane_args[i] = HostArg::floating(t);
                ++j;
            }
            ++i;
        }
        spill_for_call();
        as_.emit_host_call(address, std::span<const HostArg>(lane_args.data(), args.size()));
        as_.store_scalar(Mem::work(staged(width_ * floats + l)), Vec(0));
    }
    regs_.clear_pins();
    const Vec rd = take_result();
    as_.load_mem(rd, Mem::work(staged(width_ * floats)));
    bind_result(rd);
}

// Four partial results from the identity over the first 4 x (n / 4) terms,
// combined as (r0 op r1) op (r2 op r3), then the remaining terms in order: the
// association of reduce_values and of the interpreter's dot forms, per lane.
Vec LaneEmitter::accumulate(Arith op, std::uint64_t identity, std::span<const ValueRef> a,
                            std::span<const ValueRef> b) {
    const std::size_t n = a.size();
    auto identity_register = [&] {
        const Vec r = take_temp();
        as_.load_const(r, identity);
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
        as_.arith_rr(op, t, r[0], r[1]);
        const Vec u = take_temp();
        as_.arith_rr(op, u, r[2], r[3]);
        acc = take_temp();
        as_.arith_rr(op, acc, t, u);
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

// Staging of a Min or Max over n operands: the packed operands at words
// 0, L, ..., L (n - 1); the current lane's n scalars at L n; the lane results
// at (L + 1) n + l. (L + 1) n + L words in all.
void LaneEmitter::emit_min_max(const IrOp& op) {
    const std::span<const ValueRef> refs = ir_.list(op);
    const std::uint64_t n = refs.size();
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const Vec r = load(i, refs[i]);
        as_.store_mem(Mem::work(staged(width_ * i)), r);
        regs_.clear_pins();
    }
    const std::uint64_t list = width_ * n;
    const std::uint64_t results = (width_ + 1) * n;
    const HostArg args[] = {HostArg::immediate(op.code), HostArg::work_address(staged(list)), HostArg::immediate(n)};
    for (std::uint64_t l = 0; l < width_; ++l) {
        for (std::uint64_t k = 0; k < n; ++k) {
            const Vec t = take_temp();
            as_.load_scalar(t, Mem::work(staged(width_ * k + l)));
            as_.store_scalar(Mem::work(staged(list + k)), t);
            regs_.clear_pins();
        }
        spill_for_call();
        as_.emit_host_call(callback_address(HostFn::Reduce), args);
        as_.store_scalar(Mem::work(staged(results + l)), Vec(0));
    }
    const Vec rd = take_result();
    as_.load_mem(rd, Mem::work(staged(results)));
    bind_result(rd);
}

void LaneEmitter::emit_kernel(const IrOp&) { fatal_unreachable("lane programs hold no calls and no kernels"); }

void LaneEmitter::emit_call(const IrOp&) { fatal_unreachable("lane programs hold no calls and no kernels"); }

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
