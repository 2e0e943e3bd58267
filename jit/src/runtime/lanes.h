// Lane programs: a body's tape compiled for two or four points at once, the
// cost model that decides whether a batch runs on them, the plan that covers
// a batch with lane groups and one-lane instances, and the runner of groups.
//
// Lane j of value slot k of an L-lane program lives at work[L k + j] and lane
// j of input i at inputs[L i + j]; each lane computes exactly what the
// one-lane program computes for its point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/program.h"
#include "tape/body.h"
#include "tape/tape.h"

namespace kelto::jit {

// A threshold that every lane program beats: nothing was measured.
inline constexpr std::uint64_t kUnmeasuredThreshold = (std::uint64_t{1} << 60) - 1;

// The one-lane cost per point of each batch kind: IrOps of the prolog, of the
// main part and of both.
struct LaneThresholds {
    std::uint64_t prolog = kUnmeasuredThreshold;
    std::uint64_t main = kUnmeasuredThreshold;
    std::uint64_t eval = kUnmeasuredThreshold;
};

struct LaneProgram {
    std::unique_ptr<const NativeProgram> native_program;  // lanes 2 or 4
    std::vector<std::uint32_t> prolog_input_ids;
    std::vector<std::uint32_t> main_input_ids;
    std::vector<std::uint32_t> all_input_ids;  // ascending union of the two
    // Estimated cost of one run over all lanes: an inline op costs 1 for all
    // lanes together, an op with a host function 7 per lane, a value gathered
    // into or scattered out of the lanes 2 per lane.
    std::uint64_t prolog_cost = 0;
    std::uint64_t main_cost = 0;
    std::uint64_t eval_cost = 0;

    std::uint64_t lanes() const { return native_program->lanes; }
    std::uint64_t cost(CallMode mode) const;
    std::span<const std::uint32_t> input_ids(CallMode mode) const;
};

// The settings lane programs are compiled with: no batch threshold, 1024 ops
// per chunk, background compiles, measured lane programs.
CompileConfig lane_program_config();

// Wraps a compiled lane program with its input lists and costs; with
// lane_mode 0 the thresholds become the program's one-lane op counts.
LaneProgram to_lane_program(std::unique_ptr<NativeProgram> program, std::uint64_t state_len, std::uint64_t n_outputs,
                            const CompileConfig& config, LaneThresholds& thresholds);

// The programs cheaper per point than one lane for at least one batch kind, in order.
std::vector<LaneProgram> keep_cheaper_lane_programs(std::vector<LaneProgram> programs,
                                                    const LaneThresholds& thresholds);

// ---- Plans ------------------------------------------------------------------

// What a plan knows of one lane program.
struct LaneOffer {
    std::uint64_t cost = 0;  // of one run of all lanes, for the batch kind planned
    std::uint64_t lanes = 0;
};

// One lane run of a plan: instances [first, end) on lane program `program`
// (an index into the offers), a partial group when end - first < its lanes.
struct LaneRun {
    std::size_t program = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// Lane runs over a prefix of the instances; the rest, from `one_lane_from`,
// run one lane at a time.
struct LanePlan {
    std::vector<LaneRun> runs;
    std::uint64_t one_lane_from = 0;
};

// The first offer that beats one lane (cost < lanes x threshold) runs whole
// groups; the leftover instances get the cheapest cover by groups of
// qualifying offers and single one-lane instances (threshold each), ties
// going to one lane and then to the earlier offer.
LanePlan plan_lanes(std::span<const LaneOffer> offers, std::uint64_t threshold, std::uint64_t instances);
// The offers of `programs` for a batch kind.
std::vector<LaneOffer> lane_offers(std::span<const LaneProgram> programs, CallMode mode);

// ---- Runs -------------------------------------------------------------------

// What a lane run needs of the body it evaluates.
struct LaneBody {
    // Per argument: its pure flag and its place among the pure arguments.
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pure_slots;
    std::uint64_t n_args = 0;
    std::uint64_t n_outputs = 0;
};

// The buffers of a lane run: argument rows (pure arguments only for a
// prolog), the states a main run reads or a prolog writes, the outputs.
struct LaneBuffers {
    std::span<const double> args;
    std::optional<std::span<const double>> states_in;
    std::optional<std::span<double>> states_out;
    std::optional<std::span<double>> out;
};

// Evaluates instances [first, end) of `layout` in groups of the program's
// lanes; the unused lanes of a last partial group repeat its last instance and
// write nothing.
void run_lanes(const LaneProgram& program, CallMode mode, std::uint64_t first, std::uint64_t end,
               const BatchLayout& layout, const LaneBuffers& buffers, const LaneBody& body);

}  // namespace kelto::jit
