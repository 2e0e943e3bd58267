// One-lane chunk emission over the register allocator.
#include "emit.h"

#include <algorithm>
#include <bit>

#include "base/fatal.h"
#include "host.h"
#include "regalloc.h"
#include "assembler.h"

namespace kelto::jit {
namespace {

// Turns one chunk of lowered IR ops into scalar, one-lane double code. ChunkEmitter::run walks the
// ops in order and gives the allocator each op's absolute position and the next position needing a
// host function. It then sends each op through emit, either to an inline sequence or to a host
// callback whose result comes back in Vec(0). Operands are loaded with the live-range ends that
// live_ends lists for the op, and results are bound dirty to the op's dst. Kernel and call ops
// append descriptors whose addresses are baked into the code, and the chunk ends by spilling every
// register.
constexpr std::uint64_t kSignMask = 0x8000000000000000ull;
constexpr std::uint64_t kMagnitudeMask = 0x7FFFFFFFFFFFFFFFull;
constexpr std::uint64_t kOne = 0x3FF0000000000000ull;
constexpr std::uint64_t kMinusOne = 0xBFF0000000000000ull;
constexpr std::uint64_t kZero = 0;

// Byte offset of a one-lane work-array index, 8 bytes per double, so index 5 is 40. Unlike
// Registers::disp, it ignores the lane count.
std::uint64_t disp(std::uint64_t value_index) { return 8 * value_index; }

// Per-op state (op_, ends_, result_end_) is set by run before each emit call, and every helper
// below reads it.
class ChunkEmitter {
public:
    // host_fns_ is declared before as_ and so is initialised first. That is what allows
    // Assembler::create to receive the frequently called callback addresses; regs_ then binds to
    // the finished assembler.
    ChunkEmitter(const LoweredTape& ir, std::span<const IrOp> chunk, std::uint32_t first, const WorkLayout& layout,
                 const LiveEnds& ends)
        : ir_(ir),
          chunk_(chunk),
          first_(first),
          layout_(layout),
          live_(ends),
          host_fns_(count_host_calls(chunk)),
          as_(Assembler::create(host_fns_)),
          regs_(as_) {}

    ChunkCode run();

private:
    // Operand k of the current op (in the order live_ends lists them).
    Vec load(std::size_t k, ValueRef r) { return regs_.load(r, ends_[k]); }
    // Volatile when the result dies before the next host op, preserved otherwise, so results that
    // outlive a host call need no store around it.
    Vec take_result() { return regs_.take(regs_.class_for(result_end_)); }
    void bind_result(Vec rd) { regs_.bind_result(rd, op_->dst, result_end_); }

    // d = a op (operand k), reading it from memory when this op ends its live range.
    void arith_into(Arith op, Vec d, Vec a, std::size_t k, ValueRef b);
    // The current op's result = operand ka op operand kb.
    void arith_op(Arith op, std::size_t ka, ValueRef a, std::size_t kb, ValueRef b);
    // xmm0 = a pred b (all ones or all zeros).
    void mask(Vec a, Vec b, Predicate pred);
    void result_host_call(HostFn fn, std::initializer_list<HostArg> args_list);
    // Returns an owned volatile register. With b empty it reduces a; otherwise it sums a[i] x
    // b[i]. The live_ends index of b[i] is a.size() + i.
    Vec accumulate(Arith op, std::uint64_t identity, std::span<const ValueRef> a, std::span<const ValueRef> b);
    void accumulate_step(Arith op, Vec out, Vec in, std::span<const ValueRef> a, std::span<const ValueRef> b,
                         std::size_t i);

    void emit(const IrOp& op);
    void emit_powi(const IrOp& op);
    void emit_unary(const IrOp& op);
    void emit_min_max(const IrOp& op);
    void emit_kernel(const IrOp& op);
    void emit_call(const IrOp& op);

    const LoweredTape& ir_;
    std::span<const IrOp> chunk_;
    std::uint32_t first_;
    const WorkLayout& layout_;
    const LiveEnds& live_;
    const IrOp* op_ = nullptr;
    // Live-range ends of the current op's operands, indexed by operand number k.
    std::span<const std::uint32_t> ends_;
    std::uint32_t result_end_ = 0;
    std::vector<std::uint64_t> host_fns_;
    Assembler as_;
    Registers regs_;
    // Output under construction; its kernels and calls vectors are reserved in run before any op
    // is emitted.
    ChunkCode out_;
};

// When b sits in no register and dies at this op, it is used straight from the work array, which
// saves a load and a register.
void ChunkEmitter::arith_into(Arith op, Vec d, Vec a, std::size_t k, ValueRef b) {
    if (regs_.read_from_memory(b, ends_[k])) {
        as_.arith_mem(Lanes::One, op, d, a, Mem::work(disp(b.raw)));
    } else {
        as_.arith_rr(Lanes::One, op, d, a, load(k, b));
    }
}

// ra is loaded, and so pinned, before take_result runs, so the result register is never chosen by
// evicting the first operand.
void ChunkEmitter::arith_op(Arith op, std::size_t ka, ValueRef a, std::size_t kb, ValueRef b) {
    const Vec ra = load(ka, a);
    const Vec rd = take_result();
    arith_into(op, rd, ra, kb, b);
    bind_result(rd);
}

// The AVX form writes xmm0 directly. SSE cmpsd overwrites its first operand, so a is first copied
// into xmm0 to keep a intact; xmm0 is the mask that blend reads.
void ChunkEmitter::mask(Vec a, Vec b, Predicate pred) {
    if (as_.flags().avx) {
        as_.vcmpsd(Xmm(0), Xmm(a), Xmm(b), pred);
        return;
    }
    as_.movapd(Xmm(0), Xmm(a));
    as_.cmpsd(Xmm(0), Xmm(b), pred);
}

// Volatile registers are spilled before the call, which clobbers them. The result register is
// taken only after the call, so the returned value in Vec(0) is copied into a register no longer
// in use.
void ChunkEmitter::result_host_call(HostFn fn, std::initializer_list<HostArg> args_list) {
    regs_.spill_volatile();
    as_.emit_host_call(callback_address(fn), std::span<const HostArg>(args_list.begin(), args_list.size()));
    const Vec rd = take_result();
    as_.copy(Lanes::One, rd, Vec(0));
    bind_result(rd);
}

// Index i is both the list index and the live_ends entry of a[i]. For a dot product, the product
// is rounded in a temporary before op combines it, so no fused operation is used.
void ChunkEmitter::accumulate_step(Arith op, Vec out, Vec in, std::span<const ValueRef> a,
                                   std::span<const ValueRef> b, std::size_t i) {
    if (b.empty()) {
        arith_into(op, out, in, i, a[i]);
        return;
    }
    const Vec ra = load(i, a[i]);
    const Vec t = regs_.take(kVolatile);
    arith_into(Arith::Mul, t, ra, a.size() + i, b[i]);
    as_.arith_rr(Lanes::One, op, out, in, t);
}

// Four interleaved partial results over the first 4 x (n / 4) terms, combined
// as (r0 op r1) op (r2 op r3), then the remaining terms in order: the
// association of reduce_values and of both dot forms of the interpreter.
//
// The partial results start from their first term rather than from the
// identity. For products that is exact (1 x t is t). For sums the seeded and
// unseeded chains differ only where a zero comes out with the other sign, and
// the seeded chain never yields -0.0 (a sum is -0.0 only when both operands
// are), so adding +0.0 at the end gives the seeded result bit for bit.
Vec ChunkEmitter::accumulate(Arith op, std::uint64_t identity, std::span<const ValueRef> a,
                             std::span<const ValueRef> b) {
    const std::size_t n = a.size();
    // An empty list yields the identity, so an empty sum is +0.0 and an empty product is 1.0.
    if (n == 0) {
        const Vec r = regs_.take(kVolatile);
        as_.load_const(Lanes::One, r, identity);
        return r;
    }
    // A partial result held in a value's own register is not written: it is
    // "borrowed" until the first step moves it into a register of its own.
    struct Partial {
        Vec reg = Vec(0);
        bool owned = false;
    };
    // A plain reduction borrows the operand's own register. A dot term needs an owned temporary
    // for the product.
    auto first_term = [&](std::size_t i) {
        if (b.empty()) return Partial{load(i, a[i]), false};
        const Vec ra = load(i, a[i]);
        const Vec t = regs_.take(kVolatile);
        arith_into(Arith::Mul, t, ra, a.size() + i, b[i]);
        return Partial{t, true};
    };
    // A borrowed partial is never written in place: the step targets a new volatile register,
    // leaving the operand's register and value untouched.
    auto step = [&](Partial& p, std::size_t i) {
        const Vec out = p.owned ? p.reg : regs_.take(kVolatile);
        accumulate_step(op, out, p.reg, a, b, i);
        p = Partial{out, true};
    };
    std::array<Partial, 4> r{};
    Partial acc;
    // For n = 10, whole is 8. Terms 0-3 seed r0..r3, and terms 4-7 go to r[i % 4]. After the
    // combine, terms 8 and 9 follow in order.
    const std::size_t whole = 4 * (n / 4);
    std::size_t next = whole;
    if (n >= 4) {
        // The pins grow with j, so each new first_term cannot evict a partial seeded earlier.
        for (std::size_t j = 0; j < 4; ++j) {
            r[j] = first_term(j);
            regs_.clear_pins();
            for (std::size_t k = 0; k <= j; ++k) regs_.pin(r[k].reg);
        }
        for (std::size_t i = 4; i < whole; ++i) {
            // Pins are renewed every step because each take inside step pins its result. Only the
            // four partials must survive into the next step.
            regs_.clear_pins();
            for (const Partial& x : r) regs_.pin(x.reg);
            step(r[i % 4], i);
        }
        regs_.clear_pins();
        for (const Partial& x : r) regs_.pin(x.reg);
        // With all four partials pinned, t and u cannot overwrite any of them.
        const Vec t = regs_.take(kVolatile);
        as_.arith_rr(Lanes::One, op, t, r[0].reg, r[1].reg);
        const Vec u = regs_.take(kVolatile);
        as_.arith_rr(Lanes::One, op, u, r[2].reg, r[3].reg);
        as_.arith_rr(Lanes::One, op, t, t, u);
        acc = Partial{t, true};
    } else {
        // With fewer than 4 terms there is a single chain. For n = 3 it is (t0 op t1) op t2.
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
    // This also fixes a lone borrowed term. A one-term sum of -0.0 becomes -0.0 + 0.0 = +0.0,
    // matching 0.0 + -0.0 from the identity.
    if (op == Arith::Add) {
        const Vec z = regs_.take(kVolatile);
        as_.zero(Lanes::One, z);
        const Vec out = acc.owned ? acc.reg : regs_.take(kVolatile);
        as_.arith_rr(Lanes::One, Arith::Add, out, acc.reg, z);
        acc = Partial{out, true};
    } else if (!acc.owned) {
        const Vec out = regs_.take(kVolatile);
        as_.copy(Lanes::One, out, acc.reg);
        acc = Partial{out, true};
    }
    return acc.reg;
}

void ChunkEmitter::emit_powi(const IrOp& op) {
    const std::int32_t n = op.exponent();
    // Exponent -1 is a single division 1/x, with one rounding.
    if (n == -1) {
        const Vec ra = load(0, op.a);
        const Vec one = regs_.take(kVolatile);
        as_.load_const(Lanes::One, one, kOne);
        const Vec rd = take_result();
        as_.arith_rr(Lanes::One, Arith::Div, rd, one, ra);
        bind_result(rd);
        return;
    }
    // Zero and magnitudes above 64 go to the host Powi callback. The exponent is passed
    // sign-extended as a 64-bit immediate.
    if (n == 0 || n > 64 || n < -64) {
        const Vec ra = load(0, op.a);
        result_host_call(HostFn::Powi,
                         {HostArg::floating(ra), HostArg::immediate(static_cast<std::uint64_t>(static_cast<std::int64_t>(n)))});
        return;
    }
    if (n == 2) {
        // Both operands are operand 0, so x x x uses one load.
        arith_op(Arith::Mul, 0, op.a, 0, op.a);
        return;
    }
    // The set bits' powers x^(2^i) multiplied in increasing i from the first of
    // them, as host_powi and the interpreter do.
    Vec p = load(0, op.a);
    std::optional<Vec> acc;
    // m is the exponent's magnitude. For n = 5 (binary 101): acc = x, p becomes x^2 then x^4, and
    // then acc = x x x^4.
    std::uint32_t m = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
    while (m != 0) {
        if (m & 1u) {
            if (!acc) {
                acc = p;
            } else {
                const Vec t = regs_.take(kVolatile);
                as_.arith_rr(Lanes::One, Arith::Mul, t, *acc, p);
                acc = t;
            }
        }
        m >>= 1;
        if (m != 0) {
            const Vec q = regs_.take(kVolatile);
            as_.arith_rr(Lanes::One, Arith::Mul, q, p, p);
            p = q;
        }
        // Only the current power and the accumulator must survive the next take. Older powers lose
        // their pins here and may be reused.
        regs_.clear_pins();
        regs_.pin(p);
        if (acc) regs_.pin(*acc);
    }
    if (!acc) fatal("a nonzero exponent");
    const Vec rd = take_result();
    // A negative exponent divides 1.0 by the positive power, so x^-3 is 1/(x x x^2).
    if (n < 0) {
        const Vec one = regs_.take(kVolatile);
        as_.load_const(Lanes::One, one, kOne);
        as_.arith_rr(Lanes::One, Arith::Div, rd, one, *acc);
    } else if (rd != *acc) {
        as_.copy(Lanes::One, rd, *acc);
    }
    bind_result(rd);
}

void ChunkEmitter::emit_unary(const IrOp& op) {
    const auto kind = static_cast<UnaryKind>(op.code);
    switch (kind) {
        case UnaryKind::Sqrt: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            // z and s are volatile temporaries. The blend picks z where the mask is set and s
            // elsewhere.
            const Vec z = regs_.take(kVolatile);
            as_.zero(Lanes::One, z);
            const Vec s = regs_.take(kVolatile);
            as_.sqrt(Lanes::One, s, ra);
            // At or below zero (-0.0 included) gives +0.0; NaN compares false and stays NaN.
            mask(ra, z, Predicate::Le);
            as_.blend(Lanes::One, z, s, rd);
            bind_result(rd);
            return;
        }
        case UnaryKind::Abs: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            // Clearing the sign bit turns -0.0 into +0.0 and keeps a NaN a NaN.
            as_.pd_op_const(Lanes::One, Logic::And, rd, ra, kMagnitudeMask);
            bind_result(rd);
            return;
        }
        case UnaryKind::Sign: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            const Vec z = regs_.take(kVolatile);
            as_.zero(Lanes::One, z);
            const Vec one = regs_.take(kVolatile);
            as_.load_const(Lanes::One, one, kOne);
            const Vec minus_one = regs_.take(kVolatile);
            as_.load_const(Lanes::One, minus_one, kMinusOne);
            const Vec t = regs_.take(kVolatile);
            // Zeros and NaN fail both comparisons and come back unchanged.
            mask(ra, z, Predicate::Lt);
            as_.blend(Lanes::One, minus_one, ra, t);
            mask(z, ra, Predicate::Lt);
            as_.blend(Lanes::One, one, t, rd);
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
            // When round_rr emits no inline rounding and returns false, Floor uses its own
            // callback. Ceil and Trunc fall back on the generic unary callback keyed by the op
            // code.
            if (as_.round_rr(Lanes::One, mode, rd, ra)) {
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
    // All other unary kinds go to the callback host_function_for picks. Only the generic Unary
    // callback also receives the op code.
    const Vec ra = load(0, op.a);
    const HostFn fn = host_function_for(op);
    if (fn == HostFn::Unary) {
        result_host_call(fn, {HostArg::immediate(op.code), HostArg::floating(ra)});
    } else {
        result_host_call(fn, {HostArg::floating(ra)});
    }
}

void ChunkEmitter::emit_min_max(const IrOp& op) {
    // Every operand is stored contiguously from slots_len, so three operands land at slots_len, +1
    // and +2. Pins are cleared after each store so the next load can reuse registers. The host
    // reduce then reads that run.
    const std::span<const ValueRef> refs = ir_.list(op);
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const Vec r = load(i, refs[i]);
        as_.store_mem(Lanes::One, Mem::work(disp(layout_.slots_len + i)), r);
        regs_.clear_pins();
    }
    result_host_call(HostFn::Reduce, {HostArg::immediate(op.code), HostArg::work_address(disp(layout_.slots_len)),
                                      HostArg::immediate(refs.size())});
}

void ChunkEmitter::emit_kernel(const IrOp& op) {
    const IrKernel& k = ir_.kernel(op);
    // Pushing within the reserved capacity never reallocates, so the descriptor address passed to
    // the callback stays valid.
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
        // For Solve the IR's d1 and d3 land in the descriptor in swapped positions.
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
            // Base 1 selects the inputs array, and the offset is the run's first input index times
            // 8.
            case KernelOperand::Form::InputRun:
                *fields[i].first = 1;
                *fields[i].second = disp(o.start);
                break;
            case KernelOperand::Form::WorkRun:
                // The kernel reads the work array: registers give back what it must see.
                for (std::uint32_t s = 0; s < o.count; ++s) regs_.spill_value(o.start + s);
                // A work run's values still have live_ends entries even though none is loaded, so
                // k_first skips past them.
                k_first += o.count;
                *fields[i].first = 0;
                *fields[i].second = disp(o.start);
                break;
            case KernelOperand::Form::PoolList:
                // Each list is staged after the lists before it. A first list of 3 uses
                // slots_len..slots_len+2, and a second starts at slots_len+3.
                for (std::size_t j = 0; j < o.refs.size(); ++j) {
                    const Vec r = load(k_first + j, o.refs[j]);
                    as_.store_mem(Lanes::One, Mem::work(disp(layout_.slots_len + staged + j)), r);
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
    // Scratch begins where the staging area ends.
    d.scratch_offset = disp(layout_.aux_end);
    d.scratch_len = layout_.scratch_len;
    out_.kernels.push_back(d);
    // Volatile registers are spilled after the descriptor is recorded and before the call that
    // clobbers them.
    regs_.spill_volatile();
    const HostArg args[] = {HostArg::work_address(0), HostArg::input_address(0),
                            HostArg::immediate(reinterpret_cast<std::uint64_t>(&out_.kernels.back()))};
    as_.emit_host_call(callback_address(HostFn::Kernel), args);
    // The kernel wrote output_count values from dst into the work array. Registers still holding
    // those ids are dropped without a store so they cannot overwrite the new results.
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
    if (c.instances == 0) fatal("attempt to divide by zero");
    // Arguments per instance, so 12 arguments over 3 instances is 4.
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
    // inputs_len is one past the highest input index referenced, so inputs 0 and 7 give 8.
    for (ValueRef r : c.args) {
        if (r.is_input()) d.inputs_len = std::max<std::uint64_t>(d.inputs_len, std::uint64_t(r.index()) + 1);
    }
    if (n_args < kStagedArgs) {
        const std::size_t positions = c.arg_positions.size();
        for (std::size_t j = 0; j < n_args; ++j) {
            std::uint64_t q = j;
            if (c.has_positions) {
                if (positions == 0) fatal("attempt to calculate the remainder with a divisor of zero");
                // With stride 10 and positions {2, 5}, argument j = 3 goes to 10 x 1 + 5 = 15.
                // Without positions, q = j.
                q = std::uint64_t(c.arg_stride) * (j / positions) + c.arg_positions[j % positions];
            }
            const Vec r = load(j, c.args[j]);
            as_.store_mem(Lanes::One, Mem::work(disp(layout_.slots_len + c.gather_offset + q)), r);
            regs_.clear_pins();
        }
    } else {
        // The callee side reads the work array: it must hold every argument.
        for (ValueRef r : c.args) {
            // write_back stores without evicting, so values still in registers remain usable after
            // the call.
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
        // A group member before the last records only its descriptor. It issues no spill, call or
        // drop, because the Last member's call covers it.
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
            // The group counts this descriptor and the ones pushed just before it, so it must lie
            // in [1, calls.size()].
            if (group == 0 || group > out_.calls.size()) fatal_index(group, out_.calls.size());
            regs_.spill_volatile();
            // A group's descriptors are contiguous at the end of calls; group 3 out of 5 calls
            // starts at index 2.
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

void ChunkEmitter::emit(const IrOp& op) {
    switch (op.kind) {
        case IrKind::Const: {
            // A constant takes a volatile register whatever its live range, unlike results chosen
            // through take_result.
            const Vec rd = regs_.take(kVolatile);
            as_.load_const(Lanes::One, rd, op.data);
            bind_result(rd);
            return;
        }
        case IrKind::Add: arith_op(Arith::Add, 0, op.a, 1, op.b); return;
        case IrKind::Sub: arith_op(Arith::Sub, 0, op.a, 1, op.b); return;
        case IrKind::Mul: arith_op(Arith::Mul, 0, op.a, 1, op.b); return;
        case IrKind::MulAdd: {
            // Two roundings: never a fused multiply-add.
            const Vec ra = load(0, op.a);
            const Vec t = regs_.take(kVolatile);
            arith_into(Arith::Mul, t, ra, 1, op.b);
            const Vec rd = take_result();
            arith_into(Arith::Add, rd, t, 2, op.c);
            bind_result(rd);
            return;
        }
        case IrKind::Neg: {
            const Vec ra = load(0, op.a);
            const Vec rd = take_result();
            // XOR with the sign bit flips every value, zeros and NaN included, so 0.0 becomes
            // -0.0.
            as_.pd_op_const(Lanes::One, Logic::Xor, rd, ra, kSignMask);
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
            const Vec one = regs_.take(kVolatile);
            as_.load_const(Lanes::One, one, kOne);
            const Vec zero = regs_.take(kVolatile);
            as_.zero(Lanes::One, zero);
            // cmp_select writes 1.0 when the comparison holds and 0.0 otherwise.
            const Vec rd = take_result();
            as_.cmp_select(Lanes::One, static_cast<CmpKind>(op.code), ra, rb, one, zero, rd);
            bind_result(rd);
            return;
        }
        case IrKind::Select: {
            const Vec rc = load(0, op.a);
            const Vec rt = load(1, op.b);
            const Vec re = load(2, op.c);
            const Vec rd = take_result();
            // A nonzero condition selects rt, otherwise re.
            as_.select_nonzero(Lanes::One, rc, rt, re, rd);
            bind_result(rd);
            return;
        }
        case IrKind::Reduce:
            switch (static_cast<ReduceKind>(op.code)) {
                case ReduceKind::Sum: bind_result(accumulate(Arith::Add, kZero, ir_.list(op), {})); return;
                case ReduceKind::Product:
                    bind_result(accumulate(Arith::Mul, kOne, ir_.list(op), {}));
                    return;
                // Reduce kinds other than Sum and Product are computed by the host.
                default: emit_min_max(op); return;
            }
        case IrKind::Dot: bind_result(accumulate(Arith::Add, kZero, ir_.dot_a(op), ir_.dot_b(op))); return;
        case IrKind::Kernel: emit_kernel(op); return;
        case IrKind::CallEval:
        case IrKind::CallMain:
        case IrKind::CallProlog: emit_call(op); return;
    }
    // Reached only for an op kind outside the enumerators handled above.
    fatal_unreachable("IrOp kind");
}

ChunkCode ChunkEmitter::run() {
    const std::size_t count = chunk_.size();
    // next_host[i]: position of the first op at or after i that needs a host function.
    std::vector<std::uint32_t> next_host(count + 1, kEndPosition);
    std::size_t kernels = 0, calls = 0;
    // The backward scan carries the next host position down. With first_ = 100 and only op 3
    // needing the host, ops 0-3 get 103 and op 4 gets kEndPosition.
    for (std::size_t i = count; i-- > 0;) {
        next_host[i] = host_function_for(chunk_[i]) != HostFn::None ? first_ + static_cast<std::uint32_t>(i) : next_host[i + 1];
        if (chunk_[i].kind == IrKind::Kernel) ++kernels;
        if (chunk_[i].is_call()) ++calls;
    }
    // Reserving the counted capacity means pushes during emission never move the descriptors whose
    // addresses are embedded in the code.
    out_.kernels.reserve(kernels);
    out_.calls.reserve(calls);
    as_.emit_prologue();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t p = first_ + i;
        // Positions are absolute tape positions (first_ + i), matching the indexes live_ends uses.
        regs_.at(static_cast<std::uint32_t>(p), next_host[i]);
        op_ = &chunk_[i];
        ends_ = live_.of(p);
        result_end_ = live_.result[p];
        emit(chunk_[i]);
        // Pins never outlive the op that set them.
        regs_.clear_pins();
    }
    // The position just past the last op is given before spill_all, so every dirty value still
    // live afterwards is stored for the code that follows.
    regs_.at(first_ + static_cast<std::uint32_t>(count), kEndPosition);
    regs_.spill_all();
    as_.emit_epilogue();
    out_.code = std::move(as_).finish_chunk();
    return std::move(out_);
}

}  // namespace

// Keeps the callbacks called at least twice, ordered by descending count, with ties in order of
// first appearance. Calls Exp, Sin, Exp, Sin, Sin, Ln give Sin then Exp; Ln is dropped.
std::vector<std::uint64_t> count_host_calls(std::span<const IrOp> chunk) {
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
    for (const Use& u : uses) out.push_back(callback_address(u.fn));
    return out;
}

ChunkCode emit_chunk(const LoweredTape& ir, std::size_t first, std::size_t count, const WorkLayout& layout,
                     const LiveEnds& ends) {
    // The chunk is a view into ir.ops, and first is narrowed to 32 bits to serve as the base
    // position.
    const std::span<const IrOp> chunk = std::span<const IrOp>(ir.ops).subspan(first, count);
    return ChunkEmitter(ir, chunk, static_cast<std::uint32_t>(first), layout, ends).run();
}

}  // namespace kelto::jit
