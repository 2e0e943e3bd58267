/*
 * Decodes Call and CallProlog ops into CallBundles and runs them. decode_call reads an op's fields
 * and its argument references from the tape's pool, resolves the body and prices it with
 * call_cost; run_call gathers each instance's arguments into the gather area, then passes the rows
 * to the body's single or batch operation by mode, writing outputs or prolog states at dst in the
 * slots. run_call_group either runs its bundles one after another or splits all their instances
 * into chunk-sized tasks for parallel_for, and run_stage decodes consecutive call ops into such a
 * group. call_footprint works out, without running anything, the slot ranges a call reads and
 * writes.
 */
#include "tape/call.h"

#include <algorithm>
#include <string>

#include "base/fatal.h"
#include "tape/eval.h"
#include "tape/parallel.h"
#include "tape/scratch.h"

namespace kelto {
namespace {

[[noreturn]] void fatal_past_area() { fatal_assert("k < self.1"); }
[[noreturn]] void fatal_past_array() { fatal_assert("at + n <= self.1"); }

// [at, at + n) of `all`; fatal when it runs past the end.
template <class T>
std::span<T> block(std::span<T> all, std::uint64_t at, std::uint64_t n) {
    // Tests n against size - at so that at + n is never computed and cannot wrap.
    if (at > all.size() || n > all.size() - at) fatal_past_array();
    return all.subspan(at, n);
}

const FunctionBody& body_at(const Tape& tape, std::uint32_t index) {
    const std::shared_ptr<const FunctionBody>& body = at(tape.bodies, index);
    // A call naming an empty body entry is fatal.
    if (!body) fatal("a call names a body");
    return *body;
}

// Copies the argument references of rows [start, end) into their rows of the
// gather area. Positions a map leaves out are not written: the operation in
// use does not read them.
void gather_args(const CallBundle& b, std::span<const double> slots, std::span<double> gather,
                 std::span<const double> inputs, std::uint64_t start, std::uint64_t end) {
    std::span<const std::uint32_t> refs = *b.args;
    // References per instance, e.g. 12 refs over 3 instances gives 4; zero instances divides by 1
    // rather than 0.
    const std::uint64_t per = refs.size() / std::max<std::uint64_t>(b.instances, 1);
    for (std::uint64_t v = start; v < end; ++v) {
        check_range(v * per, v * per + per, refs.size());
        std::span<const std::uint32_t> row = refs.subspan(v * per, per);
        // Row v of this call starts v * arg_stride values past gather_offset.
        const std::uint64_t base = b.gather_offset + v * b.arg_stride;
        // With a map, reference i lands at position map[i], e.g. positions {0, 2} put reference 1
        // at base + 2, and only the first min(map size, per) references are placed.
        const std::uint64_t n = b.positions ? std::min<std::uint64_t>(b.positions->size(), per) : per;
        for (std::uint64_t i = 0; i < n; ++i) {
            ValueRef r{row[i]};
            // Slot references are checked against the slots; input references are left to
            // read_value.
            if (!r.is_input() && r.raw >= slots.size()) fatal_past_area();
            std::uint64_t k = base + (b.positions ? (*b.positions)[i] : i);
            if (k >= gather.size()) fatal_past_area();
            gather[k] = read_value(r, inputs, slots);
        }
    }
}

}  // namespace

std::uint64_t call_cost(const FunctionBody& body, OpKind kind, bool with_state) {
    // CallProlog prices the prolog, a Call with a state the main part, any other Call a whole
    // evaluation.
    const CallMode mode = kind == OpKind::CallProlog ? CallMode::Prolog : with_state ? CallMode::Main : CallMode::Eval;
    // At least 1 so that a free body still adds to a group's cost.
    return std::max<std::uint64_t>(body.cost(mode), 1);
}

CallBundle decode_call(const Tape& tape, std::size_t i) {
    const TapeOp& op = at(tape.ops, i);
    CallBundle b;
    std::uint64_t refs_per_instance = 0;
    std::uint32_t args_start = 0;
    switch (op.kind()) {
        case OpKind::Call: {
            const CallOp c = op.as_call();
            b.body = &body_at(tape, c.body);
            b.instances = c.instances;
            b.arg_stride = c.arg_stride;
            refs_per_instance = c.refs_per_instance;
            // A map is present only when map_start is not kNone.
            if (c.map_start != kNone) b.positions = tape.pool_slice(c.map_start, c.refs_per_instance);
            b.outputs_per_instance = c.outputs_per_instance;
            b.state_slot = c.state_slot;
            // A state slot means the prolog already ran, so the call finishes from states.
            b.mode = c.state_slot != kNone ? CallMode::Main : CallMode::Eval;
            b.gather_offset = c.gather_offset;
            args_start = c.args_start;
            break;
        }
        case OpKind::CallProlog: {
            const CallPrologOp c = op.as_call_prolog();
            b.body = &body_at(tape, c.body);
            b.instances = c.instances;
            // Prolog rows have no map: each row is exactly its arguments.
            b.arg_stride = refs_per_instance = c.args_per_instance;
            // A prolog call's outputs are its states.
            b.outputs_per_instance = b.body->state_len();
            b.state_slot = 0;
            b.mode = CallMode::Prolog;
            b.gather_offset = c.gather_offset;
            args_start = c.args_start;
            break;
        }
        default: fatal("op " + std::to_string(i) + " is not a call");
    }
    // One span covering all instances' references, instance-major.
    b.args = tape.pool_slice(args_start, b.instances * refs_per_instance);
    b.dst = at(tape.dst, i);
    // The bundle's cost is the per-instance cost times the instance count.
    b.cost = b.instances * call_cost(*b.body, op.kind(), b.mode == CallMode::Main);
    return b;
}

void run_call(const CallBundle& b, std::span<double> slots, std::span<double> gather, std::span<const double> inputs,
              std::uint64_t start, std::uint64_t end, std::span<double> scratch) {
    const FunctionBody& body = *b.body;
    const std::uint64_t expected = b.mode == CallMode::Prolog ? body.state_len() : body.n_outputs();
    // The body's current output or state count must match the one the op was compiled with, since
    // dst and state ranges were laid out from it.
    if (expected != b.outputs_per_instance) {
        fatal_assert_eq(expected, b.outputs_per_instance, "bundle changed since compile");
    }
    // A reversed or empty range gives zero rows, which reach the batch forms with nothing to do.
    const std::uint64_t rows = end > start ? end - start : 0;
    if (b.args && rows > 0) gather_args(b, slots, gather, inputs, start, end);

    // Rows [start, end) of this call's part of the gather area.
    std::span<const double> args = block(std::span<const double>(gather), b.gather_offset + start * b.arg_stride,
                                         rows * b.arg_stride);
    std::span<double> out = block(slots, b.dst + start * b.outputs_per_instance, rows * b.outputs_per_instance);
    switch (b.mode) {
        case CallMode::Eval:
            // One instance works in the caller's scratch; several go to the batch forms, which
            // draw pooled buffers.
            if (rows == 1) {
                body.eval_with_work(args, scratch, out);
            } else {
                body.eval_batch(args, rows, b.arg_stride, out);
            }
            return;
        case CallMode::Main: {
            const std::uint64_t s = body.state_len();
            // States of Main rows lie packed state_len apart from state_slot.
            std::span<const double> states = block(std::span<const double>(slots), b.state_slot + start * s, rows * s);
            if (rows == 1) {
                body.main(args, states, scratch, out);
            } else {
                // No remap: instance i uses row i, with states packed at stride s.
                body.main_batch(args, states, out, BatchLayout{std::nullopt, rows, b.arg_stride, s});
            }
            return;
        }
        case CallMode::Prolog:
            if (rows == 1) {
                body.prolog(args, scratch, out);
            } else {
                // The prolog's states are written into out at dst.
                body.prolog_batch(args, out, BatchLayout{std::nullopt, rows, b.arg_stride, body.state_len()});
            }
            return;
    }
    fatal_unreachable("call mode");
}

void run_call_group(std::span<const CallBundle> bundles, std::span<double> slots, std::span<double> gather,
                    std::span<const double> inputs) {
    std::uint64_t cost = 0, total = 0;
    for (const CallBundle& b : bundles) {
        cost += b.cost;
        total += b.instances;
    }
    auto run_rows = [&](const CallBundle& b, std::uint64_t start, std::uint64_t end) {
        // Each row range draws a buffer of the callee's own work_len.
        with_scratch(kCalleeWorkArray, b.body->work_len(), 0.0,
                     [&](std::span<double> work) { run_call(b, slots, gather, inputs, start, end, work); });
    };
    // Below the parallel threshold the bundles run in order, each in one range.
    if (!should_parallelize(cost)) {
        for (const CallBundle& b : bundles) run_rows(b, 0, b.instances);
        return;
    }
    // Each bundle splits into ceil(instances / chunk) tasks, e.g. chunk 64 and bundles of 100 and
    // 30 instances give 2 + 1 = 3 tasks.
    const std::uint64_t chunk = parallel_chunk_rows(total);
    if (chunk == 0) fatal_divide_by_zero();
    std::uint64_t tasks = 0;
    for (const CallBundle& b : bundles) tasks += (b.instances + chunk - 1) / chunk;
    // Task t is chunk t of the call whose chunks it falls into.
    parallel_for(tasks, cost, [&](std::uint64_t t) {
        for (const CallBundle& b : bundles) {
            const std::uint64_t n = (b.instances + chunk - 1) / chunk;
            if (t < n) {
                run_rows(b, t * chunk, std::min(t * chunk + chunk, b.instances));
                return;
            }
            t -= n;
        }
    });
}

void run_stage(std::size_t count, const Tape& tape, std::size_t first, std::span<double> slots,
               std::span<double> gather, std::span<const double> inputs) {
    std::vector<CallBundle> bundles;
    bundles.reserve(count);
    // Every op from first through first + count - 1 must be a call; decode_call is fatal
    // otherwise.
    for (std::size_t j = 0; j < count; ++j) bundles.push_back(decode_call(tape, first + j));
    run_call_group(bundles, slots, gather, inputs);
}

std::optional<CallFootprint> call_footprint(const Tape& tape, std::size_t i) {
    const TapeOp& op = at(tape.ops, i);
    const OpKind kind = op.kind();
    if (kind != OpKind::Call && kind != OpKind::CallProlog) return std::nullopt;
    CallFootprint f;
    std::uint32_t body_index = 0, args_start = 0, state_slot = kNone;
    std::uint64_t refs = 0, width = 0;
    if (kind == OpKind::Call) {
        const CallOp c = op.as_call();
        body_index = c.body;
        args_start = c.args_start;
        refs = std::uint64_t{c.instances} * c.refs_per_instance;
        state_slot = c.state_slot;
        f.instances = c.instances;
        width = std::uint64_t{c.instances} * c.outputs_per_instance;
    } else {
        const CallPrologOp c = op.as_call_prolog();
        body_index = c.body;
        args_start = c.args_start;
        refs = std::uint64_t{c.instances} * c.args_per_instance;
        f.instances = c.instances;
    }
    const FunctionBody& body = body_at(tape, body_index);
    // A prolog writes one state per instance.
    if (kind == OpKind::CallProlog) width = f.instances * body.state_len();
    for (std::uint32_t w : tape.pool_slice(args_start, refs)) {
        // Each slot reference reads one value; inputs lie outside the work array and are skipped.
        if (!ValueRef{w}.is_input()) f.reads.emplace_back(w, std::uint64_t{w} + 1);
    }
    // A Main call also reads every instance's state, packed from state_slot.
    if (state_slot != kNone) f.reads.emplace_back(state_slot, state_slot + f.instances * body.state_len());
    // Sorted ascending as CallFootprint requires; overlapping or repeated ranges are not merged.
    std::sort(f.reads.begin(), f.reads.end());
    const std::uint64_t dst = at(tape.dst, i);
    // The write covers [dst, dst + width): all outputs or states of all instances.
    f.write = {dst, dst + width};
    f.cost = f.instances * call_cost(body, kind, state_slot != kNone);
    return f;
}

}  // namespace kelto
