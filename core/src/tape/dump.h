// Readable text of a tape: one line per op with the slot it writes, the op's
// kind and operands as the interpreter reads them, the prolog/main boundary
// and the output references. The text is an external interface (Program.dump
// returns it unchanged), so its form is fixed; the dump never evaluates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tape/tape.h"

namespace kelto {

// State length of tape.bodies[body], for the result width shown on a
// CallProlog line. The dump checks the index against `bodies` first.
using BodyStateLen = std::function<std::uint64_t(std::uint32_t body)>;

// Dumps `tape`, reading a CallProlog's state length from its body. Fatal on
// a corrupt tape: a list, block or words run past the pool, an op index past
// `dst`, a CallProlog body index past `bodies`, or a kind code without a name.
std::string dump_tape(const Tape& tape);

// As above with the callee state lengths supplied by the caller.
std::string dump_tape(const Tape& tape, const BodyStateLen& state_len_of);

// A constant as the dump prints it: the shortest decimal that reads back as
// the same double, positional (no exponent, no fraction when integral); "NaN"
// for every NaN, "inf" and "-inf" for the infinities; -0.0 prints "-0".
std::string constant_text(double value);

}  // namespace kelto
