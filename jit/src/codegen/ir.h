// Backend operations: the flat list a tape is lowered to before machine code
// is emitted, and the queries over it that chunking, staging and register
// allocation rest on.
//
// Every IrOp owns its operand lists, so nothing after lowering reads the
// tape's pool. Positions are indices into the whole IrOp list of a program;
// kEndPosition stands for the end of the program.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "base/kinds.h"
#include "host/host.h"
#include "tape/tape.h"
#include "x86/cpu_flags.h"

namespace kelto::jit {

inline constexpr std::uint32_t kEndPosition = 0xFFFFFFFFu;

// The kind tag of an IrOp: a call's CallMode, else 3 + the kind's place.
enum class IrKind : std::uint8_t {
    CallEval = 0, CallMain = 1, CallProlog = 2,
    Const = 3, Add = 4, Mul = 5, MulAdd = 6, Sub = 7, Neg = 8, Powi = 9, Unary = 10, Binary = 11, Cmp = 12,
    Select = 13, Reduce = 14, Dot = 15, Kernel = 17,
};

enum class GroupMark : std::uint32_t { Alone = 0, Inside = 1, Last = 2 };
enum class KernelKind : std::uint32_t { Gemv = 0, Gemm = 1, Solve = 2 };

struct IrCall {
    std::vector<ValueRef> args;                 // all instances, instance after instance
    std::vector<std::uint32_t> arg_positions;   // per listed argument; meaningful when has_positions
    bool has_positions = false;
    GroupMark mark = GroupMark::Alone;
    std::uint32_t group_size = 0;               // for Last: ops of the stage
    std::uint64_t gather_offset = 0;
    std::uint64_t cost = 0;
    std::uint32_t body = 0;
    std::uint32_t instances = 0;
    std::uint32_t arg_stride = 0;
    std::uint32_t outputs_per_instance = 0;     // Prolog: the body's state length
    std::uint32_t state_slot = 0;               // Main: first state slot; Eval: 0; Prolog: dst
};

struct KernelOperand {
    enum class Form : std::uint8_t { InputRun, WorkRun, PoolList };
    Form form = Form::WorkRun;
    std::uint32_t start = 0;     // InputRun, WorkRun
    std::uint32_t count = 0;     // WorkRun
    std::vector<ValueRef> refs;  // PoolList
};

struct IrKernel {
    std::vector<KernelOperand> operands;  // first block, second block, addend when present
    std::vector<std::uint32_t> words;     // EpilogueMode words; meaningful when has_words
    bool has_words = false;
    std::uint64_t words_address = 0;      // a program-owned copy of words, set by the compile driver
    KernelKind kind = KernelKind::Gemv;
    std::uint32_t d1 = 0, d2 = 0, d3 = 0;  // Gemv (rows, cols, -); Gemm (m, k, n); Solve (n, rhs, batch)

    std::uint64_t output_count() const;
};

// One backend operation: 32 bytes, no owned memory. Lists, calls and kernels
// live in the LoweredTape and are reached through it.
struct IrOp {
    IrKind kind = IrKind::Const;
    std::uint8_t code = 0;    // UnaryKind, BinaryKind, CmpKind or ReduceKind
    std::uint32_t dst = 0;
    ValueRef a, b, c;         // scalar operands; Select: condition, then, else
    std::uint32_t extra = 0;  // Powi: the exponent; Reduce, Dot: the list length; Call, Kernel: the record index
    std::uint64_t data = 0;   // Const: the value's bits; Reduce, Dot: the list's first entry

    bool is_call() const { return kind <= IrKind::CallProlog; }
    CallMode call_mode() const { return static_cast<CallMode>(kind); }
    double value() const { return std::bit_cast<double>(data); }
    std::int32_t exponent() const { return static_cast<std::int32_t>(extra); }
};
static_assert(sizeof(IrOp) == 32);

// A lowered tape: the ops, and the lists and records they name.
struct LoweredTape {
    std::vector<IrOp> ops;
    std::vector<ValueRef> lists;    // Reduce: its refs; Dot: a_refs then b_refs
    std::vector<IrCall> calls;
    std::vector<IrKernel> kernels;
    std::uint64_t split = 0;  // first op of the main part

    std::span<const ValueRef> list(const IrOp& op) const {
        return std::span<const ValueRef>(lists).subspan(op.data, op.extra);
    }
    std::span<const ValueRef> dot_a(const IrOp& op) const { return list(op).first(op.extra / 2); }
    std::span<const ValueRef> dot_b(const IrOp& op) const { return list(op).subspan(op.extra / 2); }
    const IrCall& call(const IrOp& op) const { return calls[op.extra]; }
    const IrKernel& kernel(const IrOp& op) const { return kernels[op.extra]; }
    IrKernel& kernel(const IrOp& op) { return kernels[op.extra]; }
    // Number of values the op writes from dst.
    std::uint64_t width(const IrOp& op) const;
    // Appends the input index of every input reference the op reads, in operand order.
    void values_used(const IrOp& op, std::vector<std::uint32_t>& out) const;
    // Appends the slot of every slot reference the op reads, in operand order.
    void slots_used(const IrOp& op, std::vector<std::uint32_t>& out) const;
};

LoweredTape lower_tape(const Tape& tape);

// Per value id: the positions that read it (then one kEndPosition per live-out
// occurrence) and the positions that write it, both ascending, in compressed rows.
struct UseLists {
    std::vector<std::uint32_t> use_offsets, uses;
    std::vector<std::uint32_t> def_offsets, defs;

    std::span<const std::uint32_t> uses_of(std::uint32_t v) const;
    std::span<const std::uint32_t> defs_of(std::uint32_t v) const;
};

UseLists build_use_lists(const LoweredTape& ir, std::uint64_t n_values, std::span<const ValueRef> live_out);

// End of the live range of the definition of `v` current at `p` (after = 1 for a
// value the op at p is about to write): the last use in [p + after, next def],
// or p when there is none.
std::uint32_t next_use(const UseLists& lists, std::uint32_t v, std::uint32_t p, std::uint32_t after);

// next_use answered ahead for every op of a program: the end of the live range
// of each value it reads (in operand order, inputs included with end 0) and of
// the value it writes. One backward pass instead of searches per question.
struct LiveEnds {
    std::vector<std::uint32_t> operand;  // op p's entries start at first[p]
    std::vector<std::uint64_t> first;    // one per op, plus the total
    std::vector<std::uint32_t> result;   // next_use(dst, p, 1)

    std::span<const std::uint32_t> of(std::size_t p) const {
        return std::span<const std::uint32_t>(operand).subspan(first[p], first[p + 1] - first[p]);
    }
};

LiveEnds live_ends(const LoweredTape& ir, std::uint64_t n_values, std::span<const ValueRef> live_out);

// The host callback of an op, None for an inline one, on a processor with
// `flags` (fmod and round half away are inline only where fmod_inline and
// round_inline say). A call op's callback is Call even in a group, whose last
// op calls CallBatch instead.
HostFn host_function_for(const IrOp& op, const CpuFlags& flags);
// The same for the process's flags, which the chunk emitters use.
HostFn host_function_for(const IrOp& op);

}  // namespace kelto::jit
