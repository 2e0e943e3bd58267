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
#include <optional>

#include "base/fatal.h"
#include "compile/phases.h"
#include "compile/topo.h"
#include "semantics/semantics.h"

namespace kelto {
namespace {

bool is_product(const IrNode& node) { return node.kind == OpKind::Gemv || node.kind == OpKind::Gemm; }

// How often one product value is read, and by which node last.
struct Use {
    std::uint32_t count = 0;
    std::uint32_t last_reader = kNone;
};

// What one output of the product at hand becomes: its epilogue word, the
// addend operand the word reads, and whether another output's word names it
// (then it keeps word 0 and folds nothing itself).
struct OutputFold {
    std::uint32_t word = 0;
    IrOperand addend;
    bool named = false;
};

// A consumer folded into an output of the product at hand.
struct Fold {
    std::uint32_t output = 0;
    std::uint32_t consumer = 0;
};

class Fuser {
public:
    Fuser(IrProgram& program, std::optional<std::span<const std::uint8_t>> pure) : program_(program), pure_(pure) {}

    void run() {
        std::vector<std::uint32_t> candidates;
        for (std::uint32_t j = 0; j < program_.nodes.size(); ++j) {
            if (is_product(program_.nodes[j]) && program_.nodes[j].list == kNone) candidates.push_back(j);
        }
        if (candidates.empty()) return;
        count_uses();
        ordered_ = in_evaluation_order();

        IrNode nan = IrNode::constant(kQuietNan);
        nan.pure = true;
        nan_node_ = program_.append(nan, {});
        program_.nan_node = nan_node_;

        replaced_by_.assign(program_.nodes.size(), IrOperand{});
        bool folded = false;
        for (std::uint32_t product : candidates) folded = fuse_product(product) || folded;
        topo_.reset();
        if (folded) drop_folded();
    }

private:
    // A consumer folded into a product is replaced by that product's value.
    bool is_folded(std::uint32_t node) const { return at(replaced_by_, node).kind != IrOperandKind::Unset; }

    // Follows folded consumers to the product value that stands for them.
    IrOperand resolved(IrOperand op) const {
        while (op.is_node() && is_folded(op.index)) op = replaced_by_[op.index];
        return op;
    }

    // The use entry of output `output` of product `node`.
    Use& use(std::uint32_t node, std::uint32_t output) {
        std::uint32_t start = use_start_[node];
        if (start == kNone) fatal_unreachable("a product's uses");
        return uses_[start + check_index(output, program_.nodes[node].width)];
    }

    // How often each product value is read and by which node last; a program
    // output counts twice, so it never folds.
    void count_uses() {
        use_start_.assign(program_.nodes.size(), kNone);
        std::uint32_t total = 0;
        for (std::uint32_t j = 0; j < program_.nodes.size(); ++j) {
            if (!is_product(program_.nodes[j])) continue;
            use_start_[j] = total;
            total += program_.nodes[j].width;
        }
        uses_.assign(total, Use{});
        for (std::uint32_t reader = 0; reader < program_.nodes.size(); ++reader) {
            for (const IrOperand& op : program_.operands_of(reader)) {
                if (!op.is_node() || !is_product(at(program_.nodes, op.index))) continue;
                Use& u = use(op.index, op.output);
                ++u.count;
                u.last_reader = reader;
            }
        }
        for (const IrOperand& o : program_.outputs) {
            if (o.is_node() && is_product(at(program_.nodes, o.index))) use(o.index, o.output).count += 2;
        }
    }

    // The other operand of an Add or Sub that folds over product value `value`,
    // with the word's mode; none when `reader` cannot fold.
    std::optional<std::pair<IrOperand, EpilogueOp>> addend_of(std::uint32_t reader, IrOperand value) const {
        std::span<const IrOperand> ops = program_.operands_of(reader);
        switch (program_.nodes[reader].kind) {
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
        for (std::uint32_t product = 0; product < use_start_.size(); ++product) {
            if (use_start_[product] == kNone) continue;
            for (std::uint32_t output = 0; output < program_.nodes[product].width; ++output) {
                const Use& u = uses_[use_start_[product] + output];
                if (u.count != 1 || u.last_reader == kNone) continue;
                std::optional<std::pair<IrOperand, EpilogueOp>> a =
                    addend_of(u.last_reader, IrOperand::node(product, output));
                if (!a || !a->first.is_node() || a->first.index == product) continue;
                const std::uint32_t addend_node = a->first.index;
                bool reads_product = false;
                for (const IrOperand& op : program_.operands_of(addend_node)) {
                    reads_product = reads_product || (op.is_node() && op.index == product);
                }
                if (!reads_product) edges.push_back({addend_node, product});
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

    // Whether every node reads only nodes before it. Merged calls sit at the
    // end of the node list and are read by nodes before them, so after a merge
    // node order need not be an evaluation order.
    bool in_evaluation_order() const {
        for (std::uint32_t reader = 0; reader < program_.nodes.size(); ++reader) {
            for (const IrOperand& op : program_.operands_of(reader)) {
                if (op.is_node() && op.index >= reader) return false;
            }
        }
        return true;
    }

    // Whether `product` may read node `addend_node` without closing a cycle.
    // While node order is an evaluation order, an addend before the product
    // cannot depend on it; otherwise only the order answers.
    bool acyclic(std::uint32_t product, std::uint32_t addend_node, std::span<const std::uint32_t> pending) {
        if (!topo_) {
            if (ordered_ && addend_node < product) return true;
            std::vector<FoldEdge> edges = fold_edges();
            topo_ = topo_order(program_, edges, product, pending);
        }
        return topo_path_check(*topo_, program_, product, addend_node);
    }

    // Tries to fold the sole reader of each output of `product` into it; true
    // when at least one folded.
    bool fuse_product(std::uint32_t product) {
        const std::uint32_t width = program_.nodes[product].width;
        const bool product_pure = program_.nodes[product].pure;
        std::vector<OutputFold> outputs(width, OutputFold{0, IrOperand::node(nan_node_), false});
        std::vector<Fold> folds;
        std::vector<std::uint32_t> pending_addends;  // addend nodes accepted so far

        for (std::uint32_t output = 0; output < width; ++output) {
            const Use& u = use(product, output);
            if (u.count != 1 || u.last_reader == kNone) continue;
            const std::uint32_t consumer = u.last_reader;
            if (is_folded(consumer) || outputs[output].named) continue;
            OutputFold& fold = outputs[output];
            if (program_.nodes[consumer].kind == OpKind::Neg) {
                fold.word = epilogue_word(EpilogueOp::NegatedProduct);
                folds.push_back({output, consumer});
                continue;
            }
            std::optional<std::pair<IrOperand, EpilogueOp>> found = addend_of(consumer, IrOperand::node(product, output));
            if (!found) continue;
            auto [addend, mode] = *found;
            if (addend.kind == IrOperandKind::FromInput) {
                if (product_pure && !input_pure(addend.index)) continue;
                fold.word = epilogue_word(mode);
                fold.addend = addend;
            } else {
                addend = resolved(addend);
                if (addend.index == product) {
                    // Another output of this product, read before any word changes it.
                    const std::uint32_t other = addend.output;
                    check_index(other, width);
                    if (other == output || outputs[other].word != 0) continue;
                    outputs[other].named = true;
                    fold.word = epilogue_word_from_output(mode, other);
                } else {
                    if (product_pure && !at(program_.nodes, addend.index).pure) continue;
                    if (!acyclic(product, addend.index, pending_addends)) continue;
                    pending_addends.push_back(addend.index);
                    fold.word = epilogue_word(mode);
                    fold.addend = addend;
                }
            }
            folds.push_back({output, consumer});
        }
        if (folds.empty()) return false;

        // The operands move once: the old range, then one addend per output.
        std::span<const IrOperand> old = program_.operands_of(product);
        std::vector<IrOperand> ops(old.begin(), old.end());
        std::vector<std::uint32_t> words;
        words.reserve(width);
        for (const OutputFold& f : outputs) {
            ops.push_back(f.addend);
            words.push_back(f.word);
        }
        IrNode& node = program_.nodes[product];
        node.op_start = static_cast<std::uint32_t>(program_.operands.size());
        node.op_count = static_cast<std::uint32_t>(ops.size());
        node.list = static_cast<std::uint32_t>(program_.lists.size());
        program_.operands.insert(program_.operands.end(), ops.begin(), ops.end());
        program_.lists.push_back(std::move(words));
        for (const Fold& f : folds) replaced_by_[f.consumer] = IrOperand::node(product, f.output);
        return true;
    }

    // Removes the folded consumers; their readers read the product values.
    void drop_folded() {
        const auto n = static_cast<std::uint32_t>(program_.nodes.size());
        std::vector<std::uint32_t> renumbered(n, kNone);
        std::uint32_t next = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
            if (!is_folded(j)) renumbered[j] = next++;
        }
        auto rewrite = [&](IrOperand& op) {
            if (!op.is_node()) return;
            op = resolved(op);
            op.index = renumbered[op.index];
        };
        for (IrOperand& op : program_.operands) rewrite(op);
        for (IrOperand& op : program_.outputs) rewrite(op);
        program_.nan_node = renumbered[nan_node_];
        std::size_t kept = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
            if (!is_folded(j)) program_.nodes[kept++] = program_.nodes[j];
        }
        program_.nodes.resize(kept);
    }

    IrProgram& program_;
    std::optional<std::span<const std::uint8_t>> pure_;
    std::vector<std::uint32_t> use_start_;  // per node: first entry in uses_, kNone for non-products
    std::vector<Use> uses_;
    std::uint32_t nan_node_ = kNone;
    bool ordered_ = true;  // node order was an evaluation order when the run began
    // Per node: the product value that stands for a folded consumer, Unset
    // for every node that stays.
    std::vector<IrOperand> replaced_by_;
    std::optional<TopoOrder> topo_;
};

}  // namespace

void fuse_epilogues(IrProgram& program, std::optional<std::span<const std::uint8_t>> pure) {
    Fuser(program, pure).run();
}

}  // namespace kelto
