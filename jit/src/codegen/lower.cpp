// Lowering of a tape to backend operations, each owning its operands, and the
// host callback each operation needs.
#include "codegen/ir.h"

#include "tape/call.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "semantics/epilogue.h"

#include "base/fatal.h"
#include "x86/cpu_flags.h"

namespace kelto::jit {
namespace {

// Bit k set means that unary code k needs no host call. The default branch of host_function_for
// tests the mask only for codes below 32, so the shift stays in range.
constexpr std::uint32_t kUnaryInlineMask = 0x170204;  // sqrt, floor, abs, sign, ceil, trunc

std::vector<ValueRef> ref_list(std::span<const std::uint32_t> words) {
    std::vector<ValueRef> out;
    out.reserve(words.size());
    // Each pool word becomes the raw encoding of a ValueRef, unchanged.
    for (std::uint32_t w : words) out.push_back(ValueRef{w});
    return out;
}

// Operands that a kind does not use stay default refs. The code stays 0 for kinds that carry no
// subkind.
IrOp scalar(IrKind kind, std::uint32_t dst, ValueRef a, ValueRef b = {}, ValueRef c = {}, std::uint8_t code = 0) {
    IrOp op;
    op.kind = kind;
    op.dst = dst;
    op.a = a;
    op.b = b;
    op.c = c;
    op.code = code;
    return op;
}

// A block of a matrix op: its mode, first index and value count.
struct BlockRecord {
    BlockMode mode = BlockMode::WorkRun;
    std::uint32_t start = 0;
    std::uint64_t count = 0;
};

// The addend word of a product (an AddendMode), the addend block's start and
// the start of the epilogue words.
struct AddendRecord {
    AddendMode mode = AddendMode::NoEpilogue;
    std::uint32_t start = 0;
    std::uint32_t words = 0;
};


// The operand form follows the mode that block_source reports, and any mode other than InputRun or
// PoolList becomes a WorkRun. start comes from the record, count is set only for a WorkRun, and a
// PoolList copies its refs.
KernelOperand kernel_operand(const Tape& tape, const BlockRecord& b) {
    BlockSource src = tape.block_source(b.mode, b.start, b.count);
    KernelOperand o;
    o.start = b.start;
    switch (src.mode) {
        case BlockMode::InputRun: o.form = KernelOperand::Form::InputRun; break;
        case BlockMode::PoolList:
            o.form = KernelOperand::Form::PoolList;
            o.refs = ref_list(src.refs);
            break;
        default:
            o.form = KernelOperand::Form::WorkRun;
            o.count = static_cast<std::uint32_t>(b.count);
            break;
    }
    return o;
}

// Appends an op of `kind` writing `dst` whose record (a kernel or a call) is
// appended to `records`; the op's extra word is that record's index.
template <class Record>
void append_with_record(LoweredTape& out, std::vector<Record>& records, Record record, IrKind kind,
                        std::uint32_t dst) {
    IrOp op;
    op.kind = kind;
    op.dst = dst;
    // extra is read before push_back, so it is the index the new record receives.
    op.extra = static_cast<std::uint32_t>(records.size());
    records.push_back(std::move(record));
    out.ops.push_back(op);
}

void lower_kernel(const Tape& tape, std::uint32_t dst, KernelKind kind, std::uint32_t d1, std::uint32_t d2,
                  std::uint32_t d3, const BlockRecord& first, const BlockRecord& second, const AddendRecord& addend,
                  LoweredTape& out) {
    IrKernel kernel;
    IrKernel* k = &kernel;
    k->kind = kind;
    k->d1 = d1;
    k->d2 = d2;
    k->d3 = d3;
    // There is one addend value and one epilogue word per output element, so the output count
    // sizes both the addend block and the word slice.
    const std::uint64_t c = k->output_count();
    k->operands.push_back(kernel_operand(tape, first));
    k->operands.push_back(kernel_operand(tape, second));
    // addend_block yields a mode only for addend modes that carry a separate block. Epilogue
    // words, by contrast, are copied for every mode other than NoEpilogue.
    if (const std::optional<BlockMode> m = addend_block(addend.mode)) {
        k->operands.push_back(kernel_operand(tape, {*m, addend.start, c}));
    }
    if (addend.mode != AddendMode::NoEpilogue) {
        std::span<const std::uint32_t> w = tape.pool_slice(addend.words, c);
        k->words.assign(w.begin(), w.end());
        k->has_words = true;
    }
    append_with_record(out, out.kernels, std::move(kernel), IrKind::Kernel, dst);
}

// The reference to value `pos` of a block (mode, start) whose values number `count`.
class BlockReader {
public:
    BlockReader(const Tape& tape, BlockMode mode, std::uint32_t start, std::uint64_t count)
        : src_(tape.block_source(mode, start, count)) {}
    ValueRef at(std::uint64_t pos) const {
        switch (src_.mode) {
            case BlockMode::InputRun: return ValueRef::input(static_cast<std::uint32_t>(src_.start + pos));
            // A pool list is indexed with a bounds check. Runs are indexed by offset from their
            // start: inputs for an input run, work slots otherwise.
            case BlockMode::PoolList: return ValueRef{src_.refs[check_index(pos, src_.refs.size())]};
            default: return ValueRef::slot(static_cast<std::uint32_t>(src_.start + pos));
        }
    }

private:
    BlockSource src_;
};

// A product with fewer than eight rows becomes one Dot per output element, then
// the epilogue as Sub/Add/Neg ops; every Dot comes first, so an addend taken
// from another element of the product reads that element's plain product.
void lower_small_product(const Tape& tape, std::uint32_t dst, KernelKind kind, std::uint32_t rows,
                         std::uint32_t inner, std::uint32_t cols, const BlockRecord& first, const BlockRecord& second,
                         const AddendRecord& addend, LoweredTape& out) {
    if (kind == KernelKind::Solve) fatal_unreachable("a solve is no product");
    // A Gemv has a single output column, so q is 1. Output element e sits at row i = e / q and
    // column j = e % q.
    const std::uint64_t r = rows, k = inner, q = kind == KernelKind::Gemv ? 1 : cols;
    BlockReader a(tape, first.mode, first.start, r * k);
    BlockReader b(tape, second.mode, second.start, q * k);
    // Example: a Gemm with m = 2, k = 3 and n = 2 yields four Dots. For e = 3, i = 1 and j = 1, so
    // the Dot reads a values 3 to 5 and b values 3 to 5. The second block thus holds k values per
    // output column.
    for (std::uint64_t e = 0; e < r * q; ++e) {
        const std::uint64_t i = e / q, j = e % q;
        IrOp op;
        op.kind = IrKind::Dot;
        op.dst = static_cast<std::uint32_t>(dst + e);
        op.data = out.lists.size();
        // The list holds k a refs and then k b refs, which is how dot_a and dot_b split it at
        // extra / 2.
        op.extra = static_cast<std::uint32_t>(2 * k);
        for (std::uint64_t t = 0; t < k; ++t) out.lists.push_back(a.at(i * k + t));
        for (std::uint64_t t = 0; t < k; ++t) out.lists.push_back(b.at(j * k + t));
        out.ops.push_back(op);
    }
    if (addend.mode == AddendMode::NoEpilogue) return;
    // There is one epilogue word per output element.
    std::span<const std::uint32_t> words = tape.pool_slice(addend.words, r * q);
    std::optional<BlockReader> side;
    if (const std::optional<BlockMode> m = addend_block(addend.mode)) side.emplace(tape, *m, addend.start, r * q);
    for (std::uint64_t e = 0; e < r * q; ++e) {
        const std::uint32_t w = words[e];
        const ValueRef self = ValueRef::slot(static_cast<std::uint32_t>(dst + e));
        ValueRef t = self;
        // An addend that names an output element is read as that element's slot. This works
        // because every Dot has been emitted before any epilogue op.
        if (epilogue_names_output(w)) {
            t = ValueRef::slot(dst + epilogue_output(w));
        } else if (side) {
            t = side->at(e);
        }
        switch (epilogue_op(w)) {
            case EpilogueOp::Product: break;
            // These ops rewrite the element in place: addend minus product, addend plus product,
            // or the negated product. Product leaves the Dot's result unchanged.
            case EpilogueOp::AddendMinusProduct: out.ops.push_back(scalar(IrKind::Sub, self.raw, t, self)); break;
            case EpilogueOp::AddendPlusProduct: out.ops.push_back(scalar(IrKind::Add, self.raw, t, self)); break;
            case EpilogueOp::NegatedProduct: out.ops.push_back(scalar(IrKind::Neg, self.raw, self)); break;
        }
    }
}

// Whether a slot listed in a block lies in [dst, dst + width). The dense
// kernels read every operand before they write, and so does the interpreter,
// which gathers listed operands first; Dot ops written one after another
// would read an output already overwritten instead.
bool lists_output_slot(const Tape& tape, const BlockRecord& b, std::uint32_t dst, std::uint64_t width) {
    const BlockSource src = tape.block_source(b.mode, b.start, b.count);
    // Only a pool list can name arbitrary slots; runs are never checked. The test r.raw >= dst
    // guards the unsigned difference. For example, dst 20 and width 4 cover slots 20 to 23.
    if (src.mode != BlockMode::PoolList) return false;
    return std::any_of(src.refs.begin(), src.refs.end(), [&](std::uint32_t w) {
        const ValueRef r{w};
        return !r.is_input() && r.raw >= dst && r.raw - dst < width;
    });
}

bool product_as_dots(const Tape& tape, std::uint32_t rows, std::uint32_t dst, std::uint64_t width,
                     const BlockRecord& first, const BlockRecord& second, const AddendRecord& addend) {
    // A product with eight rows or more always stays a kernel. Fewer rows become Dots only when no
    // block lists an output slot.
    if (rows >= 8) return false;
    if (lists_output_slot(tape, first, dst, width) || lists_output_slot(tape, second, dst, width)) return false;
    const std::optional<BlockMode> m = addend_block(addend.mode);
    // An addend mode without a block cannot conflict.
    return !m || !lists_output_slot(tape, {*m, addend.start, width}, dst, width);
}

void lower_gemv(const Tape& tape, const TapeOp& t, std::uint32_t d, LoweredTape& out) {
    const GemvOp g = t.as_gemv();
    // A holds rows x cols values, x holds cols values, and the product has rows outputs.
    const BlockRecord first{g.a.mode, g.a.start, std::uint64_t(g.rows) * g.cols};
    const BlockRecord second{g.x.mode, g.x.start, g.cols};
    const AddendRecord addend{g.addend, g.addend_start, g.words_start};
    if (product_as_dots(tape, g.rows, d, g.rows, first, second, addend)) {
        lower_small_product(tape, d, KernelKind::Gemv, g.rows, g.cols, 1, first, second, addend, out);
    } else {
        lower_kernel(tape, d, KernelKind::Gemv, g.rows, g.cols, 0, first, second, addend, out);
    }
}

void lower_gemm(const Tape& tape, const TapeOp& t, std::uint32_t d, LoweredTape& out) {
    const GemmOp g = t.as_gemm();
    const BlockRecord first{g.a.mode, g.a.start, std::uint64_t(g.m) * g.k};
    const BlockRecord second{g.b.mode, g.b.start, std::uint64_t(g.n) * g.k};
    const AddendRecord addend{g.addend, g.addend_start, g.words_start};
    // A Gemm writes m x n outputs, and that count is the width checked for overlap.
    if (product_as_dots(tape, g.m, d, std::uint64_t(g.m) * g.n, first, second, addend)) {
        lower_small_product(tape, d, KernelKind::Gemm, g.m, g.k, g.n, first, second, addend, out);
    } else {
        lower_kernel(tape, d, KernelKind::Gemm, g.m, g.k, g.n, first, second, addend, out);
    }
}

void lower_solve(const Tape& tape, const TapeOp& t, std::uint32_t d, LoweredTape& out) {
    const SolveOp s = t.as_solve();
    const BlockRecord first{s.a.mode, s.a.start, std::uint64_t(s.n) * s.n * s.batch};
    const BlockRecord second{s.b.mode, s.b.start, std::uint64_t(s.n) * s.nrhs * s.batch};
    // A solve is always a kernel. The default AddendRecord has NoEpilogue, so it gets no epilogue
    // words and no addend operand.
    lower_kernel(tape, d, KernelKind::Solve, s.n, s.nrhs, s.batch, first, second, {}, out);
}

// Group marks of call ops from the tape's stages; the cursor persists over the ops.
class StageCursor {
public:
    explicit StageCursor(std::span<const Stage> stages) : stages_(stages) {}
    // j_ only moves forward, so calls must come in ascending tape index, and stages are walked in
    // order of their end. Example: for a stage with first 4 and end 7, ops 4 and 5 are Inside, op
    // 6 is Last with group_size 3, and ops outside the stage are Alone.
    void mark(std::size_t i, IrCall& call) {
        while (j_ < stages_.size() && stages_[j_].end <= i) ++j_;
        call.mark = GroupMark::Alone;
        if (j_ == stages_.size()) return;
        const Stage& s = stages_[j_];
        if (s.first <= i && i + 1 == s.end) {
            call.mark = GroupMark::Last;
            call.group_size = s.end - s.first;
        } else if (s.first <= i && i + 1 < s.end) {
            call.mark = GroupMark::Inside;
        }
    }

private:
    std::span<const Stage> stages_;
    std::size_t j_ = 0;
};

void lower_call(const Tape& tape, const TapeOp& t, std::uint32_t d, LoweredTape& out) {
    const CallOp c = t.as_call();
    IrCall record;
    IrCall* call = &record;
    // The args of all instances are copied, refs_per_instance for each instance.
    call->args = ref_list(tape.pool_slice(c.args_start, std::uint64_t(c.instances) * c.refs_per_instance));
    // When a map is present, it supplies one position per listed argument of an instance.
    if (c.map_start != kNone) {
        std::span<const std::uint32_t> pos = tape.pool_slice(c.map_start, c.refs_per_instance);
        call->arg_positions.assign(pos.begin(), pos.end());
        call->has_positions = true;
    }
    call->gather_offset = c.gather_offset;
    call->body = c.body;
    call->instances = c.instances;
    call->arg_stride = c.arg_stride;
    call->outputs_per_instance = c.outputs_per_instance;
    // Without a state slot, the record stores 0 and the op becomes CallEval; with one, it becomes
    // CallMain.
    call->state_slot = c.state_slot == kNone ? 0 : c.state_slot;
    // The cost is the per-instance body cost times the number of instances.
    call->cost = std::uint64_t(c.instances) *
                 call_cost(*at(tape.bodies, c.body), OpKind::Call, c.state_slot != kNone);
    append_with_record(out, out.calls, std::move(record), c.state_slot == kNone ? IrKind::CallEval : IrKind::CallMain,
                       d);
}

void lower_call_prolog(const Tape& tape, const TapeOp& t, std::uint32_t d, LoweredTape& out) {
    const CallPrologOp c = t.as_call_prolog();
    const FunctionBody& body = *at(tape.bodies, c.body);
    IrCall record;
    IrCall* call = &record;
    call->args = ref_list(tape.pool_slice(c.args_start, std::uint64_t(c.instances) * c.args_per_instance));
    call->gather_offset = c.gather_offset;
    call->body = c.body;
    call->instances = c.instances;
    // A prolog's stride is its argument count per instance. Each instance writes the body's whole
    // state from dst, so the op's width is instances x state length.
    call->arg_stride = c.args_per_instance;
    call->outputs_per_instance = static_cast<std::uint32_t>(body.state_len());
    call->state_slot = d;
    call->cost = std::uint64_t(c.instances) * call_cost(body, OpKind::CallProlog, false);
    append_with_record(out, out.calls, std::move(record), IrKind::CallProlog, d);
}

// Appends a Reduce or Dot op over the pool words [start, start + n).
void push_list_op(const Tape& tape, IrKind kind, std::uint32_t d, std::uint8_t code, std::uint32_t start,
                  std::uint64_t n, LoweredTape& out) {
    IrOp op;
    op.kind = kind;
    op.dst = d;
    op.code = code;
    // data is taken before appending, so it is the offset of this op's first list entry.
    op.data = out.lists.size();
    op.extra = static_cast<std::uint32_t>(n);
    for (std::uint32_t w : tape.pool_slice(start, n)) out.lists.push_back(ValueRef{w});
    out.ops.push_back(op);
}

void lower_op(const Tape& tape, const TapeOp& t, std::uint32_t d, LoweredTape& out) {
    std::vector<IrOp>& ops = out.ops;
    switch (t.kind()) {
        case OpKind::Const: {
            IrOp op;
            op.kind = IrKind::Const;
            op.dst = d;
            op.data = std::bit_cast<std::uint64_t>(t.const_value());
            ops.push_back(op);
            return;
        }
        case OpKind::Add: ops.push_back(scalar(IrKind::Add, d, t.operand(0), t.operand(1))); return;
        case OpKind::Mul: ops.push_back(scalar(IrKind::Mul, d, t.operand(0), t.operand(1))); return;
        case OpKind::Sub: ops.push_back(scalar(IrKind::Sub, d, t.operand(0), t.operand(1))); return;
        case OpKind::MulAdd: ops.push_back(scalar(IrKind::MulAdd, d, t.operand(0), t.operand(1), t.operand(2))); return;
        case OpKind::Neg: ops.push_back(scalar(IrKind::Neg, d, t.operand(0))); return;
        case OpKind::Powi: {
            IrOp op = scalar(IrKind::Powi, d, t.operand(0));
            op.extra = static_cast<std::uint32_t>(t.powi_exponent());
            ops.push_back(op);
            return;
        }
        case OpKind::Unary:
            ops.push_back(scalar(IrKind::Unary, d, t.operand(0), {}, {}, static_cast<std::uint8_t>(t.unary_kind())));
            return;
        case OpKind::Binary:
            ops.push_back(scalar(IrKind::Binary, d, t.operand(0), t.operand(1), {}, static_cast<std::uint8_t>(t.binary_kind())));
            return;
        case OpKind::Cmp:
            ops.push_back(scalar(IrKind::Cmp, d, t.operand(0), t.operand(1), {}, static_cast<std::uint8_t>(t.cmp_kind())));
            return;
        case OpKind::Select: ops.push_back(scalar(IrKind::Select, d, t.operand(0), t.operand(1), t.operand(2))); return;
        case OpKind::Reduce:
            push_list_op(tape, IrKind::Reduce, d, static_cast<std::uint8_t>(t.reduce_kind()), t.list_start(),
                         t.list_count(), out);
            return;
        // list_count counts pairs, so a Dot takes twice as many pool words: the a refs and then
        // the b refs.
        case OpKind::Dot: push_list_op(tape, IrKind::Dot, d, 0, t.list_start(), 2 * std::uint64_t(t.list_count()), out); return;
        case OpKind::Call: lower_call(tape, t, d, out); return;
        case OpKind::CallProlog: lower_call_prolog(tape, t, d, out); return;
        case OpKind::Gemv: lower_gemv(tape, t, d, out); return;
        case OpKind::Gemm: lower_gemm(tape, t, d, out); return;
        case OpKind::Solve: lower_solve(tape, t, d, out); return;
    }
    fatal_unreachable("tape op kind code out of range");
}

}  // namespace

// Gemv gives rows outputs, Gemm gives m x n, and Solve gives n x rhs x batch.
std::uint64_t IrKernel::output_count() const {
    switch (kind) {
        case KernelKind::Gemv: return d1;
        case KernelKind::Gemm: return std::uint64_t(d1) * d3;
        case KernelKind::Solve: return std::uint64_t(d1) * d2 * d3;
    }
    // Reached only for a kind value outside the enum.
    return 0;
}

std::uint64_t LoweredTape::width(const IrOp& op) const {
    // Example: 3 instances with 2 outputs each give width 6. Every other non-kernel op writes one
    // value.
    if (op.is_call()) return std::uint64_t(call(op).instances) * call(op).outputs_per_instance;
    if (op.kind == IrKind::Kernel) return kernel(op).output_count();
    return 1;
}

LoweredTape lower_tape(const Tape& tape) {
    LoweredTape lowered;
    lowered.ops.reserve(tape.ops.size());
    bool split_seen = false;
    StageCursor stages(tape.stages);
    for (std::size_t i = 0; i < tape.ops.size(); ++i) {
        // One tape op can lower to many IrOps, so split is recorded as an index into the lowered
        // ops, at the first op lowered from tape index prolog_len.
        if (i == tape.prolog_len) {
            lowered.split = lowered.ops.size();
            split_seen = true;
        }
        const std::uint32_t d = at(tape.dst, i);
        const std::size_t before = lowered.ops.size();
        lower_op(tape, tape.ops[i], d, lowered);
        // Call ops always lower to exactly one op, so this check marks every call with its tape
        // index.
        if (lowered.ops.size() == before + 1 && lowered.ops.back().is_call()) stages.mark(i, lowered.calls.back());
    }
    // A prolog that spans the whole tape puts the split at the end.
    if (!split_seen) lowered.split = lowered.ops.size();
    return lowered;
}

HostFn host_function_for(const IrOp& op) { return host_function_for(op, cpu_flags()); }

HostFn host_function_for(const IrOp& op, const CpuFlags& flags) {
    switch (op.kind) {
        case IrKind::Powi: {
            const std::int32_t n = op.exponent();
            // Exponents from -64 to 64, except 0, are emitted inline; 0 and every larger magnitude
            // go to the host.
            return n == 0 || n > 64 || n < -64 ? HostFn::Powi : HostFn::None;
        }
        case IrKind::Unary:
            switch (static_cast<UnaryKind>(op.code)) {
                case UnaryKind::Exp: return HostFn::Exp;
                case UnaryKind::Ln: return HostFn::Ln;
                case UnaryKind::Sin: return HostFn::Sin;
                case UnaryKind::Cos: return HostFn::Cos;
                case UnaryKind::Sinh: return HostFn::Sinh;
                case UnaryKind::Cosh: return HostFn::Cosh;
                case UnaryKind::Tanh: return HostFn::Tanh;
                case UnaryKind::Atan: return HostFn::Atan;
                // Rounding stays inline only where round_inline allows it for the flags.
                case UnaryKind::Round: return round_inline(flags) ? HostFn::None : HostFn::Unary;
                default: return op.code < 32 && ((kUnaryInlineMask >> op.code) & 1u) ? HostFn::None : HostFn::Unary;
            }
        case IrKind::Binary:
            // Only Mod can be inline, and only where fmod_inline allows it. Every other binary
            // kind calls the host.
            return static_cast<BinaryKind>(op.code) == BinaryKind::Mod && fmod_inline(flags) ? HostFn::None
                                                                                              : HostFn::Binary;
        case IrKind::Reduce:
            // Min and Max go through the host; every other reduce kind is inline.
            return static_cast<ReduceKind>(op.code) == ReduceKind::Min || static_cast<ReduceKind>(op.code) == ReduceKind::Max
                       ? HostFn::Reduce
                       : HostFn::None;
        case IrKind::CallEval:
        case IrKind::CallMain:
        case IrKind::CallProlog: return HostFn::Call;
        case IrKind::Kernel: return HostFn::Kernel;
        // Const, Add, Mul, MulAdd, Sub, Neg, Cmp, Select and Dot need no host call.
        default: return HostFn::None;
    }
}

}  // namespace kelto::jit
