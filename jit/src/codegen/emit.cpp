// One-lane chunk emission over the register allocator.
#include "codegen/emit.h"

#include <algorithm>
#include <bit>

#include "base/fatal.h"
#include "codegen/op_emitter.h"
#include "codegen/regalloc.h"
#include "host/host.h"
#include "x86/chunk_assembler.h"

namespace kelto::jit {
namespace {

class ChunkEmitter final : public OpEmitter {
public:
    ChunkEmitter(const LoweredTape& ir, std::span<const IrOp> chunk, std::uint32_t first, const WorkLayout& layout,
                 const LiveEnds& ends)
        : OpEmitter(Lanes::One, ir, chunk, first, layout, ends) {}

private:
    void result_host_call(HostFn fn, std::initializer_list<HostArg> args_list) override;
    Vec accumulate(Arith op, std::uint64_t identity, std::span<const ValueRef> a,
                   std::span<const ValueRef> b) override;
    void emit_min_max(const IrOp& op) override;
    void emit_kernel(const IrOp& op) override;
    void emit_call(const IrOp& op) override;
};

void ChunkEmitter::result_host_call(HostFn fn, std::initializer_list<HostArg> args_list) {
    regs_.spill_volatile();
    as_.emit_host_call(callback_address(fn), std::span<const HostArg>(args_list.begin(), args_list.size()));
    const Vec rd = take_result();
    as_.copy(rd, Vec(0));
    bind_result(rd);
}

// Four interleaved partial results over the first 4 x (n / 4) terms, combined
// as (r0 op r1) op (r2 op r3), then the remaining terms in order: the
// association of reduce_values and of both dot forms of the interpreter.
//
// The partial results start from their first term rather than from the
// identity. For products that is exact (1 x t is t) but for the quieting of a
// signalling NaN t, which the later multiplications do, and for a product of
// one term a last 1.0 x t. For sums the seeded and
// unseeded chains differ only where a zero comes out with the other sign, and
// the seeded chain never yields -0.0 (a sum is -0.0 only when both operands
// are), so adding +0.0 at the end gives the seeded result bit for bit.
Vec ChunkEmitter::accumulate(Arith op, std::uint64_t identity, std::span<const ValueRef> a,
                             std::span<const ValueRef> b) {
    const std::size_t n = a.size();
    if (n == 0) {
        const Vec r = regs_.take(kVolatile);
        as_.load_const(r, identity);
        return r;
    }
    // A partial result held in a value's own register is not written: it is
    // "borrowed" until the first step moves it into a register of its own.
    struct Partial {
        Vec reg = Vec(0);
        bool owned = false;
    };
    auto first_term = [&](std::size_t i) {
        if (b.empty()) return Partial{load(i, a[i]), false};
        const Vec ra = load(i, a[i]);
        const Vec t = regs_.take(kVolatile);
        arith_into(Arith::Mul, t, ra, a.size() + i, b[i]);
        return Partial{t, true};
    };
    auto step = [&](Partial& p, std::size_t i) {
        const Vec out = p.owned ? p.reg : regs_.take(kVolatile);
        accumulate_step(op, out, p.reg, a, b, i);
        p = Partial{out, true};
    };
    std::array<Partial, 4> r{};
    Partial acc;
    const std::size_t whole = 4 * (n / 4);
    std::size_t next = whole;
    if (n >= 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            r[j] = first_term(j);
            regs_.clear_pins();
            for (std::size_t k = 0; k <= j; ++k) regs_.pin(r[k].reg);
        }
        for (std::size_t i = 4; i < whole; ++i) {
            regs_.clear_pins();
            for (const Partial& x : r) regs_.pin(x.reg);
            step(r[i % 4], i);
        }
        regs_.clear_pins();
        for (const Partial& x : r) regs_.pin(x.reg);
        const Vec t = regs_.take(kVolatile);
        as_.arith_rr(op, t, r[0].reg, r[1].reg);
        const Vec u = regs_.take(kVolatile);
        as_.arith_rr(op, u, r[2].reg, r[3].reg);
        as_.arith_rr(op, t, t, u);
        acc = Partial{t, true};
    } else {
        acc = first_term(0);
        next = 1;
    }
    for (std::size_t i = next; i < n; ++i) {
        regs_.clear_pins();
        regs_.pin(acc.reg);
        step(acc, i);
    }
    regs_.clear_pins();
    regs_.pin(acc.reg);
    if (op == Arith::Add) {
        const Vec z = regs_.take(kVolatile);
        as_.zero(z);
        const Vec out = acc.owned ? acc.reg : regs_.take(kVolatile);
        as_.arith_rr(Arith::Add, out, acc.reg, z);
        acc = Partial{out, true};
    } else if (!acc.owned) {
        // A product of one term: 1.0 x t as the seeded chain has it, which
        // quiets a signalling NaN where a copy would not.
        const Vec out = regs_.take(kVolatile);
        as_.load_const(out, kOne);
        as_.arith_rr(Arith::Mul, out, out, acc.reg);
        acc = Partial{out, true};
    }
    return acc.reg;
}

void ChunkEmitter::emit_min_max(const IrOp& op) {
    const std::span<const ValueRef> refs = ir_.list(op);
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const Vec r = load(i, refs[i]);
        as_.store_mem(Mem::work(disp(layout_.slots_len + i)), r);
        regs_.clear_pins();
    }
    result_host_call(HostFn::Reduce, {HostArg::immediate(op.code), HostArg::work_address(disp(layout_.slots_len)),
                                      HostArg::immediate(refs.size())});
}

// A listed kernel operand of this many refs and more is staged by
// straight-line code beyond the first-level instruction cache (a load and a
// store, 17 bytes, per ref), which every run fetches again from the outer
// caches: a transposed 512 x 512 operand is 4.4 MB of it. Every four refs,
// about one line of that code, the code asks for the line kStagingAhead bytes
// on (measured best among 1 to 16 KiB on a 512 x 512 product). A hint: no
// value changes.
constexpr std::size_t kPrefetchedStaging = 2048;
constexpr std::uint32_t kStagingAhead = 8192;

void ChunkEmitter::emit_kernel(const IrOp& op) {
    const IrKernel& k = ir_.kernel(op);
    if (out_.kernels.size() == out_.kernels.capacity()) fatal("kernel descriptors counted before emission");
    KernelDescriptor d;
    switch (k.kind) {
        case KernelKind::Gemv:
            d.kind = 0;
            d.d1 = k.d1;
            d.d2 = 0;
            d.d3 = k.d2;
            break;
        case KernelKind::Gemm:
            d.kind = 1;
            d.d1 = k.d1;
            d.d2 = k.d2;
            d.d3 = k.d3;
            break;
        case KernelKind::Solve:
            d.kind = 2;
            d.d1 = k.d3;
            d.d2 = k.d2;
            d.d3 = k.d1;
            break;
    }
    std::uint64_t staged = 0;
    std::size_t k_first = 0;  // live_ends entry of the operand's first value
    std::array<std::pair<std::uint64_t*, std::uint64_t*>, 3> fields = {
        std::pair{&d.first_base, &d.first_offset}, std::pair{&d.second_base, &d.second_offset},
        std::pair{&d.addend_base, &d.addend_offset}};
    for (std::size_t i = 0; i < k.operands.size() && i < fields.size(); ++i) {
        const KernelOperand& o = k.operands[i];
        switch (o.form) {
            case KernelOperand::Form::InputRun:
                *fields[i].first = 1;
                *fields[i].second = disp(o.start);
                break;
            case KernelOperand::Form::WorkRun:
                // The kernel reads the work array: registers give back what it must see.
                for (std::uint32_t s = 0; s < o.count; ++s) regs_.spill_value(o.start + s);
                k_first += o.count;
                *fields[i].first = 0;
                *fields[i].second = disp(o.start);
                break;
            case KernelOperand::Form::PoolList:
                for (std::size_t j = 0; j < o.refs.size(); ++j) {
                    if (o.refs.size() >= kPrefetchedStaging && j % 4 == 0) as_.prefetch_code_ahead(kStagingAhead);
                    const Vec r = load(k_first + j, o.refs[j]);
                    as_.store_mem(Mem::work(disp(layout_.slots_len + staged + j)), r);
                    regs_.clear_pins();
                }
                *fields[i].first = 0;
                *fields[i].second = disp(layout_.slots_len + staged);
                staged += o.refs.size();
                k_first += o.refs.size();
                break;
        }
    }
    d.words = k.has_words ? k.words_address : 0;
    d.out_offset = disp(op.dst);
    d.scratch_offset = disp(layout_.aux_end);
    d.scratch_len = layout_.scratch_len;
    out_.kernels.push_back(d);
    regs_.spill_volatile();
    const HostArg args[] = {HostArg::work_address(0), HostArg::input_address(0),
                            HostArg::immediate(reinterpret_cast<std::uint64_t>(&out_.kernels.back()))};
    as_.emit_host_call(callback_address(HostFn::Kernel), args);
    for (std::uint64_t s = 0; s < k.output_count(); ++s) regs_.drop(static_cast<std::uint32_t>(op.dst + s));
}

// A call of a callee body. Fewer than kStagedArgs argument references are
// staged by the code itself into the gather area (the start of the staging
// area), straight from registers and slots; more are handed to the callee side
// as a list, which gathers them from the work array. Members of a group of
// batched calls only stage; the last one calls the host for the whole group.
void ChunkEmitter::emit_call(const IrOp& op) {
    constexpr std::size_t kStagedArgs = 64;
    const IrCall& c = ir_.call(op);
    const std::size_t n_args = c.args.size();
    if (c.instances == 0) fatal_divide_by_zero();
    const std::uint64_t per = n_args / c.instances;
    if (out_.calls.size() == out_.calls.capacity()) fatal("call descriptors counted before emission");

    CallDescriptor d;
    d.callee = c.body;
    d.mode = static_cast<std::uint64_t>(op.call_mode());
    d.instances = c.instances;
    d.arg_stride = c.arg_stride;
    d.refs_per_instance = per;
    d.outputs_per_instance = c.outputs_per_instance;
    d.gather_offset = c.gather_offset;
    d.dst = op.dst;
    d.state_slot = c.state_slot;
    d.values_len = layout_.slots_len;
    d.scratch_start = layout_.aux_end;
    d.scratch_len = layout_.scratch_len;
    d.cost = c.cost;
    for (ValueRef r : c.args) {
        if (r.is_input()) d.inputs_len = std::max<std::uint64_t>(d.inputs_len, std::uint64_t(r.index()) + 1);
    }
    if (n_args < kStagedArgs) {
        const std::size_t positions = c.arg_positions.size();
        for (std::size_t j = 0; j < n_args; ++j) {
            std::uint64_t q = j;
            if (c.has_positions) {
                if (positions == 0) fatal("attempt to calculate the remainder with a divisor of zero");
                q = std::uint64_t(c.arg_stride) * (j / positions) + c.arg_positions[j % positions];
            }
            const Vec r = load(j, c.args[j]);
            as_.store_mem(Mem::work(disp(layout_.slots_len + c.gather_offset + q)), r);
            regs_.clear_pins();
        }
    } else {
        // The callee side reads the work array: it must hold every argument.
        for (ValueRef r : c.args) {
            if (!r.is_input()) regs_.write_back(r);
        }
        std::vector<std::uint32_t> refs;
        refs.reserve(n_args);
        for (ValueRef r : c.args) refs.push_back(r.raw);
        out_.owned.push_back(std::move(refs));
        d.arg_refs = reinterpret_cast<std::uint64_t>(out_.owned.back().data());
        if (c.has_positions) {
            out_.owned.push_back(c.arg_positions);
            d.positions = reinterpret_cast<std::uint64_t>(out_.owned.back().data());
        }
    }
    out_.calls.push_back(d);

    std::size_t group = 1;
    switch (c.mark) {
        case GroupMark::Inside: return;
        case GroupMark::Alone: {
            regs_.spill_volatile();
            const HostArg args[] = {HostArg::context(),
                                    HostArg::immediate(reinterpret_cast<std::uint64_t>(&out_.calls.back())),
                                    HostArg::work_address(0), HostArg::input_address(0)};
            as_.emit_host_call(callback_address(HostFn::Call), args);
            break;
        }
        case GroupMark::Last: {
            group = c.group_size;
            if (group == 0 || group > out_.calls.size()) fatal_index(group, out_.calls.size());
            regs_.spill_volatile();
            const CallDescriptor* first = &out_.calls[out_.calls.size() - group];
            const HostArg args[] = {HostArg::context(), HostArg::immediate(reinterpret_cast<std::uint64_t>(first)),
                                    HostArg::immediate(group), HostArg::work_address(0), HostArg::input_address(0)};
            as_.emit_host_call(callback_address(HostFn::CallBatch), args);
            break;
        }
    }
    // The callee wrote its results to the work array: registers holding older
    // values of those slots are stale.
    for (std::size_t g = out_.calls.size() - group; g < out_.calls.size(); ++g) {
        const CallDescriptor& done = out_.calls[g];
        const std::uint64_t width = done.instances * done.outputs_per_instance;
        for (std::uint64_t s = 0; s < width; ++s) regs_.drop(static_cast<std::uint32_t>(done.dst + s));
    }
}

}  // namespace

ChunkCode emit_chunk(const LoweredTape& ir, std::size_t first, std::size_t count, const WorkLayout& layout,
                     const LiveEnds& ends) {
    const std::span<const IrOp> chunk = std::span<const IrOp>(ir.ops).subspan(first, count);
    return ChunkEmitter(ir, chunk, static_cast<std::uint32_t>(first), layout, ends).run();
}

}  // namespace kelto::jit
