// Native bodies: a callee body compiled to machine code, reached by call ops
// of interpreted and native callers alike through the FunctionBody interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/lanes.h"
#include "runtime/program.h"
#include "tape/body.h"

namespace kelto::jit {

// Work buffer of a native body: [0, W) the one-lane program's work array (W =
// its work_len), then one value per pure flag (A, the body's argument count
// when it has pure arguments, else 0), where a prolog places its arguments as
// the program's inputs.
class NativeBody final : public FunctionBody {
public:
    NativeBody(std::optional<std::uint64_t> batch_threshold, std::unique_ptr<const NativeProgram> program,
               std::vector<std::uint8_t> pure_flags, std::uint64_t n_outputs,
               std::vector<LaneProgram> lane_programs = {}, LaneThresholds thresholds = {});

    std::uint64_t n_outputs() const override { return n_outputs_; }
    std::uint64_t work_len() const override { return program_->work_len() + n_args(); }
    void eval_with_work(std::span<const double> args, std::span<double> work, std::span<double> out) const override;
    std::uint64_t state_len() const override { return program_->state_len; }
    std::span<const std::uint8_t> pure_flags() const override { return pure_flags_; }
    void prolog(std::span<const double> pure_args, std::span<double> work, std::span<double> state) const override;
    void main(std::span<const double> args, std::span<const double> state, std::span<double> work,
              std::span<double> out) const override;
    // Batches run their instances in lane groups where the lane plan says it
    // pays, the rest one lane at a time.
    void prolog_batch(std::span<const double> pure_args, std::span<double> states,
                      const BatchLayout& layout) const override;
    void main_batch(std::span<const double> args, std::span<const double> states, std::span<double> out,
                    const BatchLayout& layout) const override;
    void eval_batch(std::span<const double> args, std::uint64_t rows, std::uint64_t arg_stride,
                    std::span<double> out) const override;
    std::optional<std::vector<std::uint32_t>> main_inputs() const override { return std::nullopt; }
    std::shared_ptr<const Tape> tape() const override { return nullptr; }
    ExternCache* extern_cache() const override { return nullptr; }

    const NativeProgram& program() const { return *program_; }
    // Four lanes first when both are kept.
    std::span<const LaneProgram> lane_programs() const { return lane_programs_; }
    const LaneThresholds& lane_thresholds() const { return thresholds_; }
    // Per argument: its pure flag and, for a pure one, its place among the pure arguments.
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pure_slots() const { return pure_slots_; }

    // Points [first, end) of `block`, `stride` values apart, one after another
    // in `work` (at least W values); outputs to out[p x n_outputs ...].
    void run_points(std::span<double> work, std::span<const double> block, std::uint64_t stride,
                    std::span<double> out, std::uint64_t first, std::uint64_t end) const;

private:
    // A: the length of the argument area that follows the program's work.
    std::uint64_t n_args() const { return pure_flags_.size(); }
    // Runs the lane groups of the plan for `mode` over the layout's instances
    // and returns the first instance left to one lane.
    std::uint64_t run_lane_plan(CallMode mode, std::uint64_t threshold, const BatchLayout& layout,
                                const LaneBuffers& buffers) const;

    std::optional<std::uint64_t> batch_threshold_;
    std::unique_ptr<const NativeProgram> program_;
    std::vector<std::uint8_t> pure_flags_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pure_slots_;
    std::uint64_t n_outputs_;
    std::vector<LaneProgram> lane_programs_;
    LaneThresholds thresholds_;
};

// (flag, running count of pure flags up to and including it, minus 1).
std::vector<std::pair<std::uint64_t, std::uint64_t>> pure_slot_list(std::span<const std::uint8_t> flags);

}  // namespace kelto::jit
