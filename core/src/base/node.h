// The 16-byte node record of the expression graph and the uniform view of a
// node's operands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fatal.h"
#include "base/ids.h"

namespace kelto {

enum class NodeKind : std::uint8_t {
    Const = 0,
    Sym = 1,
    Add = 2,
    Mul = 3,
    Neg = 4,
    Powi = 5,
    Unary = 6,
    Binary = 7,
    Cmp = 8,
    Select = 9,
    Reduce = 10,
    Dot = 11,
    Solve = 12,
    CallOutput = 13,
};
inline constexpr unsigned kNodeKindCount = 14;

// (start, len) of a list in a graph's operand pool.
struct PoolRange {
    std::uint32_t start = 0;
    std::uint32_t len = 0;
    friend bool operator==(const PoolRange&, const PoolRange&) = default;
};

// One word per pool range, for sets and maps of lists.
inline std::uint64_t range_key(PoolRange r) { return (std::uint64_t{r.start} << 32) | r.len; }

// kind, op, then three payload words; a Powi keeps its i64 exponent in w2 (low
// half) and w3 (high half). Records come only from `make_node`, which zeroes the
// fields the kind does not use, so whole-record equality and hashing agree with
// equality over the used fields.
class Node {
public:
    Node() = default;  // Const with table index 0

    NodeKind kind() const { return kind_; }
    std::uint8_t op() const { return op_; }
    std::uint32_t w1() const { return w1_; }
    std::uint32_t w2() const { return w2_; }
    std::uint32_t w3() const { return w3_; }
    std::int64_t exponent() const {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(w3_) << 32) | w2_);
    }

    friend bool operator==(const Node&, const Node&) = default;
    friend Node make_node(NodeKind kind, std::uint8_t op, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3);

private:
    NodeKind kind_ = NodeKind::Const;
    std::uint8_t op_ = 0;
    std::uint16_t pad_ = 0;
    std::uint32_t w1_ = 0;
    std::uint32_t w2_ = 0;
    std::uint32_t w3_ = 0;
};
static_assert(sizeof(Node) == 16);

// The one constructor of records: keeps the fields `kind` uses, zeroes the rest.
Node make_node(NodeKind kind, std::uint8_t op, std::uint32_t w1, std::uint32_t w2 = 0, std::uint32_t w3 = 0);
Node make_powi(NodeId base, std::int64_t exponent);

// The pool range of a Solve record's system (matrix, then right-hand side),
// which all components of the system share.
inline PoolRange system_range(const Node& solve) { return PoolRange{solve.w2(), solve.w3()}; }
// The system of a Solve record as one word: its components share it.
inline std::uint64_t system_key(const Node& solve) { return range_key(system_range(solve)); }

// The operand ids of one node: inline (up to three), borrowed from the operand
// pool, or an owned list (a bound call's arguments followed by its bound values).
// A borrowed view dangles as soon as the pool grows: copy it before building nodes.
class Operands {
public:
    Operands() = default;
    static Operands inline_ids(std::span<const NodeId> ids);
    static Operands borrowed(std::span<const NodeId> ids);
    static Operands owned(std::vector<NodeId> ids);

    // Inline: every operand loop of the graph and the compiler starts here.
    std::span<const NodeId> as_slice() const {
        switch (form_) {
            case Form::Inline: return {inline_.data(), n_inline_};
            case Form::Borrowed: return borrowed_;
            case Form::Owned: return owned_;
        }
        fatal_unreachable("operand form");
    }
    std::size_t size() const { return as_slice().size(); }
    bool empty() const { return size() == 0; }
    NodeId operator[](std::size_t i) const;
    const NodeId* begin() const { return as_slice().data(); }
    const NodeId* end() const { return as_slice().data() + as_slice().size(); }
    bool is_borrowed() const { return form_ == Form::Borrowed; }
    bool is_owned() const { return form_ == Form::Owned; }

private:
    enum class Form : std::uint8_t { Inline, Borrowed, Owned };
    Form form_ = Form::Inline;
    std::uint8_t n_inline_ = 0;
    std::array<NodeId, 3> inline_{};
    std::span<const NodeId> borrowed_;
    std::vector<NodeId> owned_;
};

}  // namespace kelto
