// Fuse: folds the single Add, Sub and Neg readers of product values into the
// products' epilogue words.
//
// A consumer folds when it is the only reader of one output of an unfused
// Gemv or Gemm and that output is no program output. The product then computes
// the consumer's value itself (a + p, a - p or -p), reading the consumer's
// other operand as an addend, and the consumer disappears. An addend that is
// another output of the same product is named in the word instead. An addend
// node later in node order could close a cycle, which the dynamic topological
// order rules out; a pure product takes only pure addends, so the prolog split
// stays sound.
#include <algorithm>
#include <bit>
#include <optional>

#include "base/fatal.h"
#include "compile/phases.h"
#include "compile/topo.h"
#include "semantics/semantics.h"

namespace kelto {
namespace {

bool is_product(const IrNode& node) { return node.kind == OpKind::Gemv || node.kind == OpKind::Gemm; }

struct Use {
    std::uint32_t count = 0;
    std::uint32_t last_reader = kNone;
};

class Fuser {
public:
    Fuser(IrProgram& program, std::optional<std::span<const std::uint8_t>> pure) : p_(program), pure_(pure) {}

    void run() {
        std::vector<std::uint32_t> candidates;
        for (std::uint32_t j = 0; j < p_.nodes.size(); ++j) {
            if (is_product(p_.nodes[j]) && p_.nodes[j].list == kNone) candidates.push_back(j);
        }
        if (candidates.empty()) return;
        count_uses();

        IrNode nan = IrNode::constant(std::bit_cast<double>(kQuietNanBits));
        nan.pure = true;
        nan_ = p_.append(nan, {});
        p_.nan_node = nan_;

        dead_.assign(p_.nodes.size(), 0);
        forward_.assign(p_.nodes.size(), IrOperand{});
        bool folded = false;
        for (std::uint32_t z : candidates) folded = fuse_product(z) || folded;
        topo_.reset();
        if (folded) drop_folded();
    }

private:
    // The use entry of output `out` of product `node`.
    Use& use(std::uint32_t node, std::uint32_t out) {
        std::uint32_t start = use_start_[node];
        if (start == kNone) fatal_unreachable("a product's uses");
        return uses_[start + check_index(out, p_.nodes[node].width)];
    }

    // How often each product value is read and by which node last; a program
    // output counts twice, so it never folds.
    void count_uses() {
        use_start_.assign(p_.nodes.size(), kNone);
        std::uint32_t total = 0;
        for (std::uint32_t j = 0; j < p_.nodes.size(); ++j) {
            if (!is_product(p_.nodes[j])) continue;
            use_start_[j] = total;
            total += p_.nodes[j].width;
        }
        uses_.assign(total, Use{});
        for (std::uint32_t j = 0; j < p_.nodes.size(); ++j) {
            for (const IrOperand& op : p_.operands_of(j)) {
                if (!op.is_node() || !is_product(at(p_.nodes, op.index))) continue;
                Use& u = use(op.index, op.output);
                ++u.count;
                u.last_reader = j;
            }
        }
        for (const IrOperand& o : p_.outputs) {
            if (o.is_node() && is_product(at(p_.nodes, o.index))) use(o.index, o.output).count += 2;
        }
    }

    // The other operand of an Add or Sub that folds over product value `value`,
    // with the word's mode; none when `reader` cannot fold.
    std::optional<std::pair<IrOperand, EpilogueOp>> addend_of(std::uint32_t reader, IrOperand value) const {
        std::span<const IrOperand> ops = p_.operands_of(reader);
        switch (p_.nodes[reader].kind) {
            case OpKind::Sub:
                if (ops.size() < 2) fatal_index(1, ops.size());
                if (ops[1] != value) return std::nullopt;
                return std::pair{ops[0], EpilogueOp::AddendMinusProduct};
            case OpKind::Add:
                if (ops.empty()) fatal_index(0, 0);
                if (ops[0] != value) return std::pair{ops[0], EpilogueOp::AddendPlusProduct};
                if (ops.size() < 2) fatal_index(1, ops.size());
                return std::pair{ops[1], EpilogueOp::AddendPlusProduct};
            default: return std::nullopt;
        }
    }

    // (addend node, product) pairs of the folds that could still happen, for
    // the order to place addends before their products where it can.
    std::vector<FoldEdge> fold_edges() const {
        std::vector<FoldEdge> edges;
        for (std::uint32_t prod = 0; prod < use_start_.size(); ++prod) {
            if (use_start_[prod] == kNone) continue;
            for (std::uint32_t out = 0; out < p_.nodes[prod].width; ++out) {
                const Use& u = uses_[use_start_[prod] + out];
                if (u.count != 1 || u.last_reader == kNone) continue;
                std::optional<std::pair<IrOperand, EpilogueOp>> a = addend_of(u.last_reader, IrOperand::node(prod, out));
                if (!a || !a->first.is_node() || a->first.index == prod) continue;
                std::uint32_t k = a->first.index;
                bool reads_product = false;
                for (const IrOperand& op : p_.operands_of(k)) reads_product = reads_product || (op.is_node() && op.index == prod);
                if (!reads_product) edges.push_back({k, prod});
            }
        }
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        return edges;
    }

    // An input may be the addend of a pure product only when it is flagged
    // pure. An input past the end of the flags is not pure, as the analysis has it.
    bool input_pure(std::uint32_t input) const {
        return pure_ && input < pure_->size() && (*pure_)[input] != 0;
    }

    // Whether product `z` may read node `c` without closing a cycle.
    bool acyclic(std::uint32_t z, std::uint32_t c, std::span<const std::uint32_t> pending) {
        if (!topo_) {
            if (c < z) return true;
            std::vector<FoldEdge> edges = fold_edges();
            topo_ = topo_order(p_, edges, z, pending);
        }
        return topo_path_check(*topo_, p_, z, c);
    }

    bool fuse_product(std::uint32_t z) {
        const std::uint32_t width = p_.nodes[z].width;
        const bool z_pure = p_.nodes[z].pure;
        const IrOperand placeholder = IrOperand::node(nan_);
        std::vector<std::uint32_t> words(width, 0);
        std::vector<IrOperand> addends(width, placeholder);
        std::vector<std::uint8_t> taken(width, 0);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> folds;  // (output, consumer)
        std::vector<std::uint32_t> pending;

        for (std::uint32_t i = 0; i < width; ++i) {
            const Use& u = use(z, i);
            if (u.count != 1 || u.last_reader == kNone) continue;
            const std::uint32_t c = u.last_reader;
            if (dead_[c] || taken[i]) continue;
            if (p_.nodes[c].kind == OpKind::Neg) {
                words[i] = epilogue_word(EpilogueOp::NegatedProduct);
                folds.push_back({i, c});
                continue;
            }
            std::optional<std::pair<IrOperand, EpilogueOp>> found = addend_of(c, IrOperand::node(z, i));
            if (!found) continue;
            auto [addend, mode] = *found;
            if (addend.kind == IrOperandKind::FromInput) {
                if (z_pure && !input_pure(addend.index)) continue;
                words[i] = epilogue_word(mode);
                addends[i] = addend;
            } else {
                while (at(forward_, addend.index).kind != IrOperandKind::Unset) addend = forward_[addend.index];
                if (addend.index == z) {
                    // Another output of this product, read before any word changes it.
                    std::uint32_t o = addend.output;
                    check_index(o, width);
                    if (o == i || words[o] != 0) continue;
                    taken[o] = 1;
                    words[i] = epilogue_word_from_output(mode, o);
                } else {
                    if (z_pure && !at(p_.nodes, addend.index).pure) continue;
                    if (!acyclic(z, addend.index, pending)) continue;
                    pending.push_back(addend.index);
                    words[i] = epilogue_word(mode);
                    addends[i] = addend;
                }
            }
            folds.push_back({i, c});
        }
        if (folds.empty()) return false;

        // The operands move once: the old range, then one addend per output.
        std::span<const IrOperand> old = p_.operands_of(z);
        std::vector<IrOperand> ops(old.begin(), old.end());
        ops.insert(ops.end(), addends.begin(), addends.end());
        IrNode& node = p_.nodes[z];
        node.op_start = static_cast<std::uint32_t>(p_.operands.size());
        node.op_count = static_cast<std::uint32_t>(ops.size());
        node.list = static_cast<std::uint32_t>(p_.lists.size());
        p_.operands.insert(p_.operands.end(), ops.begin(), ops.end());
        p_.lists.push_back(std::move(words));
        for (auto [i, c] : folds) {
            dead_[c] = 1;
            forward_[c] = IrOperand::node(z, i);
        }
        return true;
    }

    // Removes the folded consumers; their readers read the product values.
    void drop_folded() {
        const auto n = static_cast<std::uint32_t>(p_.nodes.size());
        std::vector<std::uint32_t> renumbered(n, kNone);
        std::uint32_t next = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
            if (!dead_[j]) renumbered[j] = next++;
        }
        auto rewrite = [&](IrOperand& op) {
            if (!op.is_node()) return;
            while (at(forward_, op.index).kind != IrOperandKind::Unset) op = forward_[op.index];
            op.index = renumbered[op.index];
        };
        for (IrOperand& op : p_.operands) rewrite(op);
        for (IrOperand& op : p_.outputs) rewrite(op);
        p_.nan_node = renumbered[nan_];
        std::size_t k = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
            if (!dead_[j]) p_.nodes[k++] = p_.nodes[j];
        }
        p_.nodes.resize(k);
    }

    IrProgram& p_;
    std::optional<std::span<const std::uint8_t>> pure_;
    std::vector<std::uint32_t> use_start_;  // per node: first entry in uses_, kNone for non-products
    std::vector<Use> uses_;
    std::uint32_t nan_ = kNone;
    std::vector<std::uint8_t> dead_;
    std::vector<IrOperand> forward_;  // per folded consumer: the product value standing for it
    std::optional<TopoOrder> topo_;
};

}  // namespace

void fuse_epilogues(IrProgram& program, std::optional<std::span<const std::uint8_t>> pure) {
    Fuser(program, pure).run();
}

}  // namespace kelto
