// Native evaluation: one point on the calling thread, many points on the
// worker pool.
#include <algorithm>
#include <bit>

#include "base/fatal.h"
#include "host/host.h"
#include "runtime/program.h"
#include "tape/scratch.h"
#include "semantics/semantics.h"
#include "threads/tasks.h"

namespace kelto::jit {
namespace {

[[noreturn]] void fail_unprepared() { fatal("buffers not prepared by this tape"); }

// Runs `count` points one after another on one work array: point i reads the
// `width` inputs at inputs + i x width (at least inputs_needed of them) and
// writes its outputs at out + i x outputs. The checks of `run` are made once
// for all points, and so is the choice of how outputs are copied.
void run_points(const NativeProgram& p, const double* inputs, std::size_t width, std::size_t count,
                std::span<double> work, double* out) {
    if (work.size() < p.layout.work_len || width < p.lanes * p.inputs_needed) fail_unprepared();
    const ValueRef* outputs = p.output_map.data();
    const std::size_t m = p.output_map.size();
    const ChunkEntry* first_chunk = p.entry_points.data();
    const ChunkEntry* end_chunk = first_chunk + p.entry_points.size();
    const void* context = &p.callees;
    const HostErrorSlot& errors = host_error_slot();
    double* w = work.data();
    auto read_output = [&](ValueRef r, const double* in) {
        if (!r.is_input()) return w[check_index(r.raw, work.size())];
        return r.index() < width ? in[r.index()] : kQuietNan;
    };
    if (count == 1) {
        for (const ChunkEntry* entry = first_chunk; entry != end_chunk; ++entry) {
            (*entry)(w, inputs, context);
            raise_host_error(errors);
        }
        for (std::size_t j = 0; j < m; ++j) out[j] = read_output(outputs[j], inputs);
        return;
    }
    bool all_slots = true;
    for (std::size_t j = 0; j < m; ++j) {
        all_slots = all_slots && !outputs[j].is_input();
        read_output(outputs[j], inputs);  // a slot past the work array fails before any point runs
    }
    auto each_point = [&](auto copy_outputs) {
        const double* in = inputs;
        for (std::size_t i = 0; i < count; ++i, in += width, out += m) {
            for (const ChunkEntry* entry = first_chunk; entry != end_chunk; ++entry) {
                (*entry)(w, in, context);
                raise_host_error(errors);
            }
            copy_outputs(in, out);
        }
    };
    if (all_slots) {
        each_point([&](const double*, double* o) {
            for (std::size_t j = 0; j < m; ++j) o[j] = w[outputs[j].raw];
        });
    } else {
        each_point([&](const double* in, double* o) {
            for (std::size_t j = 0; j < m; ++j) o[j] = read_output(outputs[j], in);
        });
    }
}

}  // namespace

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
    run_points(*this, inputs.data(), inputs.size(), 1, work, out.data());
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
                run_points(*this, in.data(), d, count, work, res.data());
                return;
            }
            std::vector<double> rows(count * padded, kQuietNan);
            for (std::size_t i = 0; i < count; ++i) {
                std::copy_n(in.begin() + i * d, d, rows.begin() + i * padded);
            }
            run_points(*this, rows.data(), padded, count, work, res.data());
        });
    });
}

}  // namespace kelto::jit
