// Turning a finished tape back into compile IR, and dropping what no output
// reaches after operands were redirected.
//
// A rewrite of a compiled body (select specialisation) lifts the body's tape,
// changes operands in the lifted program, compacts it and runs the schedule
// and emit phases again. Lifting is deterministic: the same tape always lifts
// to the same node numbering, node i standing for op i.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "compile/phases.h"
#include "tape/tape.h"

namespace kelto {

// The operand list under construction and, per work slot, the op that last
// wrote it among the ops lifted so far (kNone before any op did).
struct LiftTarget {
    const Tape& tape;
    std::span<const std::uint32_t> writers;
    std::vector<IrOperand>& operands;
};

// The operand that reads `r`: an input, or output (s - dst[w]) of the op w that
// last wrote slot s. A slot past the table or never written is fatal.
IrOperand lift_ref(const LiftTarget& target, ValueRef r);
// Appends the `count` operands of one kernel operand block.
void lift_block(const LiftTarget& target, BlockMode mode, std::uint32_t start, std::size_t count);

// One node per op, in op order, reading the values the op reads; prolog ops
// are pure. A NaN placeholder follows the op nodes when a fused product's
// addend operand is one its epilogue words never read.
IrProgram lift_tape(const Tape& tape);

// Removes every node that no output reaches, keeping the order of the rest,
// and renumbers operands and outputs. Operand entries of removed nodes stay
// in the list, unread.
void compact_ir(IrProgram& program);

}  // namespace kelto
