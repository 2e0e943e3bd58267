// Select specialisation: the condition program of a body, the live-size
// estimate of its variants and the variant tapes themselves, all by lifting
// the body's tape, redirecting operands and emitting again.
#include "compile/specialize.h"

#include <algorithm>
#include <string>

#include "base/fatal.h"
#include "compile/lift.h"
#include "compile/phases.h"

namespace kelto {
namespace {

bool flagged(std::span<const std::uint8_t> pure, std::uint32_t input) {
    return input < pure.size() && pure[input] != 0;
}

// Per node of a lifted body: Unset, or the operand that replaces every use of
// the node (the branch a resolved select takes).
using ForwardList = std::vector<IrOperand>;

ForwardList resolve_selects(const ConditionProgram& cp, const IrProgram& p, std::span<const std::uint8_t> pattern) {
    ForwardList forward(p.nodes.size(), IrOperand{});
    for (const ConditionProgram::ResolvableSelect& s : cp.selects) {
        std::span<const IrOperand> ops = p.operands_of(s.node);
        const std::size_t branch = at(pattern, s.condition) != 0 ? 1 : 2;
        forward[s.node] = at(ops, branch);
    }
    return forward;
}

// What a use of `x` reads once the forwarded selects are gone. Chains of
// resolved selects are followed to their end. With `guard` set (a reader
// outside the prolog, or an output), a prolog select that forwards to an
// input stays in use: the main part never starts reading a pure input that
// the unspecialised body did not read there.
IrOperand forwarded(const ForwardList& forward, const IrProgram& p, IrOperand x, bool guard) {
    while (x.kind != IrOperandKind::FromInput) {
        const IrOperand f = at(forward, x.index);
        switch (f.kind) {
            case IrOperandKind::Unset: return x;
            case IrOperandKind::FromNode: x = f; break;
            case IrOperandKind::FromInput: return guard && p.nodes[x.index].pure ? x : f;
        }
    }
    return x;
}

// Nodes of `p` that the outputs reach under `forward`.
std::uint64_t live_count(const IrProgram& p, const ForwardList& forward) {
    std::vector<std::uint8_t> visited(p.nodes.size(), 0);
    std::vector<IrOperand> stack;
    for (const IrOperand& o : p.outputs) stack.push_back(forwarded(forward, p, o, true));
    std::uint64_t count = 0;
    while (!stack.empty()) {
        const IrOperand x = stack.back();
        stack.pop_back();
        if (x.kind == IrOperandKind::FromInput || at(visited, x.index)) continue;
        visited[x.index] = 1;
        ++count;
        const bool guard = !p.nodes[x.index].pure;
        for (const IrOperand& o : p.operands_of(x.index)) stack.push_back(forwarded(forward, p, o, guard));
    }
    return count;
}

}  // namespace

bool variants_worthwhile(const Tape& tape, std::span<const std::uint8_t> pure) {
    for (std::size_t i = 0; i < tape.ops.size(); ++i) {
        const TapeOp& op = tape.ops[i];
        if (op.kind() != OpKind::Select) continue;
        if (i < tape.prolog_len) return true;
        const ValueRef c = op.operand(0);
        if (c.is_input() ? pure.size() > c.index() && pure[c.index()] == 1 : c.index() < tape.state_len) return true;
    }
    return false;
}

std::optional<ConditionProgram> build_condition_program(const Tape& tape, std::span<const std::uint8_t> pure) {
    if (tape.prolog_len == 0 && std::none_of(pure.begin(), pure.end(), [](std::uint8_t f) { return f != 0; })) {
        return std::nullopt;
    }
    IrProgram p = lift_tape(tape);
    std::vector<IrOperand> conditions;
    ConditionProgram cp;
    for (std::uint32_t i = 0; i < p.nodes.size(); ++i) {
        if (p.nodes[i].kind != OpKind::Select) continue;
        std::span<const IrOperand> ops = p.operands_of(i);
        const IrOperand c = at(ops, 0);
        const bool resolvable =
            c.kind == IrOperandKind::FromInput ? flagged(pure, c.index) : at(p.nodes, c.index).pure;
        if (!resolvable) continue;
        auto found = std::find(conditions.begin(), conditions.end(), c);
        const auto position = static_cast<std::uint32_t>(found - conditions.begin());
        if (found == conditions.end()) conditions.push_back(c);
        cp.selects.push_back({i, position});
    }
    if (cp.selects.empty()) return std::nullopt;

    p.outputs = std::move(conditions);
    compact_ir(p);
    std::vector<std::uint32_t> order = schedule_order(p);
    Tape t = emit_tape(p, order, false);
    t.n_inputs = tape.n_inputs;
    cp.condition_tape = std::make_shared<const Tape>(std::move(t));
    return cp;
}

VariantSizeEstimate estimate_specialized_sizes(const Tape& tape, const ConditionProgram& program,
                                               std::span<const SelectPattern> patterns) {
    const IrProgram p = lift_tape(tape);
    VariantSizeEstimate estimate;
    estimate.counts.reserve(patterns.size());
    for (const SelectPattern& pattern : patterns) {
        estimate.counts.push_back(live_count(p, resolve_selects(program, p, pattern)));
    }
    estimate.base = live_count(p, ForwardList(p.nodes.size(), IrOperand{}));
    return estimate;
}

std::uint64_t estimated_gain_percent(const VariantSizeEstimate& estimate) {
    std::uint64_t best = estimate.base;
    for (std::uint64_t c : estimate.counts) best = std::min(best, c);
    return (estimate.base - best) * 100 / std::max<std::uint64_t>(estimate.base, 1);
}

Tape specialize_tape(const Tape& tape, const ConditionProgram& program, std::span<const std::uint8_t> pattern) {
    IrProgram p = lift_tape(tape);
    if (pattern.size() != program.n_conditions()) {
        fatal_assert_eq(pattern.size(), program.n_conditions(), "pattern length mismatch");
    }
    const ForwardList forward = resolve_selects(program, p, pattern);
    std::vector<IrOperand> operands = p.operands;
    for (const IrNode& node : p.nodes) {
        for (std::uint32_t k = node.op_start; k < node.op_start + node.op_count; ++k) {
            operands[k] = forwarded(forward, p, p.operands[k], !node.pure);
        }
    }
    for (IrOperand& o : p.outputs) o = forwarded(forward, p, o, true);
    p.operands = std::move(operands);
    compact_ir(p);
    std::vector<std::uint32_t> order = schedule_order(p);
    Tape t = emit_tape(p, order, tape.prolog_len > 0);
    t.n_inputs = tape.n_inputs;
    return t;
}

}  // namespace kelto
