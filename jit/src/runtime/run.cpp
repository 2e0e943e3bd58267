// Native evaluation: one point on the calling thread, many points on the
// worker pool.
#include <algorithm>

#include "base/fatal.h"
#include "host/host.h"
#include "runtime/program.h"
#include "tape/scratch.h"
#include "semantics/semantics.h"
#include "threads/tasks.h"

namespace kelto::jit {

void fail_unprepared() { fatal("buffers not prepared by this tape"); }

std::vector<OutputRun> plan_outputs(std::span<const ValueRef> map) {
    std::vector<OutputRun> runs;
    for (std::size_t j = 0; j < map.size(); ++j) {
        const ValueRef r = map[j];
        if (!r.is_input() && !runs.empty()) {
            OutputRun& last = runs.back();
            if (!last.source.is_input() && last.source.raw + last.count == r.raw) {
                ++last.count;
                continue;
            }
        }
        runs.push_back(OutputRun{static_cast<std::uint32_t>(j), 1, r});
    }
    return runs;
}

namespace {

// Calls the entries in order on (work, inputs, context) and raises a failure
// a call callback parked, after each.
inline void call_entries(std::span<const ChunkEntry> entries, double* work, const double* inputs,
                         const void* context, const HostErrorSlot& errors) {
    for (ChunkEntry entry : entries) {
        entry(work, inputs, context);
        raise_host_error(errors);
    }
}

// Copies the outputs of one point by the runs; every slot they read lies in `w`.
inline void copy_by_runs(std::span<const OutputRun> runs, const double* w, std::span<const double> in, double* o) {
    for (const OutputRun& run : runs) {
        const ValueRef r = run.source;
        if (r.is_input()) {
            o[run.first] = NativeProgram::input_value(in, r.index());
        } else if (run.count == 1) {
            o[run.first] = w[r.raw];
        } else {
            std::copy_n(w + r.raw, run.count, o + run.first);
        }
    }
}

}  // namespace

void NativeProgram::run_points(std::span<const double> block, std::size_t stride, std::size_t first,
                               std::size_t end, std::span<double> work, std::span<double> out,
                               std::size_t n_outputs) const {
    if (first >= end) return;
    check_range(first * stride, first * stride + stride, block.size());
    check_buffers(work.size(), stride);
    const std::span<const ValueRef> refs = outputs(n_outputs);
    // All outputs wanted and some of them planned in blocks: one check of the
    // highest slot, then the outputs are copied by runs.
    const bool by_runs = outputs_in_blocks && n_outputs == output_map.size();
    auto check_run_slots = [&] {
        if (output_slots_end > work.size()) check_index(output_slots_end - 1, work.size());
    };
    if (end - first == 1 && (first + 1) * n_outputs <= out.size()) {
        // One point: nothing to set up for later points, outputs read as
        // they are copied.
        const std::span<const double> in = block.subspan(first * stride, stride);
        double* o = out.data() + first * n_outputs;
        call_entries(entry_points, work.data(), in.data(), &callees, error_slot());
        if (by_runs) {
            check_run_slots();
            copy_by_runs(output_runs, work.data(), in, o);
            return;
        }
        for (std::size_t j = 0; j < n_outputs; ++j) o[j] = output(refs[j], work, in);
        return;
    }
    const std::span<const ChunkEntry> entries = entry_points;
    const void* context = &callees;
    const HostErrorSlot& errors = error_slot();
    // A slot past the work array fails before any point runs.
    bool all_slots = true;
    if (by_runs) {
        check_run_slots();
    } else {
        for (ValueRef r : refs) {
            all_slots = all_slots && !r.is_input();
            if (!r.is_input()) check_index(r.raw, work.size());
        }
    }
    // The points whose inputs and outputs lie inside their arrays run; the
    // first that does not fails after them, as the range checks have it.
    std::size_t fit = end;
    if (stride != 0) fit = std::min(fit, block.size() / stride);
    if (n_outputs != 0) fit = std::min(fit, out.size() / n_outputs);
    double* w = work.data();
    auto each_point = [&](auto copy_outputs) {
        for (std::size_t pt = first; pt < fit; ++pt) {
            const std::span<const double> in = block.subspan(pt * stride, stride);
            call_entries(entries, w, in.data(), context, errors);
            copy_outputs(in, out.data() + pt * n_outputs);
        }
    };
    if (by_runs) {
        each_point([&](std::span<const double> in, double* o) { copy_by_runs(output_runs, w, in, o); });
    } else if (all_slots) {
        each_point([&](std::span<const double>, double* o) {
            for (std::size_t j = 0; j < n_outputs; ++j) o[j] = w[refs[j].raw];
        });
    } else {
        each_point([&](std::span<const double> in, double* o) {
            for (std::size_t j = 0; j < n_outputs; ++j) o[j] = output(refs[j], work, in);
        });
    }
    if (fit < end) {
        check_range(fit * stride, fit * stride + stride, block.size());
        check_index(out.size(), out.size());
    }
}

void NativeProgram::run_chunks(ChunkRange range, std::span<const double> inputs, std::span<double> work) const {
    check_buffers(work.size(), inputs.size());
    if (range.end < range.first) fatal_range_order(range.first, range.end);
    if (range.end > entry_points.size()) fatal_range_end(range.end, entry_points.size());
    call_entries(std::span<const ChunkEntry>(entry_points).subspan(range.first, range.end - range.first), work.data(),
                 inputs.data(), &callees, error_slot());
}

void NativeProgram::run(std::span<const double> inputs, std::span<double> work, std::span<double> out) const {
    if (out.size() != output_map.size()) fatal_assert_eq(out.size(), output_map.size(), "output buffer of the wrong size");
    run_points(inputs, inputs.size(), 0, 1, work, out, out.size());
}

void NativeProgram::eval_many(std::span<const double> values, std::size_t d, std::vector<double>& out) const {
    out.clear();
    if (d == 0) return;
    out.assign(values.size() / d * output_map.size(), 0.0);
    eval_many_into(values, d, out);
}

void NativeProgram::eval_many_into(std::span<const double> values, std::size_t d, std::span<double> out) const {
    if (d == 0) return;
    const std::size_t n = values.size() / d;
    const std::size_t m = output_map.size();
    if (n == 0 || m == 0) return;
    if (out.size() != n * m) fatal_assert_eq(out.size(), n * m, "output buffer of the wrong size");
    eval_rows_into(rows_over(values.first(n * d), d), rows_over(out, m));
}

namespace {

// Rows [first, end) of `in` on the calling thread into the same rows of `out`,
// on one work array, a block at a time where the rows are strided.
void run_rows(const NativeProgram& program, const ReadRows& in, const WriteRows& out, std::size_t first,
              std::size_t end) {
    // An input ref at or past in.cols reads NaN: a point shorter than the
    // inputs the code reads is padded to them.
    const std::size_t pitch = std::max<std::size_t>(program.inputs_needed, in.cols);
    const std::size_t m = out.cols;
    with_scratch("the program's work array", program.layout.work_len, 0.0, [&](std::span<double> work) {
        for_each_row_block(in, out, first, end, pitch, kQuietNan,
                           [&](std::span<const double> block, std::span<double> res, std::size_t count) {
                               program.run_points(block, pitch, 0, count, work, res, m);
                           });
    });
}

// Whether rows of `in` and `out` make a batch to run at all: fatal when their
// shapes disagree with each other or with the program.
bool rows_to_run(const NativeProgram& program, const ReadRows& in, const WriteRows& out) {
    const std::size_t m = program.output_map.size();
    if (in.cols == 0 || in.rows == 0 || m == 0) return false;
    if (out.rows != in.rows || out.cols != m) {
        fatal_assert_eq(out.rows * out.cols, in.rows * m, "output rows of the wrong shape");
    }
    return true;
}

}  // namespace

void NativeProgram::eval_rows_into(const ReadRows& in, const WriteRows& out) const {
    if (!rows_to_run(*this, in, out)) return;
    for_each_point_task(
        in.rows, [&](std::size_t first, std::size_t end) { run_rows(*this, in, out, first, end); }, point_ns);
}

void NativeProgram::eval_rows_here(const ReadRows& in, const WriteRows& out) const {
    if (rows_to_run(*this, in, out)) run_rows(*this, in, out, 0, in.rows);
}

void NativeProgram::eval_rows_watched(const ReadRows& in, const WriteRows& out, TaskRef watch) const {
    if (!rows_to_run(*this, in, out)) return;
    for_each_point_task_watched(
        in.rows, [&](std::size_t first, std::size_t end) { run_rows(*this, in, out, first, end); }, point_ns, watch);
}

}  // namespace kelto::jit
