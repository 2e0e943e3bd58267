// Entry points of the tape interpreter beyond the Tape members, and the
// operand resolution that call execution and the native backend share with it.
//
// Running a tape never allocates and never fails on values: NaN and infinities
// flow through and a missing input reads NaN. It fails only when a tape and
// its buffers break their contract, with a fatal error.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/fatal.h"
#include "semantics/semantics.h"
#include "tape/tape.h"

namespace kelto {

// Tape::eval under the entry the Python module calls.
void tape_eval_entry(const Tape& tape, std::span<const double> inputs, std::span<double> work,
                     std::span<double> out);

// Runs ops [prolog_len, n_ops) on a work array in which the prolog's values
// already stand, then writes the outputs.
void eval_main(const Tape& tape, std::span<const double> inputs, std::span<double> work, std::span<double> out);

// The value of `r`: a slot below slots.size(), else fatal; an input index past
// the inputs given reads the quiet NaN. Inline: it is the interpreter's hot path.
inline double read_value(ValueRef r, std::span<const double> inputs, std::span<const double> slots) {
    if (r.is_input()) {
        std::size_t i = r.index();
        return i < inputs.size() ? inputs[i] : kQuietNan;
    }
    return slots[check_index(r.raw, slots.size())];
}

enum class BlockSourceKind : std::uint8_t { Inputs = 0, Gather = 1, Slots = 2 };

struct ResolvedBlock {
    BlockSourceKind source = BlockSourceKind::Slots;
    std::size_t offset = 0;  // first value in the inputs, the gather area or the slots
};

// Resolves one kernel operand block of `count` values. Input runs that the
// given inputs cover and work runs are read in place; pool lists and short
// input runs (NaN for the missing inputs) are copied into `area` at `cursor`,
// which then advances by `count`.
ResolvedBlock gather_block(std::span<const double> inputs, std::span<const double> slots, std::span<double> area,
                           std::span<const std::uint32_t> pool, BlockMode mode, std::uint32_t start,
                           std::size_t count, std::size_t& cursor);

}  // namespace kelto
