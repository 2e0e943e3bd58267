// Native programs: one tape compiled to x86-64 machine code, with the records
// its code addresses, and the runners that evaluate the code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "host/descriptors.h"
#include "x86/abi.h"
#include "x86/executable_memory.h"
#include "tape/body.h"
#include "tape/tape.h"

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

    std::uint64_t work_len() const { return layout.work_len; }

    // One evaluation: `work` of at least work_len() values, `inputs` of at least
    // lanes x inputs_needed values, `out` of one value per output.
    void run(std::span<const double> inputs, std::span<double> work, std::span<double> out) const;
    // Points [first, end) of `block`, point p's inputs at p x stride, one after
    // another on `work`: every chunk, then outputs j < n_outputs to
    // out[p x n_outputs + j]. An input ref at or past the stride reads NaN.
    // The one point loop of programs, batches and callee bodies.
    void run_points(std::span<const double> block, std::size_t stride, std::size_t first, std::size_t end,
                    std::span<double> work, std::span<double> out, std::size_t n_outputs) const;
    // Runs chunks [first, end).
    void run_chunks(std::size_t first, std::size_t end, std::span<const double> inputs, std::span<double> work) const;
    // Evaluates values.size() / d vectors of d values on the worker pool; `out`
    // becomes their outputs back to back.
    void eval_many(std::span<const double> values, std::size_t d, std::vector<double>& out) const;
    // As eval_many, into a caller's array of exactly (values.size() / d) x outputs values.
    void eval_many_into(std::span<const double> values, std::size_t d, std::span<double> out) const;
};

// Fatal "buffers not prepared by this tape": a work array, inputs block or
// argument area shorter than a program needs.
[[noreturn]] void fail_unprepared();

}  // namespace kelto::jit
