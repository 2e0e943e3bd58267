// The tape compiler: from the cone of a closed graph to a Tape.
//
// `compile_tape` runs six phases over one intermediate program on the calling
// thread: analyze, lower, merge, fuse, schedule and emit (their records and
// entry points are in compile/phases.h, for the compiler's own sources and its
// tests). This header is what the rest of the system calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/ids.h"
#include "tape/tape.h"

namespace kelto {

class Graph;

// ---------------------------------------------------------------------------
// Entry and phase hooks

// Compiles `outputs` (in output order, repeats allowed) over `inputs` (input
// order). A symbol of the cone that is not among the inputs reads NaN. With
// `pure` (one byte per input, nonzero = pure) the tape gets a prolog holding
// what depends on pure inputs and constants only.
Tape compile_tape(const Graph& graph, std::span<const NodeId> outputs, std::span<const SymbolId> inputs,
                  std::optional<std::span<const std::uint8_t>> pure = std::nullopt);

// Receives the compiler's reports: level 0 phase timings ("tape lower: 812 ns"),
// level 1 one-time notices of the body variants. Implementations are called
// from every compiling thread at once.
class PhaseObserver {
public:
    virtual ~PhaseObserver() = default;
    virtual void record(std::uint32_t level, std::string_view message) = 0;
    virtual bool enabled(std::uint32_t level) const = 0;
};

// Nanoseconds from a monotonic source; called from several threads at once.
class PhaseClock {
public:
    virtual ~PhaseClock() = default;
    virtual std::uint64_t now() = 0;
};

// Process-wide hook slots; empty by default (nothing recorded, the default
// clock counts from its first reading). Passing null empties a slot.
void install_phase_observer(std::shared_ptr<PhaseObserver> observer);
void install_phase_clock(std::shared_ptr<PhaseClock> clock);
// The installed observer, else the default one that records nothing.
std::shared_ptr<PhaseObserver> phase_observer();
std::uint64_t phase_clock_now();

}  // namespace kelto
