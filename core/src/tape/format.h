// The packed tape format: op words, value references, block modes and the
// epilogue words of fused products.
//
// This header and format.cpp are the only code that knows where a field sits
// in an op's ten words or which bit of a reference marks an input. Everything
// else
//   - builds ops with the TapeOp builders (TapeOp::gemv(GemvOp{...}), ...),
//   - reads them with the typed readers (op.kind(), op.operand(i),
//     op.as_gemv(), ...),
//   - walks what an op reads with for_each_operand and what it writes with
//     op_result_width.
// The epilogue words (EpilogueOp, epilogue_word, epilogue_op, ...) are defined
// once, below the dense kernels that decode them, in semantics/epilogue.h;
// this header re-exports them.
//
// Layout, for reference (word 0 is the kind code of OpKind):
//   Const      1: 0, 2-3: the double's bits, low word first
//   Add Mul Sub Binary Cmp   1-2: refs; Binary and Cmp: 3: the kind code
//   MulAdd Select            1-3: refs
//   Neg        1: ref          Powi  1: ref, 2: i32 exponent   Unary 1: ref, 2: kind code
//   Reduce     1: pool start, 2: count, 3: kind code          Dot   1: pool start, 2: n (2n words)
//   Call       1-9: the CallOp fields in declaration order
//   CallProlog 1-5: the CallPrologOp fields in declaration order
//   Gemv       1-2: a block, 3-4: x block, 5: AddendMode, 6: addend start, 7: words start, 8: rows, 9: cols
//   Gemm       0-1: a block (its mode in word 0), 2-3: b block, 4: AddendMode, 5: addend start,
//              6: words start, 7: m, 8: k, 9: n
//   Solve      1-2: a block, 3-4: b block, 5: n, 6: nrhs, 7: batch
// A block is a BlockMode word and a start word.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/fatal.h"
#include "base/ids.h"
#include "base/kinds.h"
#include "semantics/epilogue.h"

namespace kelto {

// A work slot (bit 31 clear) or an input index (bit 31 set). An input index at
// or past the inputs given to a run reads NaN. Pool words hold `raw`.
struct ValueRef {
    // The largest slot or input index a reference can hold.
    static constexpr std::uint32_t kMaxIndex = 0x7FFFFFFFu;

    std::uint32_t raw = 0;

    static constexpr ValueRef slot(std::uint32_t s) { return ValueRef{s}; }
    static constexpr ValueRef input(std::uint32_t i) { return ValueRef{i | kInputBit}; }
    constexpr bool is_input() const { return (raw & kInputBit) != 0; }
    constexpr std::uint32_t index() const { return raw & kMaxIndex; }
    friend constexpr bool operator==(ValueRef, ValueRef) = default;

private:
    static constexpr std::uint32_t kInputBit = 0x80000000u;
};

// Decoded kind of an op. Word 0 holds these codes, except that a Gemm stores
// the BlockMode of its A block (0, 1 or 2) there; 19 itself is never stored.
enum class OpKind : std::uint8_t {
    Const = 3, Add = 4, Mul = 5, MulAdd = 6, Sub = 7, Neg = 8, Powi = 9, Unary = 10, Binary = 11,
    Cmp = 12, Select = 13, Reduce = 14, Dot = 15, Call = 16, CallProlog = 17, Gemv = 18, Gemm = 19,
    Solve = 20,
};

// Where the values of a kernel operand block are: `count` inputs from `start`,
// `count` pool words from `start` (each a ValueRef), or `count` slots from
// `start`. A decoded mode word past the byte range reads 255, which every
// reader treats as a slot run.
enum class BlockMode : std::uint8_t { InputRun = 0, PoolList = 1, WorkRun = 2 };

// The epilogue field of a Gemv or Gemm: no epilogue, epilogue words without an
// addend block, or epilogue words with an addend block in that BlockMode.
enum class AddendMode : std::int32_t {
    NoEpilogue = -2,
    EpilogueOnly = -1,
    InputRun = static_cast<std::int32_t>(BlockMode::InputRun),
    PoolList = static_cast<std::int32_t>(BlockMode::PoolList),
    WorkRun = static_cast<std::int32_t>(BlockMode::WorkRun),
};

constexpr AddendMode addend_mode(BlockMode mode) { return static_cast<AddendMode>(static_cast<std::int32_t>(mode)); }
// The mode of the addend block a product reads, if it reads one.
constexpr std::optional<BlockMode> addend_block(AddendMode mode) {
    const auto v = static_cast<std::int32_t>(mode);
    if (v < 0) return std::nullopt;
    return static_cast<BlockMode>(v > 255 ? 255 : v);
}

struct BlockOperand {
    BlockMode mode = BlockMode::WorkRun;
    std::uint32_t start = 0;
};

// The in-place block of `refs` when they are a non-empty run of consecutive
// inputs or of consecutive slots; none otherwise (the block is then listed).
std::optional<BlockOperand> run_block(std::span<const ValueRef> refs);

struct GemvOp {
    BlockOperand a, x;
    AddendMode addend = AddendMode::NoEpilogue;
    std::uint32_t addend_start = 0, words_start = 0, rows = 0, cols = 0;
};

struct GemmOp {
    BlockOperand a, b;
    AddendMode addend = AddendMode::NoEpilogue;
    std::uint32_t addend_start = 0, words_start = 0, m = 0, k = 0, n = 0;
};

struct SolveOp {
    BlockOperand a, b;
    std::uint32_t n = 0, nrhs = 0, batch = 0;
};

// `instances` calls of body `body`; instance j reads refs_per_instance pool
// words from args_start + j * refs_per_instance and writes outputs_per_instance
// values from its dst entry + j * outputs_per_instance.
struct CallOp {
    std::uint32_t body = 0, args_start = 0, instances = 0, arg_stride = 0, refs_per_instance = 0;
    std::uint32_t map_start = kNone, outputs_per_instance = 0, state_slot = kNone, gather_offset = 0;
};

struct CallPrologOp {
    std::uint32_t body = 0, args_start = 0, instances = 0, args_per_instance = 0, gather_offset = 0;
};

// Which part of a callee a call runs: Eval the whole body (a Call without a
// state slot), Main the main part on the states an earlier prolog left (a Call
// with one), Prolog the prolog that leaves them (a CallProlog). The codes are
// a call descriptor's mode and a backend call op's kind tag.
enum class CallMode : std::uint8_t { Eval = 0, Main = 1, Prolog = 2 };

// Ten words; word 0 is the kind (see OpKind).
struct TapeOp {
    std::array<std::uint32_t, 10> w{};

    // A word past the byte range decodes as 255, a code no reader knows, so a
    // corrupt word can never alias a real kind.
    OpKind kind() const { return w[0] < 3 ? OpKind::Gemm : static_cast<OpKind>(w[0] > 255 ? 255 : w[0]); }
    // Word 0 as stored, for messages about unknown kinds.
    std::uint32_t kind_word() const { return w[0]; }

    // Builders.
    static TapeOp constant(double value);
    static TapeOp binary_ref(OpKind kind, ValueRef a, ValueRef b);  // Add, Mul, Sub
    static TapeOp mul_add(ValueRef a, ValueRef b, ValueRef c);
    static TapeOp neg(ValueRef a);
    static TapeOp powi(ValueRef a, std::int32_t exponent);
    static TapeOp unary(UnaryKind kind, ValueRef a);
    static TapeOp binary(BinaryKind kind, ValueRef a, ValueRef b);
    static TapeOp cmp(CmpKind kind, ValueRef a, ValueRef b);
    static TapeOp select(ValueRef c, ValueRef t, ValueRef e);
    static TapeOp reduce(ReduceKind kind, std::uint32_t list_start, std::uint32_t count);
    static TapeOp dot(std::uint32_t list_start, std::uint32_t n);
    static TapeOp call(const CallOp& op);
    static TapeOp call_prolog(const CallPrologOp& op);
    static TapeOp gemv(const GemvOp& op);
    static TapeOp gemm(const GemmOp& op);
    static TapeOp solve(const SolveOp& op);

    // Readers; each expects the matching kind.
    // Scalar operand i (0-based) of Add, Mul, Sub, Binary, Cmp (i < 2), MulAdd,
    // Select (i < 3: condition, then, else), Neg, Powi and Unary (i = 0).
    ValueRef operand(std::size_t i) const { return ValueRef{w[1 + i]}; }
    double const_value() const { return std::bit_cast<double>(std::uint64_t(w[2]) | (std::uint64_t(w[3]) << 32)); }
    std::int32_t powi_exponent() const { return static_cast<std::int32_t>(w[2]); }
    UnaryKind unary_kind() const { return static_cast<UnaryKind>(w[2] & 0xFF); }
    BinaryKind binary_kind() const { return static_cast<BinaryKind>(w[3] & 0xFF); }
    CmpKind cmp_kind() const { return static_cast<CmpKind>(w[3] & 0xFF); }
    ReduceKind reduce_kind() const { return static_cast<ReduceKind>(w[3] & 0xFF); }
    std::uint32_t list_start() const { return w[1]; }  // Reduce, Dot
    std::uint32_t list_count() const { return w[2]; }  // Reduce: count; Dot: n
    CallOp as_call() const;
    CallPrologOp as_call_prolog() const;
    GemvOp as_gemv() const;
    GemmOp as_gemm() const;
    SolveOp as_solve() const;
};

// Number of scalar operands (TapeOp::operand) of an op of this kind; 0 for the
// kinds that read lists or blocks, and for Const.
constexpr std::size_t scalar_operand_count(OpKind kind) {
    switch (kind) {
        case OpKind::Neg:
        case OpKind::Powi:
        case OpKind::Unary: return 1;
        case OpKind::Add:
        case OpKind::Mul:
        case OpKind::Sub:
        case OpKind::Binary:
        case OpKind::Cmp: return 2;
        case OpKind::MulAdd:
        case OpKind::Select: return 3;
        default: return 0;
    }
}

// Calls `v` once per operand `op` reads, in word order:
//   v.ref(ValueRef r)                                      a scalar operand;
//   v.list(std::uint32_t pool_start, std::size_t count)    `count` pool words, each a ValueRef;
//   v.block(BlockMode mode, std::uint32_t start, std::size_t count)   a kernel operand block.
// Const reads nothing. Reduce lists its count, Dot its 2n values, Call and
// CallProlog their instances' argument words. A Gemv's or Gemm's addend block
// is an operand when its AddendMode names a block; epilogue words are not
// operands. An unknown kind is fatal.
template <class Visitor>
void for_each_operand(const TapeOp& op, Visitor&& v) {
    const OpKind kind = op.kind();
    switch (kind) {
        case OpKind::Const: return;
        case OpKind::Add:
        case OpKind::Mul:
        case OpKind::MulAdd:
        case OpKind::Sub:
        case OpKind::Neg:
        case OpKind::Powi:
        case OpKind::Unary:
        case OpKind::Binary:
        case OpKind::Cmp:
        case OpKind::Select:
            for (std::size_t i = 0; i < scalar_operand_count(kind); ++i) v.ref(op.operand(i));
            return;
        case OpKind::Reduce: v.list(op.list_start(), op.list_count()); return;
        case OpKind::Dot: v.list(op.list_start(), 2 * std::size_t{op.list_count()}); return;
        case OpKind::Call: {
            const CallOp c = op.as_call();
            v.list(c.args_start, std::size_t{c.instances} * c.refs_per_instance);
            return;
        }
        case OpKind::CallProlog: {
            const CallPrologOp c = op.as_call_prolog();
            v.list(c.args_start, std::size_t{c.instances} * c.args_per_instance);
            return;
        }
        case OpKind::Gemv: {
            const GemvOp g = op.as_gemv();
            v.block(g.a.mode, g.a.start, std::size_t{g.rows} * g.cols);
            v.block(g.x.mode, g.x.start, std::size_t{g.cols});
            if (std::optional<BlockMode> m = addend_block(g.addend)) v.block(*m, g.addend_start, std::size_t{g.rows});
            return;
        }
        case OpKind::Gemm: {
            const GemmOp g = op.as_gemm();
            v.block(g.a.mode, g.a.start, std::size_t{g.m} * g.k);
            v.block(g.b.mode, g.b.start, std::size_t{g.n} * g.k);
            if (std::optional<BlockMode> m = addend_block(g.addend)) {
                v.block(*m, g.addend_start, std::size_t{g.m} * g.n);
            }
            return;
        }
        case OpKind::Solve: {
            const SolveOp s = op.as_solve();
            const std::size_t n = s.n;
            v.block(s.a.mode, s.a.start, n * n * s.batch);
            v.block(s.b.mode, s.b.start, n * s.nrhs * s.batch);
            return;
        }
    }
    fatal_unreachable("tape op kind code out of range");
}

// Number of values `op` writes from its dst entry: 1 for the scalar kinds,
// rows for Gemv, m * n for Gemm, n * nrhs * batch for Solve, instances *
// outputs_per_instance for Call. None for CallProlog, whose width is its
// callee's state length times its instances.
std::optional<std::uint64_t> op_result_width(const TapeOp& op);

}  // namespace kelto
