// Lifting: a tape back into compile IR, and the compaction that follows a
// rewrite of the lifted program.
#include "compile/lift.h"

#include <bit>

#include "base/fatal.h"
#include "semantics/epilogue.h"
#include "semantics/semantics.h"

namespace kelto {
namespace {

// Appends the operands an op reads (for_each_operand) as IR operands.
struct OperandLifter {
    // The operand list and writer table shared with lift_tape for the op being lifted.
    const LiftTarget& target;

    void ref(ValueRef r) const { target.operands.push_back(lift_ref(target, r)); }
    void list(std::uint32_t start, std::size_t count) const {
        // Each pool word is read as a ValueRef, so it may name an input or a work slot.
        for (std::uint32_t word : target.tape.pool_slice(start, count)) ref(ValueRef{word});
    }
    void block(BlockMode mode, std::uint32_t start, std::size_t count) const { lift_block(target, mode, start, count); }
};

// A copy of `len` pool words from `start` as a list of the program.
std::uint32_t copy_list(IrProgram& p, const Tape& tape, std::uint32_t start, std::size_t len) {
    // Every call adds a new list, even for identical words, and returns its index in p.lists.
    std::span<const std::uint32_t> words = tape.pool_slice(start, len);
    p.lists.emplace_back(words.begin(), words.end());
    return static_cast<std::uint32_t>(p.lists.size() - 1);
}

// The node of `op` with its kind-specific fields; the caller sets its operands, width and purity.
IrNode node_of(IrProgram& p, const Tape& tape, const TapeOp& op, std::uint32_t width) {
    // Only Call, CallProlog, Gemv and Gemm use width; lists copied here are appended to p.lists
    // before the node itself is pushed.
    switch (op.kind()) {
        case OpKind::Const: return IrNode::constant(op.const_value());
        case OpKind::Powi: return IrNode::powi(op.powi_exponent());
        case OpKind::Unary: return IrNode::scalar(OpKind::Unary, static_cast<std::uint8_t>(op.unary_kind()));
        case OpKind::Binary: return IrNode::scalar(OpKind::Binary, static_cast<std::uint8_t>(op.binary_kind()));
        case OpKind::Cmp: return IrNode::scalar(OpKind::Cmp, static_cast<std::uint8_t>(op.cmp_kind()));
        case OpKind::Reduce: return IrNode::scalar(OpKind::Reduce, static_cast<std::uint8_t>(op.reduce_kind()));
        case OpKind::Dot: return IrNode::dot(op.list_count());
        case OpKind::Call: {
            const CallOp c = op.as_call();
            IrNode n = IrNode::call(c.body, c.instances, c.arg_stride, width);
            // The state slot's operand is not read by for_each_operand; lift_tape appends it after
            // the other operands.
            n.stateful = c.state_slot != kNone;
            if (c.map_start != kNone) n.list = copy_list(p, tape, c.map_start, c.refs_per_instance);
            return n;
        }
        case OpKind::CallProlog: {
            const CallPrologOp c = op.as_call_prolog();
            return IrNode::call_prolog(c.body, c.instances, c.args_per_instance, width);
        }
        case OpKind::Gemv: {
            const GemvOp g = op.as_gemv();
            IrNode n = IrNode::gemv(g.rows, g.cols);
            // One epilogue word per output, so width words are copied.
            if (g.addend != AddendMode::NoEpilogue) n.list = copy_list(p, tape, g.words_start, width);
            return n;
        }
        case OpKind::Gemm: {
            const GemmOp g = op.as_gemm();
            IrNode n = IrNode::gemm(g.m, g.k, g.n);
            if (g.addend != AddendMode::NoEpilogue) n.list = copy_list(p, tape, g.words_start, width);
            return n;
        }
        case OpKind::Solve: {
            const SolveOp s = op.as_solve();
            return IrNode::solve(s.n, s.nrhs, s.batch);
        }
        default: return IrNode::scalar(op.kind());
    }
}

}  // namespace

IrOperand lift_ref(const LiftTarget& target, ValueRef r) {
    if (r.is_input()) return IrOperand::input(r.index());
    // at() rejects a slot past the writer table; kNone means no earlier op wrote the slot.
    const std::uint32_t w = at(target.writers, r.index());
    if (w == kNone) fatal_index(w, target.tape.ops.size());
    // The output index is the slot's offset from the writer's first destination. For example, if
    // op 7 has dst 10 and width 3, slot 12 lifts to node 7, output 2.
    return IrOperand::node(w, r.index() - at(target.tape.dst, w));
}

void lift_block(const LiftTarget& target, BlockMode mode, std::uint32_t start, std::size_t count) {
    // The switch follows the mode that block_source resolved, which is not necessarily the
    // requested one.
    const BlockSource src = target.tape.block_source(mode, start, count);
    switch (src.mode) {
        case BlockMode::InputRun:
            for (std::size_t j = 0; j < count; ++j) {
                target.operands.push_back(IrOperand::input(static_cast<std::uint32_t>(src.start + j)));
            }
            return;
        case BlockMode::PoolList:
            for (std::uint32_t word : src.refs) target.operands.push_back(lift_ref(target, ValueRef{word}));
            return;
        case BlockMode::WorkRun:
            for (std::size_t j = 0; j < count; ++j) {
                // A work run is count consecutive slots, each lifted through its own last writer.
                target.operands.push_back(lift_ref(target, ValueRef::slot(static_cast<std::uint32_t>(src.start + j))));
            }
            return;
    }
}

IrProgram lift_tape(const Tape& tape) {
    const auto n_ops = static_cast<std::uint32_t>(tape.ops.size());
    if (tape.dst.size() != n_ops) fatal_assert_eq(tape.dst.size(), n_ops, "one destination per op");
    IrProgram p;
    // The extra slot leaves room for the NaN placeholder node.
    p.nodes.reserve(std::size_t{n_ops} + 1);
    p.operands.reserve(tape.pool.size() + 2 * std::size_t{n_ops});
    std::vector<std::uint32_t> writers(tape.n_slots, kNone);
    const LiftTarget target{tape, writers, p.operands};
    // Index n_ops is the node appended after all op nodes, and only if some operand ends up using
    // it.
    const IrOperand placeholder = IrOperand::node(n_ops);
    bool placeholder_needed = false;

    for (std::uint32_t i = 0; i < n_ops; ++i) {
        const TapeOp& op = tape.ops[i];
        // Start of this op's operands, used below for op_start and to locate the addend operands.
        const auto first = static_cast<std::uint32_t>(p.operands.size());
        for_each_operand(op, OperandLifter{target});
        if (op.kind() == OpKind::Call) {
            const CallOp c = op.as_call();
            if (c.state_slot != kNone) p.operands.push_back(lift_ref(target, ValueRef::slot(c.state_slot)));
        }
        const std::uint32_t width = tape.op_width(i);
        IrNode node = node_of(p, tape, op, width);

        // The addend operands of a fused product are its last `width`
        // operands; where a word does not read the addend block, its operand
        // is the placeholder, as the fuse phase leaves it.
        const bool product = op.kind() == OpKind::Gemv || op.kind() == OpKind::Gemm;
        if (product && node.list != kNone) {
            const AddendMode mode = op.kind() == OpKind::Gemv ? op.as_gemv().addend : op.as_gemm().addend;
            // EpilogueOnly reads no addend block, so width placeholders are appended to supply the
            // last width operands the loop below indexes.
            if (mode == AddendMode::EpilogueOnly) p.operands.insert(p.operands.end(), width, placeholder);
            if (p.operands.size() - first < width) fatal_mid_gt_len();
            const std::vector<std::uint32_t>& words = p.lists[node.list];
            const std::size_t addends = p.operands.size() - width;
            for (std::uint32_t j = 0; j < width; ++j) {
                if (!epilogue_reads_addend(words[j])) {
                    // The placeholder replaces the reference to the original writer, so compact_ir
                    // does not reach that writer through this operand.
                    p.operands[addends + j] = placeholder;
                    placeholder_needed = true;
                }
            }
        }

        node.op_start = first;
        node.op_count = static_cast<std::uint32_t>(p.operands.size() - first);
        node.width = width;
        // Only ops before prolog_len become pure nodes.
        node.pure = i < tape.prolog_len;
        p.nodes.push_back(node);

        const std::uint32_t d = tape.dst[i];
        // The end is summed in 64 bits so the range check cannot wrap.
        check_range(d, std::uint64_t{d} + width, writers.size());
        // writers is updated only after the op's operands are lifted, so an op that reads one of
        // its own destination slots resolves it to the earlier writer.
        for (std::uint32_t s = d; s < d + width; ++s) writers[s] = i;
    }

    if (placeholder_needed) {
        // A constant with no operands; its index equals n_ops, which matches the placeholder
        // operand.
        IrNode nan = IrNode::constant(kQuietNan);
        nan.op_start = static_cast<std::uint32_t>(p.operands.size());
        nan.pure = true;
        p.nodes.push_back(nan);
        p.nan_node = n_ops;
    }
    p.bodies = tape.bodies;
    p.outputs.reserve(tape.outputs.size());
    // Outputs are lifted after every op, so each resolves to the last writer of its slot.
    for (ValueRef r : tape.outputs) p.outputs.push_back(lift_ref(target, r));
    return p;
}

void compact_ir(IrProgram& p) {
    const std::size_t n = p.nodes.size();
    std::vector<std::uint8_t> reached(n, 0);
    std::vector<std::uint32_t> stack;
    for (const IrOperand& o : p.outputs) {
        if (o.kind != IrOperandKind::FromInput) stack.push_back(o.index);
    }
    while (!stack.empty()) {
        const std::uint32_t x = stack.back();
        stack.pop_back();
        // A node can be pushed more than once before it is visited; later pops are skipped.
        if (at(reached, x)) continue;
        reached[x] = 1;
        for (const IrOperand& o : p.operands_of(x)) {
            if (o.kind != IrOperandKind::FromInput && !at(reached, o.index)) stack.push_back(o.index);
        }
    }

    std::vector<std::uint32_t> renumbered(n, kNone);
    std::uint32_t next = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // Kept nodes are numbered densely in their old order. For example, reached nodes {0, 2, 5}
        // become 0, 1 and 2.
        if (reached[j]) renumbered[j] = next++;
    }
    auto renumber = [&](IrOperand& o) {
        if (o.kind == IrOperandKind::FromInput) return;
        // Operands of removed nodes may name removed nodes and receive kNone; nothing reads them
        // afterwards. The operand array itself is not shrunk, so kept nodes' op_start values stay
        // valid.
        o.index = at(renumbered, o.index);
        o.kind = IrOperandKind::FromNode;
    };
    for (IrOperand& o : p.operands) renumber(o);
    for (IrOperand& o : p.outputs) renumber(o);
    if (p.nan_node) {
        const std::uint32_t moved = at(renumbered, *p.nan_node);
        // If no output reaches the NaN node, nan_node is cleared.
        p.nan_node = moved == kNone ? std::nullopt : std::optional<std::uint32_t>(moved);
    }
    std::size_t kept = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // kept never exceeds j, so copying forward in place overwrites only slots already handled.
        if (reached[j]) p.nodes[kept++] = p.nodes[j];
    }
    p.nodes.resize(kept);
}

}  // namespace kelto
