// Lane programs of a tape and their evaluation over a batch of points, for the
// tests that compare their lanes with the interpreter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pipeline/native.h"
#include "runtime/lanes.h"
#include "tape/tape.h"
#include "x86/cpu_flags.h"

namespace kelto::testing {

// The lane counts this processor can run.
inline std::vector<std::uint64_t> lane_counts() {
    std::vector<std::uint64_t> out = {2};
    if (jit::cpu_flags().avx) out.push_back(4);
    return out;
}

// The tape's program of `lanes` lanes, or an empty one after a test failure
// with the compile error.
inline jit::LaneProgram lane_program(const Tape& tape, std::uint64_t lanes) {
    jit::CompileResult r = jit::compile_lane_program(tape, jit::lane_program_config(), lanes);
    if (!r.ok()) {
        ADD_FAILURE() << r.error().debug_text();
        return {};
    }
    jit::LaneThresholds thresholds;
    return jit::to_lane_program(std::move(r.value()), tape.state_len, tape.outputs.size(), jit::lane_program_config(),
                                thresholds);
}

// Evaluates the n = points.size() / d points of `points` on the lane program:
// n_outputs values per point, consecutive points in consecutive lanes.
inline std::vector<double> run_eval(const jit::LaneProgram& p, const std::vector<double>& points, std::uint64_t d,
                                    std::uint64_t n_outputs) {
    const std::uint64_t n = points.size() / d;
    std::vector<double> out(n * n_outputs, -777.0);
    const BatchLayout layout{std::nullopt, n, d, 0};
    jit::run_lanes(p, CallMode::Eval, 0, n, layout, {points, std::nullopt, std::nullopt, std::span<double>(out)},
                   {{}, d, n_outputs});
    return out;
}

}  // namespace kelto::testing
