// Lane programs, their cost model, batch plans and lane runs.
#include "runtime/lanes.h"

#include <algorithm>
#include <array>
#include <bit>

#include "base/fatal.h"
#include "semantics/semantics.h"
#include "tape/scratch.h"

namespace kelto::jit {
namespace {

// Room of the cover table: the leftover of a plan is below the widest lane count.
constexpr std::size_t kCoverRoom = 8;

// Needs both inputs ascending. set_union keeps an id that repeats inside one input, and unique
// then drops such repeats, so the result is strictly ascending. For example, {1,3} and {3,5} give
// {1,3,5}.
std::vector<std::uint32_t> sorted_union(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    std::vector<std::uint32_t> out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

// Eval, and any value outside the two named modes, falls through to eval_cost.
std::uint64_t LaneProgram::cost(CallMode mode) const {
    switch (mode) {
        case CallMode::Prolog: return prolog_cost;
        case CallMode::Main: return main_cost;
        case CallMode::Eval: break;
    }
    return eval_cost;
}

// As with cost, Eval falls through to the union of the prolog and main ids.
std::span<const std::uint32_t> LaneProgram::input_ids(CallMode mode) const {
    switch (mode) {
        case CallMode::Prolog: return prolog_input_ids;
        case CallMode::Main: return main_input_ids;
        case CallMode::Eval: break;
    }
    return all_input_ids;
}

CompileConfig lane_program_config() { return CompileConfig{std::nullopt, 1024, 1, 0}; }

// In lane_mode 0 the thresholds are overwritten on each call, so the program wrapped last sets
// them.
LaneProgram to_lane_program(std::unique_ptr<NativeProgram> program, std::uint64_t state_len, std::uint64_t n_outputs,
                            const CompileConfig& config, LaneThresholds& thresholds) {
    const NativeProgram& p = *program;
    const std::uint64_t P = p.prolog_ops, Hp = p.prolog_host_ops, M = p.main_ops, Hm = p.main_host_ops;
    const std::uint64_t L = p.lanes, S = state_len;
    const std::uint64_t pi = p.prolog_input_ids.size(), mi = p.main_input_ids.size();
    if (config.lane_mode == 0) thresholds = LaneThresholds{P, M, P + M};
    LaneProgram lp;
    lp.prolog_input_ids = p.prolog_input_ids;
    lp.main_input_ids = p.main_input_ids;
    lp.all_input_ids = sorted_union(lp.prolog_input_ids, lp.main_input_ids);
    // Inline ops cost 1 for all lanes together. Each lane pays 2 per gathered input or scattered
    // state value, and kHostOpCost per host op. For example, P=10, Hp=2, L=4, pi=3, S=5 gives 8 +
    // 4×(2×8 + 7×2) = 128.
    lp.prolog_cost = (P - Hp) + L * (2 * (pi + S) + kHostOpCost * Hp);
    // A main run gathers states and its inputs and scatters outputs.
    lp.main_cost = (M - Hm) + L * (2 * (S + n_outputs + mi) + kHostOpCost * Hm);
    // Eval has no state traffic and counts both input lists, not their union.
    lp.eval_cost = (P + M - Hp - Hm) + L * (2 * (pi + mi + n_outputs) + kHostOpCost * (Hp + Hm));
    lp.native_program = std::move(program);
    return lp;
}

// Comparing cost < L × threshold tests the cost per point against one lane without dividing. In
// the example above, 128 is not below 4 × 10, so that program is kept only if another kind passes.
// Order is preserved.
std::vector<LaneProgram> keep_cheaper_lane_programs(std::vector<LaneProgram> programs,
                                                    const LaneThresholds& thresholds) {
    std::vector<LaneProgram> kept;
    for (LaneProgram& p : programs) {
        const std::uint64_t L = p.lanes();
        if (p.prolog_cost < L * thresholds.prolog || p.main_cost < L * thresholds.main ||
            p.eval_cost < L * thresholds.eval) {
            kept.push_back(std::move(p));
        }
    }
    return kept;
}

// One offer per program in the same order, so a plan's run.program indexes the programs too.
std::vector<LaneOffer> lane_offers(std::span<const LaneProgram> programs, CallMode mode) {
    std::vector<LaneOffer> offers;
    offers.reserve(programs.size());
    for (const LaneProgram& p : programs) offers.push_back({p.cost(mode), p.lanes()});
    return offers;
}

LanePlan plan_lanes(std::span<const LaneOffer> offers, std::uint64_t threshold, std::uint64_t instances) {
    // Zero-lane offers never qualify.
    auto qualifies = [&](const LaneOffer& o) { return o.lanes > 0 && o.cost < o.lanes * threshold; };
    LanePlan plan;
    const auto first = std::find_if(offers.begin(), offers.end(), qualifies);
    // When no offer qualifies the plan is empty, with one_lane_from 0, and every instance runs one
    // lane.
    if (first == offers.end()) return plan;
    // Whole groups all go to the first qualifying offer. For example, 11 instances on a 4-lane
    // offer give r=3, a run over [0,8), and one_lane_from 8.
    const std::uint64_t L = first->lanes;
    const std::uint64_t r = instances % L;
    const std::uint64_t whole = instances - r;
    if (whole > 0) plan.runs.push_back({static_cast<std::size_t>(first - offers.begin()), 0, whole});
    plan.one_lane_from = whole;
    // r is below L, so the table holds any leftover when that offer has at most 8 lanes; otherwise
    // this is a fatal index error.
    if (r >= kCoverRoom) fatal_index(r, kCoverRoom);

    // best[i]: the cheapest cover of i leftover instances; choice[i] the offer
    // that ends it, or none for a single one-lane instance.
    constexpr std::size_t kOneLane = static_cast<std::size_t>(-1);
    std::array<std::uint64_t, kCoverRoom> best{};
    std::array<std::size_t, kCoverRoom> choice{};
    for (std::uint64_t i = 1; i <= r; ++i) {
        // best[0] stays 0, the empty cover. Each step starts from one more one-lane instance and
        // then tries ending the cover with a group of any qualifying offer. The group covers
        // min(i, lanes) instances at its full cost, and strict < keeps ties on one lane and then
        // on the earlier offer.
        best[i] = best[i - 1] + threshold;
        choice[i] = kOneLane;
        for (std::size_t q = 0; q < offers.size(); ++q) {
            if (!qualifies(offers[q])) continue;
            const std::uint64_t c = offers[q].cost + best[i > offers[q].lanes ? i - offers[q].lanes : 0];
            if (c < best[i]) {
                best[i] = c;
                choice[i] = q;
            }
        }
    }
    // One-lane steps only move i, and lane runs advance one_lane_from, so every one-lane instance
    // lands after the last lane run. For example, threshold 10 with offers (4 lanes, 30) and (2
    // lanes, 12) and r=3 ties at 22 and keeps one lane at i=3. It then picks the 2-lane offer for
    // i=2, giving the run [8,10) and one lane from 10.
    for (std::uint64_t i = r; i > 0;) {
        if (choice[i] == kOneLane) {
            --i;
            continue;
        }
        const std::uint64_t t = std::min(i, offers[choice[i]].lanes);
        plan.runs.push_back({choice[i], plan.one_lane_from, plan.one_lane_from + t});
        plan.one_lane_from += t;
        i -= t;
    }
    return plan;
}

void run_lanes(const LaneProgram& program, CallMode mode, std::uint64_t first, std::uint64_t end,
               const BatchLayout& layout, const LaneBuffers& buffers, const LaneBody& body) {
    if (first >= end) return;
    const NativeProgram& p = *program.native_program;
    const std::uint64_t L = p.lanes;
    const std::uint64_t stride = layout.arg_stride;
    const std::uint64_t state_stride = layout.state_stride;
    const std::uint64_t state_len = p.state_len;
    const std::span<const std::uint32_t> ids = program.input_ids(mode);
    const std::span<const double> args = buffers.args;
    // A prolog never writes outputs, and the other modes write them only when an output buffer is
    // given.
    const bool with_outputs = mode != CallMode::Prolog && buffers.out;
    const std::span<const ValueRef> refs = with_outputs ? p.outputs(body.n_outputs) : std::span<const ValueRef>();
    // The widest of these sizes lets every id below the stride and every needed input fit L lanes.
    const std::uint64_t width = std::max({p.inputs_needed, stride, body.n_args});

    auto arg_row = [&](std::uint64_t m) {
        check_range(m * stride, (m + 1) * stride, args.size());
        return args.subspan(m * stride, stride);
    };
    with_scratch(kCalleeWorkArray, p.work_len(), 0.0, [&](std::span<double> work) {
        with_scratch("the inputs of a callee's lanes", width * L, kQuietNan, [&](std::span<double> inputs) {
            for (std::uint64_t group = first; group < end; group += L) {
                // Lanes past the end repeat the group's last instance, so every
                // lane computes on real arguments.
                for (std::uint64_t j = 0; j < L; ++j) {
                    // Padding lanes are clamped to the last instance, so their row checks and
                    // reads stay within real rows.
                    const std::uint64_t m = layout.row(std::min(group + j, end - 1));
                    const std::span<const double> row = arg_row(m);
                    for (std::uint32_t id : ids) {
                        double v = kQuietNan;
                        if (mode == CallMode::Prolog) {
                            // Prolog rows hold pure arguments only, so an id is mapped to its
                            // place among them. With flags {1,0,1}, id 2 reads row[1], and a
                            // non-pure id stays NaN.
                            if (id < body.pure_slots.size() && body.pure_slots[id].first == 1) {
                                v = row[check_index(body.pure_slots[id].second, stride)];
                            }
                        } else if (id < stride) {
                            // Ids at or past the row stride read NaN, as in the one-lane
                            // run_points.
                            v = row[id];
                        }
                        inputs[check_index(std::uint64_t(id) * L + j, inputs.size())] = v;
                    }
                    // Only main reads states, interleaved with state slot s of lane j at work[s×L
                    // + j]; a prolog computes them and eval has none.
                    if (mode == CallMode::Main && buffers.states_in) {
                        const std::span<const double> states = *buffers.states_in;
                        check_range(m * state_stride, m * state_stride + state_len, states.size());
                        for (std::uint64_t s = 0; s < state_len; ++s) {
                            work[check_index(s * L + j, work.size())] = states[m * state_stride + s];
                        }
                    }
                }
                // One run of the mode's chunks computes all L lanes.
                p.run_chunks(p.chunks(mode), inputs, work);
                // In a last partial group only the real lanes are written back, so a repeated
                // instance is written once.
                const std::uint64_t real = std::min(L, end - group);
                for (std::uint64_t j = 0; j < real; ++j) {
                    const std::uint64_t m = layout.row(group + j);
                    if (mode == CallMode::Prolog) {
                        if (!buffers.states_out) continue;
                        const std::span<double> states = *buffers.states_out;
                        check_range(m * state_stride, m * state_stride + state_len, states.size());
                        for (std::uint64_t s = 0; s < state_len; ++s) {
                            states[m * state_stride + s] = work[check_index(s * L + j, work.size())];
                        }
                        continue;
                    }
                    if (!with_outputs) continue;
                    // The row was checked when the lanes were filled.
                    const std::span<const double> row = args.subspan(m * stride, stride);
                    const std::span<double> out = *buffers.out;
                    for (std::uint64_t o = 0; o < refs.size(); ++o) {
                        out[check_index(m * body.n_outputs + o, out.size())] = p.lane_output(refs[o], work, row, j);
                    }
                }
            }
        });
    });
}

}  // namespace kelto::jit
