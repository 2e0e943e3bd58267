// Hand-made compile IR for the tests of the schedule and emit phases.
#pragma once

#include <initializer_list>
#include <vector>

#include "compile/phases.h"

namespace kelto::test {

inline IrOperand in(std::uint32_t i) { return IrOperand::input(i); }
inline IrOperand nd(std::uint32_t n, std::uint32_t out = 0) { return IrOperand::node(n, out); }

// Appends nodes in the order given; `pure` marks a node pure.
class IrBuilder {
public:
    std::uint32_t add(IrNode node, std::initializer_list<IrOperand> ops, bool pure = false) {
        node.pure = pure;
        return p.append(node, std::span<const IrOperand>(ops.begin(), ops.size()));
    }
    std::uint32_t constant(double v) { return add(IrNode::constant(v), {}, true); }
    std::uint32_t op(OpKind kind, std::initializer_list<IrOperand> ops, bool pure = false) {
        return add(IrNode::scalar(kind), ops, pure);
    }
    // Sets the epilogue words of a product node.
    void words(std::uint32_t node, std::vector<std::uint32_t> w) {
        p.nodes[node].list = static_cast<std::uint32_t>(p.lists.size());
        p.lists.push_back(std::move(w));
    }

    IrProgram p;
};

}  // namespace kelto::test
