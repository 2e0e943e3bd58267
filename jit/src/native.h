// Native programs: one tape compiled to x86-64 machine code, the settings of a
// compile and its failure value, and the runners that evaluate the code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "abi.h"
#include "executable_memory.h"
#include "native_error.h"
#include "tape/body.h"
#include "tape/tape.h"

namespace kelto::jit {

using CompileConfig = kelto::CompileConfig;

// Sizes of a native work array, in f64 values: value slots, then the staging
// area up to aux_end, then scratch; work_len is their total, at least 1.
struct WorkLayout {
    std::uint64_t slots_len = 0;
    std::uint64_t aux_end = 0;
    std::uint64_t scratch_len = 0;
    std::uint64_t work_len = 1;
};

// The record generated code hands to the call callbacks, one per call op.
struct CallDescriptor {
    std::uint64_t callee = 0;
    std::uint64_t mode = 0;
    std::uint64_t instances = 0;
    std::uint64_t arg_stride = 0;
    std::uint64_t refs_per_instance = 0;
    std::uint64_t outputs_per_instance = 0;
    std::uint64_t gather_offset = 0;
    std::uint64_t dst = 0;
    std::uint64_t state_slot = 0;
    std::uint64_t values_len = 0;
    std::uint64_t scratch_start = 0;
    std::uint64_t scratch_len = 0;
    std::uint64_t cost = 0;
    std::uint64_t arg_refs = 0;   // address of an owned ValueRef list, 0 when staged by the chunk
    std::uint64_t positions = 0;  // address of an owned position list, 0 when absent
    std::uint64_t inputs_len = 0;
};
static_assert(sizeof(CallDescriptor) == 128);

// The record generated code hands to host_kernel, one per kernel op.
struct KernelDescriptor {
    std::uint64_t kind = 1;  // 0 Gemv, 1 Gemm, 2 Solve
    std::uint64_t d1 = 0, d2 = 0, d3 = 0;
    // Per operand (first, second, addend): base 0 work array, 1 inputs, 2 absent; byte offset.
    std::uint64_t first_base = 2, first_offset = 0;
    std::uint64_t second_base = 2, second_offset = 0;
    std::uint64_t addend_base = 2, addend_offset = 0;
    std::uint64_t words = 0;  // address of the epilogue words, 0 for a plain product
    std::uint64_t out_offset = 0;
    std::uint64_t scratch_offset = 0;
    std::uint64_t scratch_len = 0;
};
static_assert(sizeof(KernelDescriptor) == 112);

// Everything one chunk emission yields. Descriptors are reserved for their exact
// count before emission, so the addresses built into the code stay valid when
// the vectors move.
struct ChunkCode {
    std::vector<std::uint8_t> code;
    std::vector<CallDescriptor> calls;
    std::vector<KernelDescriptor> kernels;
    std::vector<std::vector<std::uint32_t>> owned;
};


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
    // Runs chunks [first, end).
    void run_chunks(std::size_t first, std::size_t end, std::span<const double> inputs, std::span<double> work) const;
    // Evaluates values.size() / d vectors of d values on the worker pool; `out`
    // becomes their outputs back to back.
    void eval_many(std::span<const double> values, std::size_t d, std::vector<double>& out) const;
    // As eval_many, into a caller's array of exactly (values.size() / d) x outputs values.
    void eval_many_into(std::span<const double> values, std::size_t d, std::span<double> out) const;
};

using CompileResult = NativeResult<std::unique_ptr<NativeProgram>>;

// Lowers, emits and places one tape as a one-lane program. `extra_live` value
// ids stay live to the end like outputs.
CompileResult compile_native_program(const Tape& tape, const CompileConfig& config,
                                     std::span<const std::uint32_t> extra_live = {});

// The same pipeline for a program of two or four lanes; Unsupported when the
// lowered tape holds a call or a dense kernel.
CompileResult compile_lane_program(const Tape& tape, const CompileConfig& config, std::uint64_t lanes);

// The handle callee bodies receive to make native forms of themselves: it
// compiles bodies under `config`, queues background jobs when the config asks
// for them, and files variant forms under the config's key without the
// background term.
NativeCompiler native_compiler(const CompileConfig& config);

// The native form of one callee body: from its extern cache, else its own
// native form, else its tape compiled, else the body itself.
NativeResult<std::shared_ptr<const FunctionBody>> native_callee(const std::shared_ptr<const FunctionBody>& body,
                                                                const NativeCompiler& compiler,
                                                                const CompileConfig& config);
// native_callee for each body in order; the first failure ends the list.
NativeResult<std::vector<std::shared_ptr<const FunctionBody>>> native_callees(
    std::span<const std::shared_ptr<const FunctionBody>> bodies, const NativeCompiler& compiler,
    const CompileConfig& config);

}  // namespace kelto::jit
