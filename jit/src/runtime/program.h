// Native programs: one tape compiled to x86-64 machine code, with the records
// its code addresses, and the runners that evaluate the code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "host/descriptors.h"
#include "host/host.h"
#include "semantics/semantics.h"
#include "tape/body.h"
#include "tape/strided.h"
#include "tape/tape.h"
#include "threads/tasks.h"
#include "x86/abi.h"
#include "x86/executable_memory.h"

namespace kelto::jit {

// Outputs [first, first + count) of a one-lane run read slots [slot, slot +
// count), or output `first` alone reads an input: the output map cut once into
// runs, so that a product's outputs are copied as one block.
struct OutputRun {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    ValueRef source;  // the first slot, or the input
};

// The runs of `map`, in output order.
std::vector<OutputRun> plan_outputs(std::span<const ValueRef> map);

// Chunks [first, end) of a program's entry points.
struct ChunkRange {
    std::size_t first = 0;
    std::size_t end = 0;
};

// What an op that calls a host function costs against an inline op in the
// costs that choose lane programs (runtime/lanes.cpp), which count host ops
// and not which functions they call. A point's cost, which decides where a
// batch runs, weighs each function by the table of tape/cost.h.
inline constexpr std::uint64_t kHostOpCost = 7;

// Fatal "buffers not prepared by this tape": a work array, inputs block or
// argument area shorter than a program needs.
[[noreturn]] void fail_unprepared();

struct NativeProgram {
    // Code holds the addresses of the descriptors and owned lists: a copy
    // would point into the original. Moves keep every element in place.
    NativeProgram() = default;
    NativeProgram(const NativeProgram&) = delete;
    NativeProgram& operator=(const NativeProgram&) = delete;
    NativeProgram(NativeProgram&&) = default;
    NativeProgram& operator=(NativeProgram&&) = default;

    std::vector<ChunkEntry> entry_points;  // prolog chunks first
    std::vector<std::pair<std::vector<CallDescriptor>, std::vector<KernelDescriptor>>> chunk_descriptors;
    std::vector<std::shared_ptr<const FunctionBody>> callees;  // its address is the host context
    std::vector<std::vector<std::uint32_t>> owned_lists;
    std::vector<ValueRef> output_map;
    std::vector<OutputRun> output_runs;   // the output map planned for one-lane runs
    std::uint64_t output_slots_end = 0;   // 1 + the highest slot the output map reads, 0 for none
    bool outputs_in_blocks = false;       // output_runs covers the map with fewer runs than outputs
    std::vector<std::uint32_t> prolog_input_ids;
    std::vector<std::uint32_t> main_input_ids;
    std::optional<ExecutableMemory> code;  // present once the program is built
    std::uint64_t prolog_chunks = 0;
    WorkLayout layout;
    std::uint64_t inputs_needed = 0;
    std::uint64_t tape_ops = 0;
    std::uint64_t state_len = 0;
    std::uint64_t lanes = 1;
    std::uint64_t prolog_ops = 0;
    std::uint64_t prolog_host_ops = 0;
    std::uint64_t main_ops = 0;
    std::uint64_t main_host_ops = 0;
    // Estimated cost of one point in a one-lane run, by the weights of
    // tape/cost.h summed (see op_cost in the compile pipeline): what a call of
    // this code adds to its caller's cost, as a callee body's cost does.
    std::uint64_t point_cost = 0;
    // Estimated nanoseconds of one point on one thread: the longer of its
    // critical path and its ops' issue time, by the same weights (see
    // count_ops in the compile pipeline). It decides where a batch runs.
    std::uint64_t point_ns = 0;

    std::uint64_t work_len() const { return layout.work_len; }

    // ---- How the code runs. Every runner of a program (its own point loops,
    // native bodies, lane runs) takes these rules from here.

    // The chunks of a call mode: the prolog's [0, prolog_chunks), the main
    // part's [prolog_chunks, end), all of them for Eval.
    ChunkRange chunks(CallMode mode) const {
        switch (mode) {
            case CallMode::Prolog: return {0, prolog_chunks};
            case CallMode::Main: return {prolog_chunks, entry_points.size()};
            case CallMode::Eval: break;
        }
        return {0, entry_points.size()};
    }
    // The slot a runner checks after every chunk: the calling thread's. Only
    // the call callbacks park failures, and only call ops reach them, so a
    // program without callees gets a slot that stays clear, without looking
    // the thread's up.
    const HostErrorSlot& error_slot() const {
        static constexpr HostErrorSlot kNeverParked;
        return callees.empty() ? kNeverParked : host_error_slot();
    }
    // Fatal "buffers not prepared by this tape" unless the work array holds
    // work_len() values and the inputs block lanes x inputs_needed.
    void check_buffers(std::size_t work_size, std::size_t inputs_size) const {
        if (work_size < layout.work_len || inputs_size < lanes * inputs_needed) fail_unprepared();
    }
    // The refs of outputs [0, n); a range error past the output map.
    std::span<const ValueRef> outputs(std::size_t n) const {
        if (n > output_map.size()) fatal_range_end(n, output_map.size());
        return std::span<const ValueRef>(output_map).first(n);
    }
    // Input i of a point whose inputs are `inputs`: NaN at or past their end.
    static double input_value(std::span<const double> inputs, std::size_t i) {
        return i < inputs.size() ? inputs[i] : kQuietNan;
    }
    // What output ref `r` reads after a one-lane run on `work` and `inputs`:
    // slot k is work[k] (an index error past the work array), input i is
    // input_value(inputs, i).
    double output(ValueRef r, std::span<const double> work, std::span<const double> inputs) const {
        return r.is_input() ? input_value(inputs, r.index()) : work[check_index(r.raw, work.size())];
    }
    // The same in lane `lane` of a lane run: slot k is work[k x lanes + lane],
    // and `inputs` are that lane's point.
    double lane_output(ValueRef r, std::span<const double> work, std::span<const double> inputs,
                       std::uint64_t lane) const {
        if (r.is_input()) return input_value(inputs, r.index());
        return work[check_index(std::uint64_t(r.raw) * lanes + lane, work.size())];
    }
    // Points [0, n) cut into tasks on the calling thread's pool, f(first, end)
    // per task: one point per task below 4 per pool thread, else n / (4 x
    // threads) points, at most 4096. Given the cost of a point, the pool
    // leaves them to the calling thread when waking workers would not pay,
    // and then f(0, n) runs them all at once; without one they are spread.
    template <class F>
    static void for_each_point_task(std::size_t n, F&& f, std::optional<std::uint64_t> point_cost = std::nullopt) {
        if (n == 0) return;
        const LoopCost cost = points_cost(n, point_cost);
        // Too little to spread anywhere: no pool is looked up, nor started.
        if (n == 1 || ThreadPool::never_spreads(cost)) {
            f(std::size_t{0}, n);
            return;
        }
        ThreadPool& pool = current_pool();
        const std::size_t per_task = points_per_task(n, pool);
        pool.run(
            (n + per_task - 1) / per_task,
            [&](std::uint64_t t) {
                const std::size_t first = static_cast<std::size_t>(t) * per_task;
                f(first, std::min(n, first + per_task));
            },
            cost, [&](std::uint64_t) { f(std::size_t{0}, n); });
    }
    // Estimated work of a task of points the pool leaves to a watched loop's
    // caller: the watch hears from it often, and it costs little to set up.
    static constexpr std::uint64_t kWatchedBlockNs = 4000;
    // As for_each_point_task, for a caller that holds what others wait for
    // (ThreadPool::run_watched): f runs once per task, and points the pool
    // leaves to the calling thread run in tasks of about kWatchedBlockNs.
    template <class F>
    static void for_each_point_task_watched(std::size_t n, F&& f, std::uint64_t point_cost, TaskRef watch) {
        if (n == 0) return;
        ThreadPool& pool = current_pool();
        const LoopCost cost = points_cost(n, point_cost);
        std::size_t per_task = points_per_task(n, pool);
        if (!pool.spreads((n + per_task - 1) / per_task, cost)) {
            per_task = static_cast<std::size_t>(kWatchedBlockNs / std::max<std::uint64_t>(1, point_cost));
            per_task = std::max<std::size_t>(1, per_task);
        }
        pool.run_watched(
            (n + per_task - 1) / per_task,
            [&](std::uint64_t t) {
                const std::size_t first = static_cast<std::size_t>(t) * per_task;
                f(first, std::min(n, first + per_task));
            },
            cost, watch);
    }
    // Every task is worth a draw of its own: one point when they are few,
    // n / (4 x threads) when they are many.
    static LoopCost points_cost(std::size_t n, std::optional<std::uint64_t> point_cost) {
        LoopCost cost{.grain = 1};
        if (point_cost) cost.nanoseconds = saturating_product(n, std::max<std::uint64_t>(1, *point_cost));
        return cost;
    }
    static std::size_t points_per_task(std::size_t n, const ThreadPool& pool) {
        const std::size_t threads = std::max<std::size_t>(1, pool.thread_count());
        return n < 4 * threads ? 1 : std::min<std::size_t>(n / (4 * threads), 4096);
    }

    // One evaluation: `work` of at least work_len() values, `inputs` of at least
    // lanes x inputs_needed values, `out` of one value per output.
    void run(std::span<const double> inputs, std::span<double> work, std::span<double> out) const;
    // Points [first, end) of `block`, point p's inputs at p x stride, one after
    // another on `work`: every chunk, then outputs j < n_outputs to
    // out[p x n_outputs + j]. An input ref at or past the stride reads NaN.
    // The one point loop of programs, batches and callee bodies.
    void run_points(std::span<const double> block, std::size_t stride, std::size_t first, std::size_t end,
                    std::span<double> work, std::span<double> out, std::size_t n_outputs) const;
    // Runs the chunks of `range` after the buffer check; a range error for a
    // range past the entry points.
    void run_chunks(ChunkRange range, std::span<const double> inputs, std::span<double> work) const;
    // Evaluates values.size() / d vectors of d values on the worker pool; `out`
    // becomes their outputs back to back.
    void eval_many(std::span<const double> values, std::size_t d, std::vector<double>& out) const;
    // As eval_many, into a caller's array of exactly (values.size() / d) x outputs values.
    void eval_many_into(std::span<const double> values, std::size_t d, std::span<double> out) const;
    // Evaluates the rows of `in` (a point each) on the worker pool into the
    // same rows of `out`, one value per output a row. Each task reads its
    // points and writes their outputs where they lie when the rows are
    // contiguous, else through a pooled block of its own, so that a strided
    // copy is spread like the work.
    void eval_rows_into(const ReadRows& in, const WriteRows& out) const;
    // As eval_rows_into, all on the calling thread.
    void eval_rows_here(const ReadRows& in, const WriteRows& out) const;
    // As eval_rows_into, for a caller that holds what others wait for:
    // watch(ns) hears how long the batch has run, as ThreadPool::run_watched
    // has it.
    void eval_rows_watched(const ReadRows& in, const WriteRows& out, TaskRef watch) const;
};

}  // namespace kelto::jit
