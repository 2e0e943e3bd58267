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

// Copies the outputs of one point by the runs; every slot they read lies in `w`.
inline void copy_by_runs(std::span<const OutputRun> runs, const double* w, const double* in, std::size_t stride, double* o) {
    for (const OutputRun& run : runs) {
        const ValueRef r = run.source;
        if (r.is_input()) {
            o[run.first] = r.index() < stride ? in[r.index()] : kQuietNan;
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
    if (work.size() < layout.work_len || stride < lanes * inputs_needed) fail_unprepared();
    if (n_outputs > output_map.size()) fatal_range_end(n_outputs, output_map.size());
    // All outputs wanted and some of them planned in blocks: one check of the
    // highest slot, then the outputs are copied by runs.
    const bool by_runs = outputs_in_blocks && n_outputs == output_map.size();
    if (end - first == 1 && (first + 1) * n_outputs <= out.size()) {
        // One point: nothing to set up for later points, outputs read as
        // they are copied.
        const double* in = block.data() + first * stride;
        double* o = out.data() + first * n_outputs;
        const HostErrorSlot& errors = host_error_slot();
        for (ChunkEntry entry : entry_points) {
            entry(work.data(), in, &callees);
            raise_host_error(errors);
        }
        if (by_runs) {
            if (output_slots_end > work.size()) check_index(output_slots_end - 1, work.size());
            copy_by_runs(output_runs, work.data(), in, stride, o);
            return;
        }
        for (std::size_t j = 0; j < n_outputs; ++j) {
            const ValueRef r = output_map[j];
            o[j] = !r.is_input() ? work[check_index(r.raw, work.size())] : r.index() < stride ? in[r.index()] : kQuietNan;
        }
        return;
    }
    if (by_runs && output_slots_end > work.size()) check_index(output_slots_end - 1, work.size());
    const ValueRef* outputs = output_map.data();
    const ChunkEntry* first_chunk = entry_points.data();
    const ChunkEntry* end_chunk = first_chunk + entry_points.size();
    const void* context = &callees;
    const HostErrorSlot& errors = host_error_slot();
    double* w = work.data();
    auto run_chunks_on = [&](const double* in) {
        for (const ChunkEntry* entry = first_chunk; entry != end_chunk; ++entry) {
            (*entry)(w, in, context);
            raise_host_error(errors);
        }
    };
    auto read_output = [&](ValueRef r, const double* in) {
        if (!r.is_input()) return w[check_index(r.raw, work.size())];
        return r.index() < stride ? in[r.index()] : kQuietNan;
    };
    // The points whose inputs and outputs lie inside their arrays run; the
    // first that does not fails after them, as the range checks have it.
    std::size_t fit = end;
    if (stride != 0) fit = std::min(fit, block.size() / stride);
    if (n_outputs != 0) fit = std::min(fit, out.size() / n_outputs);
    bool all_slots = true;
    for (std::size_t j = 0; j < n_outputs && !by_runs; ++j) {
        all_slots = all_slots && !outputs[j].is_input();
        read_output(outputs[j], block.data());  // a slot past the work array fails before any point runs
    }
    auto each_point = [&](auto copy_outputs) {
        for (std::size_t pt = first; pt < fit; ++pt) {
            const double* in = block.data() + pt * stride;
            run_chunks_on(in);
            copy_outputs(in, out.data() + pt * n_outputs);
        }
    };
    if (by_runs) {
        each_point([&](const double* in, double* o) { copy_by_runs(output_runs, w, in, stride, o); });
    } else if (all_slots) {
        each_point([&](const double*, double* o) {
            for (std::size_t j = 0; j < n_outputs; ++j) o[j] = w[outputs[j].raw];
        });
    } else {
        each_point([&](const double* in, double* o) {
            for (std::size_t j = 0; j < n_outputs; ++j) o[j] = read_output(outputs[j], in);
        });
    }
    if (fit < end) {
        check_range(fit * stride, fit * stride + stride, block.size());
        check_index(out.size(), out.size());
    }
}

void NativeProgram::run_chunks(std::size_t first, std::size_t end, std::span<const double> inputs,
                               std::span<double> work) const {
    if (work.size() < layout.work_len || inputs.size() < lanes * inputs_needed) fail_unprepared();
    if (end < first) fatal_range_order(first, end);
    if (end > entry_points.size()) fatal_range_end(end, entry_points.size());
    HostErrorSlot& errors = host_error_slot();
    for (std::size_t c = first; c < end; ++c) {
        entry_points[c](work.data(), inputs.data(), &callees);
        raise_host_error(errors);
    }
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
    const std::size_t threads = std::max<std::size_t>(1, task_threads());
    const std::size_t per_task = n < 4 * threads ? 1 : std::min<std::size_t>(n / (4 * threads), 4096);
    const std::size_t padded = std::max<std::size_t>(inputs_needed, d);
    const std::size_t tasks = (n + per_task - 1) / per_task;
    for_each_task(tasks, [&](std::size_t t) {
        const std::size_t first = t * per_task;
        const std::size_t count = std::min(n, first + per_task) - first;
        std::span<const double> in = values.subspan(first * d, count * d);
        std::span<double> res = out.subspan(first * m, count * m);
        with_scratch(layout.work_len, 0.0, [&](std::span<double> work) {
            if (padded == d) {
                run_points(in, d, 0, count, work, res, m);
                return;
            }
            std::vector<double> rows(count * padded, kQuietNan);
            for (std::size_t i = 0; i < count; ++i) {
                std::copy_n(in.begin() + i * d, d, rows.begin() + i * padded);
            }
            run_points(rows, padded, 0, count, work, res, m);
        });
    });
}

}  // namespace kelto::jit
