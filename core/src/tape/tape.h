// The compiled form of a program: a flat list of register-style operations
// over one work array of doubles, plus the side tables they name.
//
// A tape is written once by the compiler's emit phase and read-only after
// that; it is shared by atomic reference count and read by any number of
// threads at once. The words of its ops are packed and unpacked only in
// tape/format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tape/format.h"

namespace kelto {

class FunctionBody;

struct Stage {
    std::uint64_t cost = 0;
    std::uint32_t first = 0;
    std::uint32_t end = 0;  // exclusive
};

// Where the values of one kernel operand block are (Tape::block_source).
struct BlockSource {
    BlockMode mode = BlockMode::WorkRun;  // InputRun, PoolList or WorkRun (any unknown mode reads as WorkRun)
    std::uint32_t start = 0;              // first input (InputRun) or first slot (WorkRun)
    std::span<const std::uint32_t> refs;  // PoolList: the listed ValueRef words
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
    // Input runs and slot runs as given; a pool list with its `count` words
    // (fatal when past the pool). Any other mode reads as a slot run.
    BlockSource block_source(BlockMode mode, std::uint32_t start, std::size_t count) const;
    // Number of values op `op` writes from its dst entry.
    std::uint32_t op_width(std::size_t op) const;
};

}  // namespace kelto
