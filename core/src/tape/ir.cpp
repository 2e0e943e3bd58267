// The compile IR's node constructors and the two helpers every writer of
// lowered nodes uses.
#include <bit>

#include "fatal.h"
#include "tape/compile.h"

namespace kelto {

// Rejoins f[0] as the low half and f[1] as the high half of the bits that constant() split.
double IrNode::value() const {
    return std::bit_cast<double>(std::uint64_t(f[0]) | (std::uint64_t(f[1]) << 32));
}

// The bits are stored rather than a converted value, so value() returns them unchanged, NaN and
// -0.0 included.
IrNode IrNode::constant(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    IrNode n;
    n.kind = OpKind::Const;
    n.f[0] = static_cast<std::uint32_t>(bits);
    n.f[1] = static_cast<std::uint32_t>(bits >> 32);
    return n;
}

IrNode IrNode::scalar(OpKind kind, std::uint8_t op) {
    IrNode n;
    n.kind = kind;
    n.op = op;
    return n;
}

// The signed exponent is stored as its unsigned bit pattern: -2 becomes 0xFFFFFFFE in f[0].
IrNode IrNode::powi(std::int32_t exponent) {
    IrNode n = scalar(OpKind::Powi);
    n.f[0] = static_cast<std::uint32_t>(exponent);
    return n;
}

IrNode IrNode::dot(std::uint32_t len) {
    IrNode n = scalar(OpKind::Dot);
    n.f[0] = len;
    return n;
}

IrNode IrNode::gemv(std::uint32_t rows, std::uint32_t cols) {
    IrNode n = scalar(OpKind::Gemv);
    n.f[0] = rows;
    n.f[1] = cols;
    n.width = rows;
    return n;
}

// The width is the element count of the m x cols result: gemm(2, 5, 3) gives width 6.
IrNode IrNode::gemm(std::uint32_t m, std::uint32_t k, std::uint32_t cols) {
    IrNode n = scalar(OpKind::Gemm);
    n.f[0] = m;
    n.f[1] = k;
    n.f[2] = cols;
    n.width = m * cols;
    return n;
}

// Likewise size x nrhs x batch: solve(4, 2, 3) gives width 24.
IrNode IrNode::solve(std::uint32_t size, std::uint32_t nrhs, std::uint32_t batch) {
    IrNode n = scalar(OpKind::Solve);
    n.f[0] = size;
    n.f[1] = nrhs;
    n.f[2] = batch;
    n.width = size * nrhs * batch;
    return n;
}

std::span<const IrOperand> IrProgram::operands_of(std::uint32_t n) const {
    const IrNode& node = at(nodes, n);
    // The end is summed in size_t so two large 32-bit fields cannot wrap before check_range
    // compares it with the operand count.
    std::size_t end = std::size_t(node.op_start) + node.op_count;
    check_range(node.op_start, end, operands.size());
    return std::span<const IrOperand>(operands).subspan(node.op_start, node.op_count);
}

// Each node's operands form one run at the end of the shared operand array, so op_start is the
// array's size before insertion; the returned index is the new node's.
std::uint32_t IrProgram::append(IrNode node, std::span<const IrOperand> ops) {
    node.op_start = static_cast<std::uint32_t>(operands.size());
    node.op_count = static_cast<std::uint32_t>(ops.size());
    operands.insert(operands.end(), ops.begin(), ops.end());
    nodes.push_back(node);
    return static_cast<std::uint32_t>(nodes.size() - 1);
}

IrOperand push_const(LoweringState& state, double value) {
    IrNode node = IrNode::constant(value);
    node.pure = true;
    return IrOperand::node(state.program.append(node, {}));
}

// Unset means the node for id has not been lowered yet, so its consumer cannot be built.
IrOperand lookup_operand(const CompileAnalysis& analysis, const LoweringState& state, NodeId id) {
    IrOperand op = at(state.operand_of, analysis.position(id));
    if (op.kind == IrOperandKind::Unset) fatal("an operand precedes its consumer");
    return op;
}

}  // namespace kelto
