/*
 * Renders graph expressions and constants as text. expression_text estimates the inline length of
 * every node reachable from the root. When the root's estimate fits within kInlineLimit it prints
 * one nested expression; otherwise it prints one "%id = ..." line per non-leaf node in ascending
 * id order, ending with the root's "%id". write_node holds the per-kind layout and takes an
 * operand writer, so the same layout serves both forms: the inline writer recurses with
 * parentheses, and the numbered writer prints references.
 */
#include "display/display.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/fatal.h"
#include "base/kinds.h"
#include "base/number_text.h"
#include "base/sort_short.h"

namespace kelto {
namespace {

constexpr std::uint64_t kInlineLimit = 4096;

// Leaves print as their own text in both forms and never get a numbered line.
bool is_leaf(const Graph& g, NodeId id) {
    NodeKind k = g.kind(id);
    return k == NodeKind::Const || k == NodeKind::Sym;
}

std::string leaf_text(const Graph& g, NodeId id) {
    const Node& n = g.node(id);
    if (n.kind() == NodeKind::Const) return format_constant(g.constant_value(n.w1()));
    return std::string(g.symbol_name(SymbolId{n.w1()}));
}

// Operand writers: how write_node prints an operand, given the paren flag of
// its position.
using OperandWriter = void (*)(const Graph&, NodeId, bool, std::string&);

// Mul, Neg, Powi and Dot pass true as the paren flag for their operands, and the other kinds pass
// false; only the operand writer decides what the flag does.
void write_node(const Graph& g, NodeId id, std::string& out, OperandWriter operand) {
    const Node& n = g.node(id);
    auto list = [&](std::span<const NodeId> ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i) out += ", ";
            operand(g, ids[i], false, out);
        }
    };
    switch (n.kind()) {
        case NodeKind::Const:
        case NodeKind::Sym: out += leaf_text(g, id); return;
        case NodeKind::Add:
            out += '(';
            operand(g, NodeId{n.w1()}, false, out);
            out += " + ";
            operand(g, NodeId{n.w2()}, false, out);
            out += ')';
            return;
        case NodeKind::Mul:
            operand(g, NodeId{n.w1()}, true, out);
            out += '*';
            operand(g, NodeId{n.w2()}, true, out);
            return;
        case NodeKind::Neg:
            out += '-';
            operand(g, NodeId{n.w1()}, true, out);
            return;
        case NodeKind::Powi:
            operand(g, NodeId{n.w1()}, true, out);
            out += '^';
            out += std::to_string(n.exponent());
            return;
        case NodeKind::Unary:
            out += unary_name(static_cast<UnaryKind>(n.op()));
            out += '(';
            operand(g, NodeId{n.w1()}, false, out);
            out += ')';
            return;
        case NodeKind::Binary:
            out += binary_name(static_cast<BinaryKind>(n.op()));
            out += '(';
            operand(g, NodeId{n.w1()}, false, out);
            out += ", ";
            operand(g, NodeId{n.w2()}, false, out);
            out += ')';
            return;
        case NodeKind::Cmp:
            out += '(';
            operand(g, NodeId{n.w1()}, false, out);
            out += ' ';
            out += cmp_symbol(static_cast<CmpKind>(n.op()));
            out += ' ';
            operand(g, NodeId{n.w2()}, false, out);
            out += ')';
            return;
        case NodeKind::Select:
            out += "select(";
            operand(g, NodeId{n.w1()}, false, out);
            out += ", ";
            operand(g, NodeId{n.w2()}, false, out);
            out += ", ";
            operand(g, NodeId{n.w3()}, false, out);
            out += ')';
            return;
        case NodeKind::Reduce:
            out += reduce_name(static_cast<ReduceKind>(n.op()));
            out += '(';
            list(g.pool_slice({n.w1(), n.w2()}));
            out += ')';
            return;
        case NodeKind::Dot: {
            // The slice holds the left factors, then the right ones, paired by position: {a,b,c,d}
            // prints as dot(a*c + b*d).
            std::span<const NodeId> ids = g.pool_slice({n.w1(), n.w2()});
            std::size_t half = ids.size() / 2;
            out += "dot(";
            for (std::size_t i = 0; i < half; ++i) {
                if (i) out += " + ";
                operand(g, ids[i], true, out);
                out += '*';
                operand(g, ids[half + i], true, out);
            }
            out += ')';
            return;
        }
        case NodeKind::Solve:
            g.pool_slice({n.w2(), n.w3()});
            // Only the system's size and the output index w1 are printed, not its operands.
            out += "solve";
            out += std::to_string(solve_size(n.w3()));
            out += '[';
            out += std::to_string(n.w1());
            out += ']';
            return;
        case NodeKind::CallOutput: {
            CallTargetPair t = g.call_target_pair(n.w1());
            out += g.func(t.callee).name;
            out += '#';
            out += std::to_string(t.output);
            out += '(';
            list(g.pool_slice({n.w2(), n.w3()}));
            out += ')';
            return;
        }
    }
    fatal_unreachable("node kind");
}

// Declared ahead because it and write_inline call each other through write_node.
void write_operand_parenthesized(const Graph& g, NodeId id, bool paren, std::string& out);

// Recursion here is bounded: the inline form is chosen only when the estimate
// is at most 4096 and every nesting level adds 8 to it, so it is at most 512 deep.
void write_inline(const Graph& g, NodeId id, std::string& out) {
    if (is_leaf(g, id)) {
        out += leaf_text(g, id);
    } else {
        write_node(g, id, out, write_operand_parenthesized);
    }
}

void write_operand_parenthesized(const Graph& g, NodeId id, bool paren, std::string& out) {
    NodeKind k = g.kind(id);
    // Only sums and negations are wrapped; for example, Mul(Neg(x), y) prints as (-x)*y.
    if (paren && (k == NodeKind::Add || k == NodeKind::Neg)) {
        out += '(';
        write_inline(g, id, out);
        out += ')';
    } else {
        write_inline(g, id, out);
    }
}

// The paren flag is ignored: a non-leaf becomes the %id that names its own numbered line, which
// needs no parentheses.
void write_operand(const Graph& g, NodeId id, bool, std::string& out) {
    if (is_leaf(g, id)) {
        out += leaf_text(g, id);
    } else {
        out += '%';
        out += std::to_string(raw(id));
    }
}

}  // namespace

std::string format_constant(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Zero keeps its sign, so -0.0 prints differently from 0.0.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    const ShortestDecimal d = shortest_decimal(value);
    const double mag = std::fabs(value);
    // Magnitudes from 1e-4 up to below 1e16 print positionally, with ".0" appended to integral
    // values so they still read as floating-point; others fall through to scientific form.
    if (mag >= 1e-4 && mag < 1e16) return d.integral() ? positional_text(d) + ".0" : positional_text(d);
    // In scientific form the first digit comes first, then a point and the rest only when there
    // are more digits, then 'e' and the decimal's exponent.
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(d.exponent);
    return out;
}

std::string expression_text(const Graph& g, NodeId root) {
    // A leaf prints as itself. Its own text may exceed the inline limit (a very
    // long input name); the numbered form would then refer to a line that no
    // leaf ever gets.
    if (is_leaf(g, root)) return leaf_text(g, root);

    // The root and everything it reaches through operands, bound values too,
    // in ascending id order.
    NodeId roots[] = {root};
    std::vector<NodeId> cone = g.cone(roots, false);
    sort_short(cone);
    std::vector<std::uint64_t> estimate(cone.size());
    auto estimate_of = [&](NodeId id) {
        auto it = std::lower_bound(cone.begin(), cone.end(), id);
        return estimate[static_cast<std::size_t>(it - cone.begin())];
    };
    // Operands are expected to have smaller ids than their users, so in ascending order each
    // operand's estimate is filled before a user reads it.
    for (std::size_t i = 0; i < cone.size(); ++i) {
        NodeId id = cone[i];
        std::uint64_t e;
        if (is_leaf(g, id)) {
            e = leaf_text(g, id).size();
        } else {
            // A non-leaf costs 8 plus its operands' estimates; a sum that wraps (s < e) saturates
            // to the maximum.
            e = 8;
            for (NodeId op : g.operands(id)) {
                std::uint64_t s = e + estimate_of(op);
                e = s < e ? std::numeric_limits<std::uint64_t>::max() : s;
            }
        }
        // Clamping to 4097 keeps the numbers small, since only whether a node exceeds the limit
        // matters: two operands at 4097 sum to 8202 and clamp back to 4097.
        estimate[i] = std::min<std::uint64_t>(e, kInlineLimit + 1);
    }

    std::string out;
    // The last entry is the largest id in the cone, which is the root when operands precede their
    // users.
    if (estimate.back() <= kInlineLimit) {
        write_inline(g, root, out);
        return out;
    }
    // In the numbered form, leaves stay inline within each line, and the final line names the
    // root.
    for (NodeId id : cone) {
        if (is_leaf(g, id)) continue;
        out += '%';
        out += std::to_string(raw(id));
        out += " = ";
        write_node(g, id, out, write_operand);
        out += '\n';
    }
    out += '%';
    out += std::to_string(raw(root));
    return out;
}

}  // namespace kelto
