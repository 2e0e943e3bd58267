// The compile IR's node constructors and the two helpers every writer of
// lowered nodes uses.
#include <bit>

#include "base/fatal.h"
#include "compile/phases.h"

namespace kelto {

namespace {

// A node of `kind` with its numbers and the count of values it produces.
IrNode numbered(OpKind kind, std::uint32_t f0, std::uint32_t f1 = 0, std::uint32_t f2 = 0, std::uint32_t width = 1) {
    // Only the three number fields and the width are written over the node that scalar builds;
    // op_start and op_count are filled in later by IrProgram::append or by the caller.
    IrNode n = IrNode::scalar(kind);
    n.f[0] = f0;
    n.f[1] = f1;
    n.f[2] = f2;
    n.width = width;
    return n;
}

}  // namespace

double IrNode::value() const {
    // Inverse of constant: f[0] holds the low 32 bits of the double and f[1] the high 32 bits. For
    // example, 1.0 has bits 0x3FF0000000000000, so f[0] is 0 and f[1] is 0x3FF00000.
    return std::bit_cast<double>(std::uint64_t(f[0]) | (std::uint64_t(f[1]) << 32));
}

IrNode IrNode::constant(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    // Splits the 64 bits so that value() rebuilds the same double exactly, NaN payloads included.
    return numbered(OpKind::Const, static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32));
}

IrNode IrNode::scalar(OpKind kind, std::uint8_t op) {
    IrNode n;
    n.kind = kind;
    n.op = op;
    return n;
}

// The exponent is kept as its two's-complement bits, so -2 is stored as 0xFFFFFFFE.
IrNode IrNode::powi(std::int32_t exponent) { return numbered(OpKind::Powi, static_cast<std::uint32_t>(exponent)); }

IrNode IrNode::dot(std::uint32_t len) { return numbered(OpKind::Dot, len); }

// One output per row: gemv(3, 4) produces 3 values.
IrNode IrNode::gemv(std::uint32_t rows, std::uint32_t cols) { return numbered(OpKind::Gemv, rows, cols, 0, rows); }

IrNode IrNode::gemm(std::uint32_t m, std::uint32_t k, std::uint32_t cols) {
    // One output per row and column pair: gemm(2, 5, 3) produces 6 values.
    return numbered(OpKind::Gemm, m, k, cols, m * cols);
}

IrNode IrNode::solve(std::uint32_t size, std::uint32_t nrhs, std::uint32_t batch) {
    // Every right-hand side of every system yields size values: solve(3, 2, 4) produces 24.
    return numbered(OpKind::Solve, size, nrhs, batch, size * nrhs * batch);
}

IrNode IrNode::call(std::uint32_t body, std::uint32_t instances, std::uint32_t args_per_instance,
                    std::uint32_t width) {
    return numbered(OpKind::Call, body, instances, args_per_instance, width);
}

IrNode IrNode::call_prolog(std::uint32_t body, std::uint32_t instances, std::uint32_t args_per_instance,
                           std::uint32_t width) {
    return numbered(OpKind::CallProlog, body, instances, args_per_instance, width);
}

std::span<const IrOperand> IrProgram::operands_of(std::uint32_t n) const {
    const IrNode& node = at(nodes, n);
    // The end is summed in size_t, so a large op_start plus op_count does not wrap before the
    // range check.
    std::size_t end = std::size_t(node.op_start) + node.op_count;
    check_range(node.op_start, end, operands.size());
    return std::span<const IrOperand>(operands).subspan(node.op_start, node.op_count);
}

std::uint32_t IrProgram::append(IrNode node, std::span<const IrOperand> ops) {
    // Operands go at the end of the shared array, so each node's operands form one contiguous run
    // in append order. The return value is the new node's index.
    node.op_start = static_cast<std::uint32_t>(operands.size());
    node.op_count = static_cast<std::uint32_t>(ops.size());
    operands.insert(operands.end(), ops.begin(), ops.end());
    nodes.push_back(node);
    return static_cast<std::uint32_t>(nodes.size() - 1);
}

IrOperand push_const(LoweringState& state, double value) {
    IrNode node = IrNode::constant(value);
    node.pure = true;
    // Appends a new operand-free node on every call; equal constants are not shared.
    return IrOperand::node(state.program.append(node, {}));
}

IrOperand lookup_operand(const CompileAnalysis& analysis, const LoweringState& state, NodeId id) {
    IrOperand op = at(state.operand_of, analysis.position(id));
    // Unset here means the consumer is being lowered before the node it reads.
    if (op.kind == IrOperandKind::Unset) fatal("an operand precedes its consumer");
    return op;
}

}  // namespace kelto
