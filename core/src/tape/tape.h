// The compiled form of a program: a flat list of register-style operations
// over one work array of doubles, plus the side tables they name.
//
// A tape is written once by the compiler's emit phase and read-only after
// that; it is shared by atomic reference count and read by any number of
// threads at once. TapeOp words are packed and unpacked only by the helpers
// below.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/ids.h"
#include "base/kinds.h"
#include "semantics/epilogue.h"

namespace kelto {

class FunctionBody;

// A work slot (bit 31 clear) or an input index (bit 31 set). An input index at
// or past the inputs given to a run reads NaN.
struct ValueRef {
    std::uint32_t raw = 0;

    static constexpr ValueRef slot(std::uint32_t s) { return ValueRef{s}; }
    static constexpr ValueRef input(std::uint32_t i) { return ValueRef{i | 0x80000000u}; }
    constexpr bool is_input() const { return (raw & 0x80000000u) != 0; }
    constexpr std::uint32_t index() const { return raw & 0x7FFFFFFFu; }
    friend constexpr bool operator==(ValueRef, ValueRef) = default;
};

// Decoded kind of an op. Word 0 holds these codes, except that a Gemm stores
// the BlockMode of its A block (0, 1 or 2) there; 19 itself is never stored.
enum class OpKind : std::uint8_t {
    Const = 3, Add = 4, Mul = 5, MulAdd = 6, Sub = 7, Neg = 8, Powi = 9, Unary = 10, Binary = 11,
    Cmp = 12, Select = 13, Reduce = 14, Dot = 15, Call = 16, CallProlog = 17, Gemv = 18, Gemm = 19,
    Solve = 20,
};

enum class BlockMode : std::uint8_t { InputRun = 0, PoolList = 1, WorkRun = 2 };

// Word 5 of Gemv, word 4 of Gemm (as i32): -2 no epilogue, -1 epilogue words
// without an addend block, 0..2 the BlockMode of the addend block.
enum class AddendMode : std::int32_t { NoEpilogue = -2, EpilogueOnly = -1, InputRun = 0, PoolList = 1, WorkRun = 2 };

struct BlockOperand {
    BlockMode mode = BlockMode::WorkRun;
    std::uint32_t start = 0;
};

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

struct CallOp {
    std::uint32_t body = 0, args_start = 0, instances = 0, arg_stride = 0, refs_per_instance = 0;
    std::uint32_t map_start = kNone, outputs_per_instance = 0, state_slot = kNone, gather_offset = 0;
};

struct CallPrologOp {
    std::uint32_t body = 0, args_start = 0, instances = 0, args_per_instance = 0, gather_offset = 0;
};

// Ten words; word 0 is the kind (see OpKind).
struct TapeOp {
    std::array<std::uint32_t, 10> w{};

    // A word past the byte range decodes as 255, a code no reader knows, so a
    // corrupt word can never alias a real kind.
    OpKind kind() const { return w[0] < 3 ? OpKind::Gemm : static_cast<OpKind>(w[0] > 255 ? 255 : w[0]); }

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
    ValueRef ref(int word) const { return ValueRef{w[word]}; }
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

struct Stage {
    std::uint64_t cost = 0;
    std::uint32_t first = 0;
    std::uint32_t end = 0;  // exclusive
};

// Where the values of one kernel operand block are (Tape::block_source).
struct BlockSource {
    enum class Kind : std::uint8_t { Inputs, Pool, Slots };
    Kind kind = Kind::Slots;
    std::uint32_t start = 0;              // first input (Inputs) or first slot (Slots)
    std::span<const std::uint32_t> refs;  // Pool: the listed ValueRef words
};

struct Tape {
    std::vector<TapeOp> ops;
    std::vector<std::uint32_t> dst;
    std::vector<std::uint32_t> pool;
    std::vector<ValueRef> outputs;
    std::vector<std::shared_ptr<const FunctionBody>> bodies;
    std::vector<Stage> stages;
    std::uint64_t n_slots = 0;
    std::uint64_t gather_len = 0;
    std::uint64_t scratch_len = 0;
    std::uint64_t prolog_len = 0;
    std::uint64_t state_len = 0;
    std::uint64_t n_inputs = 0;

    std::uint64_t work_len() const { return n_slots + gather_len + scratch_len; }

    // Evaluation over caller buffers and the queries that go with it
    // (tape/interpret.cpp). `work` holds the slots, the gather area and the
    // scratch; inputs past those given read NaN.
    void eval(std::span<const double> inputs, std::span<double> work, std::span<double> out) const;
    // Grows `work` with zeros to work_len() when shorter; replaces `out` with the outputs.
    void eval_to_vec(std::span<const double> inputs, std::vector<double>& work, std::vector<double>& out) const;
    // Runs ops [from, to); nothing when from >= to.
    void interpret(std::span<const double> inputs, std::span<double> work, std::size_t from, std::size_t to) const;

    // Distinct input indices, ascending, read by the main part and the outputs.
    std::vector<std::uint32_t> main_inputs() const;
    // Pool words [start, start + len); fatal when past the pool.
    std::span<const std::uint32_t> pool_slice(std::size_t start, std::size_t len) const;
    // Mode 0: inputs from start; 1: the count pool words from start; any other mode: slots from start.
    BlockSource block_source(std::uint32_t mode, std::uint32_t start, std::size_t count) const;
    // Number of values op `op` writes from its dst entry.
    std::uint32_t op_width(std::size_t op) const;
};

}  // namespace kelto
