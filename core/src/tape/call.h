// Execution of call ops: a Call runs K instances of a callee body, a
// CallProlog runs the prolog of K instances and keeps their states.
//
// Each instance's arguments are gathered from the caller's work array into a
// row of the caller's gather area; one instance goes through the body's
// single-call operations, several through its batch operations. The
// interpreter and the native backend's call callbacks share this code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tape/body.h"
#include "tape/tape.h"

namespace kelto {

// A decoded Call or CallProlog op.
struct CallBundle {
    const FunctionBody* body = nullptr;  // owned by the tape
    std::uint64_t instances = 0;
    std::uint64_t arg_stride = 0;            // values between consecutive argument rows
    std::uint64_t outputs_per_instance = 0;  // the state length for a prolog call
    std::optional<std::span<const std::uint32_t>> args;       // K x r ValueRefs, instance-major
    std::optional<std::span<const std::uint32_t>> positions;  // r positions within a row
    std::uint64_t gather_offset = 0;
    std::uint64_t dst = 0;
    std::uint64_t state_slot = 0;  // Main only
    std::uint64_t cost = 0;
    CallMode mode = CallMode::Eval;
};

// Fatal "op {i} is not a call" for any other op.
CallBundle decode_call(const Tape& tape, std::size_t op);

// Per-instance cost of a call op of `kind` with or without state: what the
// ops its body runs cost (FunctionBody::cost, tape/cost.h), at least 1.
std::uint64_t call_cost(const FunctionBody& body, OpKind kind, bool with_state);

// Runs instances [start, end) of `bundle`. `slots` are the caller's slots,
// `gather` its gather area; single instances work in `scratch`.
void run_call(const CallBundle& bundle, std::span<double> slots, std::span<double> gather,
              std::span<const double> inputs, std::uint64_t start, std::uint64_t end, std::span<double> scratch);

// Runs a group of independent calls, through the parallel hook when it takes
// their summed cost; every row range works in its own pooled buffer, never in
// the caller's scratch, so ranges may run side by side.
void run_call_group(std::span<const CallBundle> bundles, std::span<double> slots, std::span<double> gather,
                    std::span<const double> inputs);

// Runs the `count` call ops of a stage from op `first` as one group.
void run_stage(std::size_t count, const Tape& tape, std::size_t first, std::span<double> slots,
               std::span<double> gather, std::span<const double> inputs);

// What a call op reads and writes of the work array, for stage formation.
struct CallFootprint {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // half-open, ascending
    std::pair<std::uint64_t, std::uint64_t> write;
    std::uint64_t instances = 0;
    std::uint64_t cost = 0;
};

// None for an op that is not a call.
std::optional<CallFootprint> call_footprint(const Tape& tape, std::size_t op);

}  // namespace kelto
