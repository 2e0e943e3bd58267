/*
 * Node records are built through make_node, which looks up the payload fields a kind reads and
 * zeroes the others. Equal nodes then match byte for byte. make_powi spreads a 64-bit exponent
 * across two words. The Operands factories each choose one storage form, and indexing goes through
 * the checked slice view.
 */
#include "base/node.h"

#include "base/fatal.h"

namespace kelto {
namespace {

// One bit per payload slot: the op byte and the three words.
enum : unsigned { kOp = 1, kW1 = 2, kW2 = 4, kW3 = 8 };

// The payload fields each kind reads; everything else is zero in a record.
unsigned used_fields(NodeKind kind) {
    switch (kind) {
        case NodeKind::Const:
        case NodeKind::Sym:
        case NodeKind::Neg: return kW1;
        case NodeKind::Powi: return kW1 | kW2 | kW3;
        case NodeKind::Unary: return kOp | kW1;
        case NodeKind::Binary:
        case NodeKind::Cmp:
        case NodeKind::Reduce: return kOp | kW1 | kW2;
        case NodeKind::Add:
        case NodeKind::Mul:
        case NodeKind::Dot: return kW1 | kW2;
        case NodeKind::Select:
        case NodeKind::Solve:
        case NodeKind::CallOutput: return kW1 | kW2 | kW3;
    }
    // Reached only for a kind byte outside the named values, since the switch returns for all
    // fourteen kinds.
    fatal_unreachable("node kind");
}

}  // namespace

Node make_node(NodeKind kind, std::uint8_t op, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
    unsigned used = used_fields(kind);
    Node n;
    n.kind_ = kind;
    n.op_ = (used & kOp) ? op : 0;
    n.w1_ = (used & kW1) ? w1 : 0;
    n.w2_ = (used & kW2) ? w2 : 0;
    n.w3_ = (used & kW3) ? w3 : 0;
    return n;
}

Node make_powi(NodeId base, std::int64_t exponent) {
    // Two's-complement bits: an exponent of -1 puts 0xFFFFFFFF in both w2 and w3, and
    // Node::exponent() reassembles -1 from them.
    auto bits = static_cast<std::uint64_t>(exponent);
    return make_node(NodeKind::Powi, 0, raw(base), static_cast<std::uint32_t>(bits),
                     static_cast<std::uint32_t>(bits >> 32));
}

Operands Operands::inline_ids(std::span<const NodeId> ids) {
    // More than three ids is reported as an index failure at index 3 of length 3.
    if (ids.size() > 3) fatal_index(3, 3);
    Operands o;
    o.n_inline_ = static_cast<std::uint8_t>(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) o.inline_[i] = ids[i];
    return o;
}

Operands Operands::borrowed(std::span<const NodeId> ids) {
    Operands o;
    o.form_ = Form::Borrowed;
    o.borrowed_ = ids;
    return o;
}

Operands Operands::owned(std::vector<NodeId> ids) {
    Operands o;
    o.form_ = Form::Owned;
    o.owned_ = std::move(ids);
    return o;
}

NodeId Operands::operator[](std::size_t i) const {
    std::span<const NodeId> s = as_slice();
    return s[check_index(i, s.size())];
}

}  // namespace kelto
