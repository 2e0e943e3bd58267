// Select specialisation of compiled bodies.
//
// A body's Select ops whose condition depends only on its pure arguments
// (the same for every call instance that shares a prolog) can be resolved
// once those arguments are known. The condition program computes the distinct
// conditions; a select pattern holds one byte per condition (nonzero: the
// then-branch); a variant is the body's tape with every listed select replaced
// by the branch the pattern picks and the dead side dropped. The variant
// machinery of function bodies decides when and for which patterns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tape/tape.h"

namespace kelto {

// One byte per output of a condition tape: 1 when the condition is nonzero or
// NaN, 0 when it is +0.0 or -0.0.
using SelectPattern = std::vector<std::uint8_t>;

struct ConditionProgram {
    // Over the body's inputs, without prolog; its outputs are the distinct
    // conditions, in order of first use.
    std::shared_ptr<const Tape> condition_tape;
    struct ResolvableSelect {
        std::uint32_t node = 0;       // the Select's node in the lifted body (= its op index)
        std::uint32_t condition = 0;  // its condition among the condition tape's outputs
    };
    std::vector<ResolvableSelect> selects;  // ascending node

    std::size_t n_conditions() const { return condition_tape->outputs.size(); }
};

// Live node counts of a lifted body: unspecialised, and under each pattern.
struct VariantSizeEstimate {
    std::uint64_t base = 0;
    std::vector<std::uint64_t> counts;
};

// Whether some Select of the tape lies in the prolog or tests a state slot or
// a pure input (flag byte 1).
bool variants_worthwhile(const Tape& tape, std::span<const std::uint8_t> pure);

// The condition program of a body, or none when no select can be resolved
// from the pure arguments.
std::optional<ConditionProgram> build_condition_program(const Tape& tape, std::span<const std::uint8_t> pure);

// Node counts of the body's live part, unspecialised and under each pattern.
VariantSizeEstimate estimate_specialized_sizes(const Tape& tape, const ConditionProgram& program,
                                               std::span<const SelectPattern> patterns);

// Percent of live nodes that the better of `estimate`'s patterns removes,
// truncated; 0 for an empty body.
std::uint64_t estimated_gain_percent(const VariantSizeEstimate& estimate);

// The body's tape with the listed selects resolved by `pattern`, dead ops
// removed and scheduled and emitted again, with a prolog exactly when the
// body has one. Same inputs and outputs. A pattern of the wrong length is fatal.
Tape specialize_tape(const Tape& tape, const ConditionProgram& program, std::span<const std::uint8_t> pattern);

}  // namespace kelto
