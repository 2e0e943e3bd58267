// The native compile pipeline: lowering, chunking, parallel emission and the
// layout of all chunks in one block of executable memory.
#include "pipeline/native.h"

#include <algorithm>

#include "threads/background.h"
#include "codegen/emit.h"
#include "codegen/lane_emit.h"
#include "base/fatal.h"
#include "x86/chunk_assembler.h"
#include "x86/cpu_flags.h"
#include "codegen/ir.h"
#include "semantics/semantics.h"
#include "runtime/native_body.h"
#include "threads/tasks.h"
#include "tape/body.h"
#include "tape/cost.h"

namespace kelto::jit {
namespace {

struct Chunk {
    std::size_t first = 0;
    std::size_t count = 0;
};

bool ends_group(const LoweredTape& ir, const IrOp& op) {
    return !(op.is_call() && ir.call(op).mark == GroupMark::Inside);
}

// Chunks of `limit` ops over [from, to); a chunk runs past the limit only to
// keep a group of batched calls whole.
void split_into_chunks(const LoweredTape& ir, std::size_t from, std::size_t to, std::uint64_t chunk_ops,
                       std::vector<Chunk>& out) {
    const std::uint64_t limit = chunk_ops == 0 ? 1 : chunk_ops;
    std::size_t start = from;
    for (std::size_t i = from; i < to; ++i) {
        if (i + 1 - start >= limit && ends_group(ir, ir.ops[i])) {
            out.push_back({start, i + 1 - start});
            start = i + 1;
        }
    }
    if (start < to) out.push_back({start, to - start});
}

std::uint64_t aux_area_len(const LoweredTape& ir, std::uint64_t lanes) {
    std::uint64_t need = 0;
    for (const IrOp& op : ir.ops) {
        std::uint64_t n = 0;
        if (op.kind == IrKind::Binary && host_function_for(op) == HostFn::None) {
            // An inline fmod's slow path: saved registers, operands and lane results.
            n = ChunkAssembler::fmod_staging_words(static_cast<Lanes>(lanes));
        } else if (lanes > 1) {
            // Per-lane host calls: packed arguments, the lane's list, the lane results.
            if (op.kind == IrKind::Reduce && host_function_for(op) != HostFn::None) {
                n = (lanes + 1) * op.extra + lanes;
            } else if (host_function_for(op) != HostFn::None) {
                n = 3 * lanes;
            }
        } else if (op.kind == IrKind::Reduce && host_function_for(op) != HostFn::None) {
            n = op.extra;
        } else if (op.is_call()) {
            // Staged arguments of instance i start at gather offset + i x stride.
            const IrCall& call = ir.call(op);
            n = call.gather_offset + std::uint64_t(call.instances) * call.arg_stride;
        } else if (op.kind == IrKind::Kernel) {
            for (const KernelOperand& o : ir.kernel(op).operands) n += o.refs.size();
        }
        need = std::max(need, n);
    }
    return need;
}

// Ascending distinct input indices, marked one by one.
class InputSet {
public:
    void add(std::uint32_t i) {
        if (i >= seen_.size()) seen_.resize(std::max<std::size_t>(i + 1, 2 * seen_.size()), 0);
        seen_[i] = 1;
    }
    std::uint64_t bound() const {
        for (std::size_t i = seen_.size(); i-- > 0;) {
            if (seen_[i]) return i + 1;
        }
        return 0;
    }
    std::vector<std::uint32_t> ids() const {
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < seen_.size(); ++i) {
            if (seen_[i]) out.push_back(static_cast<std::uint32_t>(i));
        }
        return out;
    }

private:
    std::vector<std::uint8_t> seen_;
};

}  // namespace

NativeCompiler native_compiler(const CompileConfig& config) {
    install_native_bodies();
    NativeCompiler compiler;
    // The function objects outlive this compile (a body may keep them to
    // compile later), so they own their config.
    auto shared = std::make_shared<const CompileConfig>(config);
    compiler.compile = [shared](const Tape& tape, std::span<const std::uint8_t> pure_flags,
                                std::uint64_t n_outputs) -> std::shared_ptr<const FunctionBody> {
        NativeResult<std::shared_ptr<const FunctionBody>> body = compile_native_body(tape, pure_flags, n_outputs, *shared);
        return body.ok() ? std::move(body.value()) : nullptr;
    };
    if (config.background_compile == 1) {
        compiler.spawn = [](std::function<void()> job) { submit_compile_job(OnceTask(std::move(job))); };
    }
    compiler.key = config.key() ^ (std::uint64_t{config.background_compile} << 61);
    return compiler;
}

NativeResult<std::shared_ptr<const FunctionBody>> native_callee(const std::shared_ptr<const FunctionBody>& body,
                                                                const NativeCompiler& compiler,
                                                                const CompileConfig& config) {
    if (ExternCache* cache = body->extern_cache()) {
        NativeBuild built = cache->get_or_compile(config.key(), body, compiler, config);
        if (built.error) return *built.error;
        return std::move(built.body);
    }
    if (std::shared_ptr<const FunctionBody> form = body->native_form(compiler)) return form;
    if (std::shared_ptr<const Tape> tape = body->tape()) {
        return compile_native_body(*tape, body->pure_flags(), body->n_outputs(), config);
    }
    return body;
}

NativeResult<std::vector<std::shared_ptr<const FunctionBody>>> native_callees(
    std::span<const std::shared_ptr<const FunctionBody>> bodies, const NativeCompiler& compiler,
    const CompileConfig& config) {
    std::vector<std::shared_ptr<const FunctionBody>> out;
    out.reserve(bodies.size());
    for (const std::shared_ptr<const FunctionBody>& body : bodies) {
        if (!body) fatal("a call names a body");
        NativeResult<std::shared_ptr<const FunctionBody>> form = native_callee(body, compiler, config);
        if (!form.ok()) return form.error();
        out.push_back(std::move(form.value()));
    }
    return out;
}

namespace {

// Every Kernel op's epilogue words copied into a list the program owns, whose
// address the op carries into its descriptor.
void own_epilogue_lists(NativeProgram& program, LoweredTape& lowered) {
    for (IrKernel& k : lowered.kernels) {
        if (!k.has_words) continue;
        program.owned_lists.push_back(k.words);
        k.words_address = reinterpret_cast<std::uint64_t>(program.owned_lists.back().data());
    }
}

// The lengths of a kernel's operand blocks in operand order; an input run
// carries no length: it follows from the operand's place and the dimensions.
std::array<std::uint64_t, 3> kernel_block_lens(const IrKernel& k) {
    const std::uint64_t c = k.output_count();
    switch (k.kind) {
        case KernelKind::Gemv: return {std::uint64_t(k.d1) * k.d2, k.d2, c};
        case KernelKind::Gemm: return {std::uint64_t(k.d1) * k.d2, std::uint64_t(k.d3) * k.d2, c};
        case KernelKind::Solve: return {std::uint64_t(k.d1) * k.d1 * k.d3, c, 0};
    }
    return {};
}

// Input sets: the inputs each part reads, and how many inputs a run needs
// (every input an op reads is in one of the two sets).
void record_input_sets(NativeProgram& program, const Tape& tape, const LoweredTape& lowered) {
    InputSet prolog_inputs, main_inputs;
    std::vector<std::uint32_t> used;
    for (std::size_t i = 0; i < lowered.ops.size(); ++i) {
        const IrOp& op = lowered.ops[i];
        InputSet& ids = i < lowered.split ? prolog_inputs : main_inputs;
        used.clear();
        lowered.values_used(op, used);
        for (std::uint32_t id : used) ids.add(id);
        if (op.kind != IrKind::Kernel) continue;
        const IrKernel& k = lowered.kernel(op);
        const std::array<std::uint64_t, 3> lens = kernel_block_lens(k);
        for (std::size_t j = 0; j < k.operands.size() && j < lens.size(); ++j) {
            const KernelOperand& o = k.operands[j];
            if (o.form != KernelOperand::Form::InputRun) continue;
            for (std::uint64_t s = 0; s < lens[j]; ++s) ids.add(static_cast<std::uint32_t>(o.start + s));
        }
    }
    std::uint64_t inputs_needed = 0;
    for (ValueRef r : tape.outputs) {
        if (r.is_input()) inputs_needed = std::max<std::uint64_t>(inputs_needed, std::uint64_t(r.index()) + 1);
    }
    program.inputs_needed = std::max({inputs_needed, prolog_inputs.bound(), main_inputs.bound()});
    program.prolog_input_ids = prolog_inputs.ids();
    program.main_input_ids = main_inputs.ids();
}

// The estimated cost of one op in a one-lane run, by the weights of
// tape/cost.h: a call's own share and its instances times its callee's cost,
// a dense kernel's own share and its multiply-adds.
std::uint64_t op_cost(const LoweredTape& lowered, const IrOp& op) {
    switch (op.kind) {
        case IrKind::CallEval:
        case IrKind::CallMain:
        case IrKind::CallProlog: return saturating_sum(kCallOpCost, lowered.call(op).cost);
        case IrKind::Kernel: {
            const IrKernel& k = lowered.kernel(op);
            switch (k.kind) {
                case KernelKind::Gemv: return gemv_op_cost(k.d1, k.d2);
                case KernelKind::Gemm: return gemm_op_cost(k.d1, k.d2, k.d3);
                case KernelKind::Solve: return solve_op_cost(k.d1, k.d2, k.d3);
            }
            return kKernelOpCost;
        }
        case IrKind::Powi: return powi_op_cost(op.exponent());
        case IrKind::Unary: return unary_op_cost(static_cast<UnaryKind>(op.code));
        case IrKind::Binary: return binary_op_cost(static_cast<BinaryKind>(op.code));
        case IrKind::Reduce: return reduce_op_cost(static_cast<ReduceKind>(op.code), op.extra);
        // A Dot's list holds both operands.
        case IrKind::Dot: return dot_op_cost(op.extra / 2);
        default: return kInlineOpCost;
    }
}

// What an op occupies the processor for while independent work overlaps it,
// in twentieths of its weight (the time of a dependent chain of such ops):
// inline arithmetic issues several ops a cycle (0.15), a host function
// overlaps little beyond its neighbours' waits (0.7), and calls and dense
// kernels run alone.
constexpr std::uint64_t kIssueShareOf = 20;
constexpr std::uint64_t kInlineIssueShare = 3;
constexpr std::uint64_t kHostIssueShare = 14;

// The ops of each part, those of them that call the host, and what a point
// costs: its ops' weights summed (point_cost), and its time on one thread
// (point_ns), the longer of its critical path (each op starting once its
// operands are ready and taking its weight) and the issue time of all its ops
// (each its share of its weight). Over expressions from long chains to wide
// trees of arithmetic and functions, one thread's measured time per point lay
// within 0.44 to 1.15 of point_ns; the weights summed gave 0.13 to 1.1, since
// a wide tree overlaps most of its ops.
void count_ops(NativeProgram& program, const Tape& tape, const LoweredTape& lowered) {
    std::vector<std::uint64_t> ready(tape.n_slots, 0);
    std::vector<std::uint32_t> read;
    std::uint64_t path = 0;
    std::uint64_t issue = 0;  // in twentieths
    for (std::size_t i = 0; i < lowered.ops.size(); ++i) {
        const IrOp& op = lowered.ops[i];
        const bool prolog = i < lowered.split;
        const bool host = host_function_for(op) != HostFn::None;
        (prolog ? program.prolog_ops : program.main_ops) += 1;
        if (host) (prolog ? program.prolog_host_ops : program.main_host_ops) += 1;
        const std::uint64_t weight = op_cost(lowered, op);
        program.point_cost = saturating_sum(program.point_cost, weight);
        read.clear();
        lowered.slots_used(op, read);
        std::uint64_t start = 0;
        for (std::uint32_t slot : read) start = std::max(start, slot < ready.size() ? ready[slot] : 0);
        const std::uint64_t end = saturating_sum(start, weight);
        const std::uint64_t width = lowered.width(op);
        if (op.dst + width > ready.size()) ready.resize(op.dst + width, 0);
        std::fill_n(ready.begin() + op.dst, width, end);
        path = std::max(path, end);
        const bool alone = op.is_call() || op.kind == IrKind::Kernel;
        const std::uint64_t share = alone ? kIssueShareOf : host ? kHostIssueShare : kInlineIssueShare;
        issue = saturating_sum(issue, saturating_product(weight, share));
    }
    program.point_ns = std::max(path, issue / kIssueShareOf + (issue % kIssueShareOf != 0 ? 1 : 0));
}

// The scratch a run needs: the largest callee work array or solve workspace.
std::uint64_t scratch_len(const NativeProgram& program, const LoweredTape& lowered) {
    std::uint64_t scratch = 0;
    for (const std::shared_ptr<const FunctionBody>& callee : program.callees) {
        scratch = std::max<std::uint64_t>(scratch, callee->work_len());
    }
    for (const IrOp& op : lowered.ops) {
        if (op.kind != IrKind::Kernel) continue;
        const IrKernel& k = lowered.kernel(op);
        if (k.kind == KernelKind::Solve) scratch = std::max<std::uint64_t>(scratch, solve_workspace_len(k.d1, k.d2));
    }
    return scratch;
}

// Value slots (lanes of each), the staging area, then scratch.
WorkLayout work_layout(const Tape& tape, const LoweredTape& lowered, std::uint64_t lanes, std::uint64_t scratch) {
    WorkLayout layout;
    layout.slots_len = std::uint64_t(tape.n_slots) * lanes;
    layout.aux_end = layout.slots_len + aux_area_len(lowered, lanes);
    layout.scratch_len = scratch;
    layout.work_len = std::max<std::uint64_t>(1, layout.aux_end + layout.scratch_len);
    return layout;
}

// Where each value's live range ends; the outputs and the extra ids stay live
// to the end.
LiveEnds value_ends(const Tape& tape, const LoweredTape& lowered, std::span<const std::uint32_t> extra_live) {
    std::vector<ValueRef> live_out(tape.outputs.begin(), tape.outputs.end());
    for (std::uint32_t v : extra_live) live_out.push_back(ValueRef::slot(v));
    return live_ends(lowered, tape.n_slots, live_out);
}

// Every chunk emitted on its own, in parallel; the codes in chunk order.
std::vector<ChunkCode> emit_chunks(const LoweredTape& lowered, std::span<const Chunk> chunks, const WorkLayout& layout,
                                   const LiveEnds& ends, std::uint64_t lanes) {
    std::vector<ChunkCode> codes(chunks.size());
    for_each_task(chunks.size(), [&](std::size_t c) {
        const Chunk& ch = chunks[c];
        switch (lanes) {
            case 1: codes[c] = emit_chunk(lowered, ch.first, ch.count, layout, ends); break;
            case 2: codes[c] = emit_chunk_x2(lowered, ch.first, ch.count, layout, ends); break;
            default: codes[c] = emit_chunk_x4(lowered, ch.first, ch.count, layout, ends); break;
        }
    });
    return codes;
}

// Placing chunks: each at the next 16-byte boundary of one block of
// executable memory, its descriptors and owned lists handed to the program,
// which gets the block and an entry point per chunk.
std::optional<NativeError> place_chunks(NativeProgram& program, std::vector<ChunkCode>& codes) {
    std::size_t reserve = 0;
    for (const ChunkCode& cc : codes) reserve += cc.code.size() + 15;
    std::vector<std::uint8_t> buffer;
    buffer.reserve(reserve);
    std::vector<std::size_t> offsets;
    offsets.reserve(codes.size());
    for (ChunkCode& cc : codes) {
        buffer.resize((buffer.size() + 15) & ~std::size_t{15}, 0);
        offsets.push_back(buffer.size());
        buffer.insert(buffer.end(), cc.code.begin(), cc.code.end());
        program.chunk_descriptors.emplace_back(std::move(cc.calls), std::move(cc.kernels));
        for (auto& list : cc.owned) program.owned_lists.push_back(std::move(list));
    }
    MemoryResult memory = make_executable(buffer);
    if (!memory.ok()) return NativeError::codegen(memory.error().message);
    program.code.emplace(std::move(memory.value()));
    program.entry_points.reserve(offsets.size());
    for (std::size_t off : offsets) program.entry_points.push_back(program.code->entry(off));
    return std::nullopt;
}

CompileResult compile_program(const Tape& tape, const CompileConfig& config, std::span<const std::uint32_t> extra_live,
                              std::uint64_t lanes) {
    LoweredTape lowered = lower_tape(tape);
    // Lane programs evaluate every op for all lanes in registers; calls and
    // dense kernels have no lane form. Refused before anything is compiled.
    if (lanes > 1 && (!lowered.calls.empty() || !lowered.kernels.empty())) return NativeError::unsupported();
    const std::size_t n = lowered.ops.size();
    const std::size_t split = lowered.split;
    if (split > n) fatal_index(split, n);
    if (n >= kEndPosition) fatal("an IrOp position fits 32 bits");

    auto program = std::make_unique<NativeProgram>();
    NativeResult<std::vector<std::shared_ptr<const FunctionBody>>> callees =
        native_callees(tape.bodies, native_compiler(config), config);
    if (!callees.ok()) return callees.error();
    program->callees = std::move(callees.value());
    own_epilogue_lists(*program, lowered);
    record_input_sets(*program, tape, lowered);
    count_ops(*program, tape, lowered);
    program->layout = work_layout(tape, lowered, lanes, scratch_len(*program, lowered));
    const LiveEnds ends = value_ends(tape, lowered, extra_live);

    std::vector<Chunk> chunks;
    split_into_chunks(lowered, 0, split, config.chunk_ops, chunks);
    program->prolog_chunks = chunks.size();
    split_into_chunks(lowered, split, n, config.chunk_ops, chunks);
    std::vector<ChunkCode> codes = emit_chunks(lowered, chunks, program->layout, ends, lanes);
    if (std::optional<NativeError> error = place_chunks(*program, codes)) return *error;

    program->output_map = tape.outputs;
    program->output_runs = plan_outputs(tape.outputs);
    program->outputs_in_blocks = program->output_runs.size() < program->output_map.size();
    for (ValueRef r : tape.outputs) {
        if (!r.is_input()) program->output_slots_end = std::max<std::uint64_t>(program->output_slots_end, r.raw + 1ull);
    }
    program->tape_ops = tape.ops.size();
    program->state_len = tape.state_len;
    program->lanes = lanes;
    return program;
}

}  // namespace

CompileResult compile_native_program(const Tape& tape, const CompileConfig& config,
                                     std::span<const std::uint32_t> extra_live) {
    return compile_program(tape, config, extra_live, 1);
}

CompileResult compile_lane_program(const Tape& tape, const CompileConfig& config, std::uint64_t lanes) {
    if (lanes != 2 && lanes != 4) fatal("lane programs have two or four lanes");
    return compile_program(tape, config, {}, lanes);
}

std::vector<std::unique_ptr<NativeProgram>> compile_lane_programs(const Tape& tape) {
    std::vector<std::unique_ptr<NativeProgram>> out;
    const CompileConfig config = lane_program_config();
    auto add = [&](std::uint64_t lanes) {
        CompileResult r = compile_lane_program(tape, config, lanes);
        if (r.ok()) out.push_back(std::move(r.value()));
    };
    if (cpu_flags().avx) add(4);
    add(2);
    return out;
}

std::vector<LaneProgram> build_lane_programs(const Tape& tape, std::uint64_t n_outputs, const CompileConfig& config,
                                             LaneThresholds& thresholds) {
    thresholds = LaneThresholds{};
    if (config.lane_mode == 2) return {};
    std::vector<LaneProgram> programs;
    for (std::unique_ptr<NativeProgram>& p : compile_lane_programs(tape)) {
        programs.push_back(to_lane_program(std::move(p), tape.state_len, n_outputs, config, thresholds));
    }
    return keep_cheaper_lane_programs(std::move(programs), thresholds);
}

namespace {

NativeBuild compile_for_core(const std::shared_ptr<const Tape>& tape, std::span<const std::uint8_t> pure_flags,
                             std::uint64_t n_outputs, const CompileConfig& config) {
    if (!tape) fatal("a body to compile has a tape");
    NativeResult<std::shared_ptr<const FunctionBody>> body = compile_native_body(*tape, pure_flags, n_outputs, config);
    if (!body.ok()) return NativeBuild{nullptr, body.error()};
    return NativeBuild{std::move(body.value()), std::nullopt};
}

}  // namespace

NativeResult<std::shared_ptr<const FunctionBody>> compile_native_body(const Tape& tape,
                                                                      std::span<const std::uint8_t> pure_flags,
                                                                      std::uint64_t n_outputs,
                                                                      const CompileConfig& config) {
    // Lane programs first: their op counts are the one-lane thresholds. A
    // failed one-lane compile discards them.
    LaneThresholds thresholds;
    std::vector<LaneProgram> lanes = build_lane_programs(tape, n_outputs, config, thresholds);
    CompileResult program = compile_native_program(tape, config);
    if (!program.ok()) return program.error();
    return std::shared_ptr<const FunctionBody>(std::make_shared<const NativeBody>(
        config.batch_threshold, std::move(program.value()),
        std::vector<std::uint8_t>(pure_flags.begin(), pure_flags.end()), n_outputs, std::move(lanes),
        thresholds));
}

void install_native_bodies() {
    static const bool installed = [] {
        install_native_body_compiler(&compile_for_core);
        return true;
    }();
    (void)installed;
}

}  // namespace kelto::jit
