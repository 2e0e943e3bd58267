/*
 * Runs one compiled tape as a callee body. Single calls use the one-lane program on the caller's
 * work buffer: prolog leaves the state in the first state_len work slots and copies it out, and
 * main copies a state back into those slots before running the main chunks. Prolog and main
 * batches first run the lane groups that plan_lanes picks, through run_lane_plan, then hand the
 * instances from the returned index to prolog_instances or main_instances. Without a batch
 * threshold, eval_batch does the same with run_points. With one, it skips lanes and may split the
 * rows into pool tasks.
 */
#include "runtime/native_body.h"

#include <algorithm>

#include "base/fatal.h"
#include "semantics/semantics.h"
#include "tape/scratch.h"

namespace kelto::jit {

// Builds (flag, place among pure arguments) by counting pure flags as it goes. For example, flags
// {1,0,1} give (1,0), (0,0), (1,1). Only the place of an entry whose flag is 1 is read by
// run_lanes; for a non-pure entry before any pure one, c - 1 wraps around as an unsigned value.
std::vector<std::pair<std::uint64_t, std::uint64_t>> pure_slot_list(std::span<const std::uint8_t> flags) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(flags.size());
    std::uint64_t c = 0;
    for (std::uint8_t f : flags) {
        c += f;
        out.emplace_back(f, c - 1);
    }
    return out;
}

// pure_slots_ is built from pure_flags_ after that member is moved in; this works because
// pure_flags_ is declared first and so is initialized first.
NativeBody::NativeBody(std::optional<std::uint64_t> batch_threshold, std::unique_ptr<const NativeProgram> program,
                       std::vector<std::uint8_t> pure_flags, std::uint64_t n_outputs,
                       std::vector<LaneProgram> lane_programs, LaneThresholds thresholds)
    : batch_threshold_(batch_threshold),
      program_(std::move(program)),
      pure_flags_(std::move(pure_flags)),
      pure_slots_(pure_slot_list(pure_flags_)),
      n_outputs_(n_outputs),
      lane_programs_(std::move(lane_programs)),
      thresholds_(thresholds) {}

// With no lane programs the plan is skipped and 0 is returned, so every instance runs one lane at
// a time. The offers keep the order of lane_programs_, so run.program indexes both.
std::uint64_t NativeBody::run_lane_plan(CallMode mode, std::uint64_t threshold, const BatchLayout& layout,
                                        const LaneBuffers& buffers) const {
    if (lane_programs_.empty()) return 0;
    const std::vector<LaneOffer> offers = lane_offers(lane_programs_, mode);
    const LanePlan plan = plan_lanes(offers, threshold, layout.instances());
    const LaneBody body{pure_slots_, n_args(), n_outputs_};
    for (const LaneRun& run : plan.runs) {
        run_lanes(lane_programs_[run.program], mode, run.first, run.end, layout, buffers, body);
    }
    return plan.one_lane_from;
}

// A prolog lane run reads pure-argument rows and writes states; it has no input states and no
// outputs.
void NativeBody::prolog_batch(std::span<const double> pure_args, std::span<double> states,
                              const BatchLayout& layout) const {
    if (layout.instances() == 0) return;
    const std::uint64_t from =
        run_lane_plan(CallMode::Prolog, thresholds_.prolog, layout, {pure_args, std::nullopt, states, std::nullopt});
    prolog_instances(pure_args, states, layout, from);
}

void NativeBody::main_batch(std::span<const double> args, std::span<const double> states, std::span<double> out,
                            const BatchLayout& layout) const {
    if (layout.instances() == 0) return;
    const std::uint64_t from = run_lane_plan(CallMode::Main, thresholds_.main, layout, {args, states, std::nullopt, out});
    main_instances(args, states, out, layout, from);
}

void NativeBody::run_points(std::span<double> work, std::span<const double> block, std::uint64_t stride,
                            std::span<double> out, std::uint64_t first, std::uint64_t end) const {
    program_->run_points(block, stride, first, end, work, out, n_outputs_);
}

// The whole of args is one point, so its size serves as the stride. Only the program's first w
// work values are passed; the argument area after them is not used here.
void NativeBody::eval_with_work(std::span<const double> args, std::span<double> work, std::span<double> out) const {
    const std::uint64_t w = program_->work_len();
    if (work.size() < w) fatal_range_end(w, work.size());
    run_points(work.first(w), args, args.size(), out, 0, 1);
}

// The program's inputs are built in the argument area after the first w work values. Each nonzero
// flag takes the next pure argument in order, and every other argument is NaN. For example, flags
// {1,0,1} with pure_args {x,y} give inputs {x,NaN,y}.
void NativeBody::prolog(std::span<const double> pure_args, std::span<double> work, std::span<double> state) const {
    const NativeProgram& p = *program_;
    const std::uint64_t w = p.work_len();
    if (work.size() < w) fatal_mid_gt_len();
    const std::uint64_t a = n_args();
    if (work.size() - w < a) fatal_range_end(w + a, work.size());
    std::span<double> args = work.subspan(w, a);
    std::size_t next = 0;
    for (std::uint64_t i = 0; i < a; ++i) {
        if (pure_flags_[i] != 0) {
            if (next >= pure_args.size()) fatal("one value per pure argument");
            args[i] = pure_args[next++];
        } else {
            args[i] = kQuietNan;
        }
    }
    // The prolog chunks leave the state in work slots [0, s), which is why s must fit in w before
    // the copy.
    p.run_chunks(p.chunks(CallMode::Prolog), args, work.first(w));
    const std::uint64_t s = p.state_len;
    if (state.size() < s) fatal_range_end(s, state.size());
    if (w < s) fatal_range_end(s, w);
    std::copy_n(work.begin(), s, state.begin());
}

void NativeBody::main(std::span<const double> args, std::span<const double> state, std::span<double> work,
                      std::span<double> out) const {
    const NativeProgram& p = *program_;
    const std::uint64_t w = p.work_len(), s = p.state_len;
    if (w > work.size()) fatal_range_end(w, work.size());
    if (s > w) fatal_range_end(s, w);
    if (s > state.size()) fatal_range_end(s, state.size());
    // The state goes back into the same slots the prolog copied it from, so the main chunks read
    // the prolog's values. The checks above keep s within work, the program's work and state.
    std::copy_n(state.begin(), s, work.begin());
    const std::span<double> program_work = work.first(w);
    p.run_chunks(p.chunks(CallMode::Main), args, program_work);
    const std::span<const ValueRef> refs = p.outputs(n_outputs_);
    for (std::uint64_t j = 0; j < refs.size(); ++j) {
        // Output refs that name an input read args, and refs past args read NaN, through output().
        out[check_index(j, out.size())] = p.output(refs[j], program_work, args);
    }
}

void NativeBody::eval_batch(std::span<const double> args, std::uint64_t rows, std::uint64_t arg_stride,
                            std::span<double> out) const {
    const std::uint64_t w = program_->work_len();
    // Without a batch threshold, lane groups run first and the calling thread runs the rest one
    // lane at a time, from `from` to rows.
    if (!batch_threshold_) {
        const BatchLayout layout{std::nullopt, rows, arg_stride, 0};
        const std::uint64_t from =
            run_lane_plan(CallMode::Eval, thresholds_.eval, layout, {args, std::nullopt, std::nullopt, out});
        with_scratch(kCalleeWorkArray, w, 0.0,
                     [&](std::span<double> work) { run_points(work, args, arg_stride, out, from, rows); });
        return;
    }
    // Rows are split only when there are at least two of them, there is something to write, and
    // the estimated ops reach the threshold. For example, 50 tape ops × 40 rows = 2000 meets a
    // threshold of 1000.
    const bool parallel = rows >= 2 && n_outputs_ != 0 && program_->tape_ops * rows >= *batch_threshold_;
    if (!parallel) {
        with_scratch(kCalleeWorkArray, w, 0.0,
                     [&](std::span<double> work) { run_points(work, args, arg_stride, out, 0, rows); });
        return;
    }
    // Each task takes its own slices of args and out, and its own work array from with_scratch,
    // then runs its points with indices counted from the start of its slice.
    NativeProgram::for_each_point_task(rows, [&](std::uint64_t first, std::uint64_t end) {
        check_range(first * arg_stride, end * arg_stride, args.size());
        check_range(first * n_outputs_, end * n_outputs_, out.size());
        std::span<const double> block = args.subspan(first * arg_stride, (end - first) * arg_stride);
        std::span<double> res = out.subspan(first * n_outputs_, (end - first) * n_outputs_);
        with_scratch(kCalleeWorkArray, w, 0.0, [&](std::span<double> work) {
            run_points(work, block, arg_stride, res, 0, end - first);
        });
    });
}

}  // namespace kelto::jit
