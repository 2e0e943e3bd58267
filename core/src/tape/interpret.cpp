// The tape interpreter: walks a tape's ops in order over caller buffers.
//
// Work array layout: slots [0, n_slots), then the gather area (gather_len
// values), then scratch to the end of the array. Operands are read in place
// wherever their layout allows; only lists and short input runs are copied
// into the gather area. Nothing here allocates.
#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include "base/fatal.h"
#include "semantics/semantics.h"
#include "simd/simd.h"
#include "tape/body.h"
#include "tape/call.h"
#include "tape/eval.h"
#include "tape/parallel.h"

namespace kelto {
namespace {

// Returns `len` pool words from `start`, checking the whole range against the pool first, so
// subspan never sees a range past its end.
std::span<const std::uint32_t> pool_range(const Tape& tape, std::size_t start, std::size_t len) {
    check_range(start, start + len, tape.pool.size());
    return std::span<const std::uint32_t>(tape.pool).subspan(start, len);
}

// A resolved kernel operand: its values and, when read in place from the
// slots, the slot range it covers (for the overlap check).
struct Operand {
    // The operand's values: a view into the inputs, the gather area or the slots, depending on
    // where gather_block resolved the block.
    std::span<const double> values;
    // True only for a work run read in place; kernel_output checks only these operands for overlap
    // with the output block.
    bool in_slots = false;
    // First slot index of the values; meaningful only when in_slots is set.
    std::size_t slot_start = 0;
};

// One run of ops over one work array.
class Interpreter {
public:
    // Splits the caller's work array into the first n_slots values (the slots) and everything
    // after them (the gather area, then scratch). A work array shorter than n_slots is fatal here;
    // the sizes of the gather area and scratch are checked later by each op that uses them.
    Interpreter(const Tape& tape, std::span<const double> inputs, std::span<double> work) : tape_(tape), inputs_(inputs) {
        if (work.size() < tape.n_slots) fatal_mid_gt_len();
        slots_ = work.first(tape.n_slots);
        rest_ = work.subspan(tape.n_slots);
    }

    // Executes ops [from, to) in order. A whole parallel stage goes to exec_stage when it ends at
    // or before `to` and its cost passes should_parallelize.
    void run(std::size_t from, std::size_t to);

private:
    // Resolves a reference with read_value against the inputs and slots, so an input index past
    // the given inputs reads NaN.
    double value(ValueRef r) const { return read_value(r, inputs_, slots_); }
    double value(const TapeOp& op, std::size_t i) const { return value(op.operand(i)); }

    // Copies the listed references into the gather area from its start.
    std::span<const double> gather_list(std::size_t start, std::size_t count) {
        // Always writes from rest_[0], so each gather overwrites the previous one. Dot therefore
        // fetches both of its halves in one call.
        std::span<const std::uint32_t> refs = pool_range(tape_, start, count);
        check_range(0, count, rest_.size());
        for (std::size_t j = 0; j < count; ++j) rest_[j] = value(ValueRef{refs[j]});
        return rest_.first(count);
    }

    // Resolves one block into an Operand. Gathered blocks are placed at `cursor` in `area`, which
    // then moves past them; blocks read in place leave it unchanged.
    Operand operand(std::span<double> area, BlockMode mode, std::uint32_t start, std::size_t count,
                    std::size_t& cursor) const;
    // Returns the output span of a kernel; a null or non-slot operand in `reads` is not checked.
    std::span<double> kernel_output(std::size_t dst, std::size_t width, std::initializer_list<const Operand*> reads);

    void exec(std::size_t i);
    void exec_gemv(const TapeOp& op, std::size_t dst);
    void exec_gemm(const TapeOp& op, std::size_t dst);
    void exec_solve(const TapeOp& op, std::size_t dst);
    void exec_call(std::size_t i);
    void exec_stage(const Stage& stage);

    const Tape& tape_;
    std::span<const double> inputs_;
    std::span<double> slots_;
    std::span<double> rest_;  // the gather area, then the scratch
};

void Interpreter::run(std::size_t from, std::size_t to) {
    if (from >= to) return;
    const std::vector<Stage>& stages = tape_.stages;
    // Needs stages sorted by `first`: this finds the first stage that starts at or after `from`. A
    // stage that begins before `from` is never matched, so its remaining ops run one by one.
    auto cursor = std::lower_bound(stages.begin(), stages.end(), from,
                                   [](const Stage& s, std::size_t op) { return s.first < op; });
    // Ops and dst entries below `checked` exist; past it the checked access
    // reports the index after every earlier op has run.
    const std::size_t checked = std::min({to, tape_.ops.size(), tape_.dst.size()});
    for (std::size_t i = from; i < to;) {
        if (i >= checked) {
            (void)at(tape_.ops, i);
            (void)at(tape_.dst, i);
        }
        // The cursor advances whenever a stage's first op is reached, whether or not the stage
        // runs in parallel. A stage that is skipped then runs op by op, and the next stage can
        // still match.
        if (cursor != stages.end() && cursor->first == i) {
            const Stage& stage = *cursor++;
            // Example: a stage [10, 20) with to = 15 is not run as a stage; ops 10 to 14 run
            // serially instead.
            if (stage.end <= to && should_parallelize(stage.cost)) {
                exec_stage(stage);
                i = stage.end;
                continue;
            }
        }
        exec(i);
        ++i;
    }
}

// Scalar kinds compute `r` and store it at slots_[dst]. Call, kernel and solve kinds write their
// own outputs and return before that store.
void Interpreter::exec(std::size_t i) {
    const TapeOp& op = tape_.ops[i];
    std::size_t dst = tape_.dst[i];
    double r;
    switch (op.kind()) {
        case OpKind::Const: r = op.const_value(); break;
        case OpKind::Add: r = value(op, 0) + value(op, 1); break;
        case OpKind::Mul: r = value(op, 0) * value(op, 1); break;
        case OpKind::MulAdd: r = (value(op, 0) * value(op, 1)) + value(op, 2); break;
        case OpKind::Sub: r = value(op, 0) - value(op, 1); break;
        case OpKind::Neg: r = neg_eval(value(op, 0)); break;
        case OpKind::Powi: r = powi_eval(value(op, 0), op.powi_exponent()); break;
        case OpKind::Unary: r = unary_eval(op.unary_kind(), value(op, 0)); break;
        case OpKind::Binary: r = binary_eval(op.binary_kind(), value(op, 0), value(op, 1)); break;
        case OpKind::Cmp: r = cmp_eval(op.cmp_kind(), value(op, 0), value(op, 1)); break;
        case OpKind::Select:
            // Only the taken operand is read.
            r = select_takes_then(value(op, 0)) ? value(op, 1) : value(op, 2);
            break;
        // The count pool words are copied into the gather area, then reduced.
        case OpKind::Reduce: r = reduce_values(op.reduce_kind(), gather_list(op.list_start(), op.list_count())); break;
        case OpKind::Dot: {
            std::size_t n = op.list_count();
            std::span<const double> ab = gather_list(op.list_start(), 2 * n);
            // The first n gathered values are one vector and the next n the other. For n = 3, pool
            // words start..start+5 give ab[0..2] dotted with ab[3..5].
            r = dot(ab.first(n), ab.subspan(n));
            break;
        }
        case OpKind::Call:
        case OpKind::CallProlog: exec_call(i); return;
        case OpKind::Gemv: exec_gemv(op, dst); return;
        case OpKind::Gemm: exec_gemm(op, dst); return;
        case OpKind::Solve: exec_solve(op, dst); return;
        // Reached by unknown codes, including the 255 that kind() returns for a word 0 past the
        // byte range.
        default: fatal_unreachable("tape op kind code out of range");
    }
    // The dst index is checked against the slots only, so a scalar result can never land in the
    // gather area.
    slots_[check_index(dst, slots_.size())] = r;
}

Operand Interpreter::operand(std::span<double> area, BlockMode mode, std::uint32_t start, std::size_t count,
                             std::size_t& cursor) const {
    // Input runs and work runs come back as offsets to be read in place. Pool lists, and input
    // runs that reach past the given inputs, come back as offsets into `area`.
    ResolvedBlock b = gather_block(inputs_, slots_, area, tape_.pool, mode, start, count, cursor);
    switch (b.source) {
        case BlockSourceKind::Inputs:
            check_range(b.offset, b.offset + count, inputs_.size());
            // Inputs are never written by a kernel, so in_slots stays false and no overlap check
            // applies.
            return Operand{inputs_.subspan(b.offset, count)};
        case BlockSourceKind::Gather:
            check_range(b.offset, b.offset + count, area.size());
            return Operand{area.subspan(b.offset, count)};
        case BlockSourceKind::Slots:
            // The compiler only emits work runs inside the slots; a run past
            // them would read the gather area or beyond, so it is checked.
            check_range(b.offset, b.offset + count, slots_.size());
            return Operand{slots_.subspan(b.offset, count), true, b.offset};
    }
    fatal_unreachable("block source out of range");
}

// The output block [dst, dst + width) of a kernel, after checking it against
// the slots and against every operand block the kernel reads in place there.
std::span<double> Interpreter::kernel_output(std::size_t dst, std::size_t width,
                                             std::initializer_list<const Operand*> reads) {
    // The overlap test compares half-open ranges [dst, end) and [slot_start, o_end). With dst = 10
    // and width 4, an operand on slots 12..15 overlaps (14 > 12 and 15 > 10) and is fatal. An
    // operand on slots 14..17 fails 14 > 14 and passes.
    std::size_t end = dst + width;
    if (end > slots_.size()) fatal("kernel output block past the work array");
    for (const Operand* o : reads) {
        if (o == nullptr || !o->in_slots) continue;
        std::size_t o_end = o->slot_start + o->values.size();
        if (end > o->slot_start && o_end > dst) fatal("kernel reads its own output block");
    }
    return slots_.subspan(dst, width);
}

// Blocks are gathered into all of rest_, not just the gather_len prefix: a at the start, then x,
// then the addend. Gemm does the same.
void Interpreter::exec_gemv(const TapeOp& op, std::size_t dst) {
    GemvOp g = op.as_gemv();
    std::size_t rows = g.rows, cols = g.cols;
    std::size_t cursor = 0;
    Operand a = operand(rest_, g.a.mode, g.a.start, rows * cols, cursor);
    Operand x = operand(rest_, g.x.mode, g.x.start, cols, cursor);
    Operand addend;
    // An addend is resolved only when the AddendMode names a block. Otherwise `addend` stays
    // default-constructed: empty, and skipped by the overlap check.
    if (std::optional<BlockMode> m = addend_block(g.addend)) addend = operand(rest_, *m, g.addend_start, rows, cursor);
    std::span<double> out = kernel_output(dst, rows, {&a, &x, &addend});
    if (g.addend == AddendMode::NoEpilogue) {
        matvec(a.values, x.values, rows, cols, out);
        return;
    }
    // One epilogue word per output row. Its pool range is checked before matvec runs, so a bad
    // range fails before the output is touched.
    std::span<const std::uint32_t> words = pool_range(tape_, g.words_start, rows);
    matvec(a.values, x.values, rows, cols, out);
    if (g.addend == AddendMode::EpilogueOnly) {
        // EpilogueOnly passes no addend: a null pointer with length 0.
        apply_epilogue(words, nullptr, 0, out);
    } else {
        apply_epilogue(words, addend.values.data(), addend.values.size(), out);
    }
}

// The b block holds n * k values, matching the k-contiguous rows that matmul_nt reads.
void Interpreter::exec_gemm(const TapeOp& op, std::size_t dst) {
    GemmOp g = op.as_gemm();
    std::size_t m = g.m, k = g.k, n = g.n;
    std::size_t cursor = 0;
    Operand a = operand(rest_, g.a.mode, g.a.start, m * k, cursor);
    Operand b = operand(rest_, g.b.mode, g.b.start, n * k, cursor);
    Operand addend;
    if (std::optional<BlockMode> mode = addend_block(g.addend)) {
        addend = operand(rest_, *mode, g.addend_start, m * n, cursor);
    }
    std::span<double> out = kernel_output(dst, m * n, {&a, &b, &addend});
    if (g.addend == AddendMode::NoEpilogue) {
        matmul_nt(a.values, b.values, m, k, n, out);
        return;
    }
    std::span<const std::uint32_t> words = pool_range(tape_, g.words_start, m * n);
    // With EpilogueOnly, `addend` was never resolved, so the length passed next is 0.
    const double* side = g.addend == AddendMode::EpilogueOnly ? nullptr : addend.values.data();
    matmul_nt_epilogue(a.values, b.values, m, k, n, side, addend.values.size(), words, out);
}

// Gathers into the gather_len prefix only and keeps the rest of rest_ as scratch for the solver's
// workspace. A and B carry n * n and n * nrhs values per batch entry.
void Interpreter::exec_solve(const TapeOp& op, std::size_t dst) {
    SolveOp s = op.as_solve();
    if (rest_.size() < tape_.gather_len) fatal_mid_gt_len();
    std::span<double> area = rest_.first(tape_.gather_len);
    std::span<double> scratch = rest_.subspan(tape_.gather_len);
    std::size_t n = s.n, k = s.nrhs, batch = s.batch;
    std::size_t cursor = 0;
    Operand a = operand(area, s.a.mode, s.a.start, n * n * batch, cursor);
    Operand b = operand(area, s.b.mode, s.b.start, n * k * batch, cursor);
    std::span<double> out = kernel_output(dst, n * k * batch, {&a, &b});
    // The workspace length is computed from n and nrhs alone; batch does not enter it.
    std::size_t work_len = solve_workspace_len(n, k);
    check_range(0, work_len, scratch.size());
    solve_batch(a.values, b.values, n, k, batch, out, scratch.first(work_len));
}

// A single call op: the callee works in the scratch after the gather area.
void Interpreter::exec_call(std::size_t i) {
    // Runs every instance [0, instances) of the call serially. It uses the gather area, with the
    // scratch after it as the callee's work space.
    const CallBundle bundle = decode_call(tape_, i);
    if (rest_.size() < tape_.gather_len) fatal_mid_gt_len();
    run_call(bundle, slots_, rest_.first(tape_.gather_len), inputs_, 0, bundle.instances,
             rest_.subspan(tape_.gather_len));
}

void Interpreter::exec_stage(const Stage& stage) {
    // Passes the stage's op count and first op; a rest_ shorter than gather_len is fatal before
    // the stage starts.
    if (rest_.size() < tape_.gather_len) fatal_range_end(tape_.gather_len, rest_.size());
    run_stage(stage.end - stage.first, tape_, stage.first, slots_, rest_.first(tape_.gather_len), inputs_);
}

// An output reference to a slot is checked against the whole work array.
void write_outputs(const Tape& tape, std::span<const double> inputs, std::span<const double> work,
                   std::span<double> out) {
    // Expects `out` to already have one entry per output; eval checks this with check_out_len, and
    // eval_to_vec resizes instead.
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = read_value(tape.outputs[j], inputs, work);
}

void check_out_len(const Tape& tape, std::span<double> out) {
    if (out.size() != tape.outputs.size()) {
        fatal_assert_eq(out.size(), tape.outputs.size(), "output buffer of the wrong size");
    }
}

// Collects the input indices an op reads.
struct InputCollector {
    const Tape& tape;
    std::vector<std::uint32_t>& found;

    void ref(ValueRef r) {
        if (r.is_input()) found.push_back(r.index());
    }
    void refs(std::span<const std::uint32_t> words) {
        for (std::uint32_t w : words) ref(ValueRef{w});
    }
    void list(std::uint32_t start, std::size_t count) { refs(tape.pool_slice(start, count)); }
    // An input run contributes every index start..start+count-1, even past the inputs a run will
    // be given. Work runs contribute nothing. Duplicates are kept here and removed by main_inputs.
    void block(BlockMode mode, std::uint32_t start, std::size_t count) {
        // A mode outside the enum resolves to a work run here, like gather_block.
        BlockSource src = tape.block_source(mode, start, count);
        switch (src.mode) {
            case BlockMode::InputRun:
                for (std::size_t j = 0; j < count; ++j) found.push_back(static_cast<std::uint32_t>(start + j));
                break;
            case BlockMode::PoolList: refs(src.refs); break;
            case BlockMode::WorkRun: break;
        }
    }
};

// Narrows a width to 32 bits; a width above UINT32_MAX is fatal rather than truncated.
std::uint32_t to_width(std::uint64_t width) {
    if (width > std::numeric_limits<std::uint32_t>::max()) fatal("op width does not fit in 32 bits");
    return static_cast<std::uint32_t>(width);
}

}  // namespace

ResolvedBlock gather_block(std::span<const double> inputs, std::span<const double> slots, std::span<double> area,
                           std::span<const std::uint32_t> pool, BlockMode mode, std::uint32_t start,
                           std::size_t count, std::size_t& cursor) {
    switch (mode) {
        case BlockMode::InputRun: {
            // Read in place only when all `count` inputs exist. For example, with 5 inputs, start
            // 3 and count 4, 5 < 7, so inputs[3], inputs[4], NaN and NaN are copied to
            // area[cursor..cursor+3].
            if (inputs.size() >= start + count) return {BlockSourceKind::Inputs, start};
            std::size_t at = cursor;
            check_range(at, at + count, area.size());
            for (std::size_t j = 0; j < count; ++j) {
                std::size_t k = start + j;
                area[at + j] = k < inputs.size() ? inputs[k] : kQuietNan;
            }
            cursor += count;
            return {BlockSourceKind::Gather, at};
        }
        case BlockMode::PoolList: {
            check_range(start, start + count, pool.size());
            std::size_t at = cursor;
            check_range(at, at + count, area.size());
            for (std::size_t j = 0; j < count; ++j) area[at + j] = read_value(ValueRef{pool[start + j]}, inputs, slots);
            cursor += count;
            return {BlockSourceKind::Gather, at};
        }
        // Not range-checked here; Interpreter::operand checks a slot run against the slots.
        case BlockMode::WorkRun: return {BlockSourceKind::Slots, start};
    }
    // Any other mode word reads the slots, as the block queries do.
    return {BlockSourceKind::Slots, start};
}

// The dispatch loop starts on a cache line of its own: where the linker puts
// it otherwise depends on unrelated code, and interpreted evaluation ran 6 %
// slower after a change elsewhere moved it by 32 bytes.
[[gnu::aligned(64)]] void Tape::interpret(std::span<const double> inputs, std::span<double> work, std::size_t from,
                                          std::size_t to) const {
    // A fresh Interpreter for every call, so no state carries over between runs except what is in
    // `work`.
    Interpreter(*this, inputs, work).run(from, to);
}

// Runs every op from the first, then reads the output references against the whole work array.
void Tape::eval(std::span<const double> inputs, std::span<double> work, std::span<double> out) const {
    if (work.size() < work_len()) fatal("work buffer too short");
    check_out_len(*this, out);
    interpret(inputs, work, 0, ops.size());
    write_outputs(*this, inputs, work, out);
}

void tape_eval_entry(const Tape& tape, std::span<const double> inputs, std::span<double> work,
                     std::span<double> out) {
    tape.eval(inputs, work, out);
}

void eval_main(const Tape& tape, std::span<const double> inputs, std::span<double> work, std::span<double> out) {
    // Skips the first prolog_len ops. The slots they write must still hold what an earlier run of
    // them left in `work`.
    if (work.size() < tape.work_len()) fatal("eval_main requires a work buffer prepared by eval_prolog");
    check_out_len(tape, out);
    tape.interpret(inputs, work, tape.prolog_len, tape.ops.size());
    write_outputs(tape, inputs, work, out);
}

void Tape::eval_to_vec(std::span<const double> inputs, std::vector<double>& work, std::vector<double>& out) const {
    // Grows `work`, zero-filled, only when it is too short, and never shrinks it. `out` is resized
    // to the output count rather than checked.
    if (work.size() < work_len()) work.resize(work_len(), 0.0);
    interpret(inputs, work, 0, ops.size());
    out.resize(outputs.size());
    write_outputs(*this, inputs, work, out);
}

// The sorted, duplicate-free input indices read by ops from prolog_len onward and by the output
// references; inputs read only by prolog ops are left out.
std::vector<std::uint32_t> Tape::main_inputs() const {
    std::vector<std::uint32_t> found;
    InputCollector collect{*this, found};
    for (std::size_t i = prolog_len; i < ops.size(); ++i) for_each_operand(ops[i], collect);
    for (ValueRef r : outputs) {
        if (r.is_input()) found.push_back(r.index());
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::span<const std::uint32_t> Tape::pool_slice(std::size_t start, std::size_t len) const {
    return pool_range(*this, start, len);
}

BlockSource Tape::block_source(BlockMode mode, std::uint32_t start, std::size_t count) const {
    switch (mode) {
        case BlockMode::InputRun: return BlockSource{BlockMode::InputRun, start, {}};
        // Only pool lists carry their references, and their range is checked against the pool.
        case BlockMode::PoolList: return BlockSource{BlockMode::PoolList, start, pool_slice(start, count)};
        case BlockMode::WorkRun: break;
    }
    return BlockSource{BlockMode::WorkRun, start, {}};
}

std::uint32_t Tape::op_width(std::size_t i) const {
    const TapeOp& op = at(ops, i);
    // op_result_width gives no width only for CallProlog, so the fallback below reads the op as
    // one.
    if (std::optional<std::uint64_t> width = op_result_width(op)) return to_width(*width);
    // A prolog's width is its instances times its body's state length.
    const CallPrologOp c = op.as_call_prolog();
    const std::shared_ptr<const FunctionBody>& body = at(bodies, c.body);
    if (!body) fatal("a call names a body");
    // Example: 3 instances of a body whose state_len is 5 give a width of 15.
    return to_width(std::uint64_t{c.instances} * body->state_len());
}

}  // namespace kelto
