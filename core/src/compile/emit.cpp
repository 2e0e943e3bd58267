// Emit: the only writer of Tape records.
//
// Follows the schedule and fixes everything the tape holds: the work slot of
// every value and when a slot is reused, the prolog and its state slots, how
// each kernel operand is passed (in place or gathered), the lengths of the
// gather area and the scratch, and the stages of independent calls.
#include <algorithm>
#include <optional>

#include "base/fatal.h"
#include "base/idle_tables.h"
#include "base/sort_short.h"
#include "compile/phases.h"
#include "semantics/semantics.h"
#include "tape/body.h"

namespace kelto {
namespace {

constexpr std::uint64_t kPinned = ~std::uint64_t{0};

// Sorts the short lists of dying operands and drops repeats.
void sort_unique(std::vector<std::uint32_t>& v) {
    sort_short(v);
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The emitter's per-node tables, kept per thread between emits.
struct EmitTables {
    std::vector<std::uint32_t> position;
    std::vector<std::uint64_t> last_use;
    std::vector<std::uint32_t> slot;
    std::vector<std::uint32_t> run_slot;
    std::vector<std::uint32_t> free;
};

// Operand blocks of a kernel node, in operand order: (first operand, count).
struct Block {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

class Emitter {
public:
    Emitter(const IrProgram& program, std::span<const std::uint32_t> order, bool prolog)
        : p_(program),
          order_(order),
          prolog_(prolog),
          n_(static_cast<std::uint32_t>(program.nodes.size())) {
        free_.clear();
    }

    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    Tape run() {
        place_and_mark();
        assign_state_slots();
        if (has_kernels_) assign_run_slots();
        t_.ops.reserve(order_.size());
        t_.dst.reserve(order_.size());
        for (std::size_t i = 0; i < order_.size(); ++i) emit_node(i);

        for (const IrOperand& o : p_.outputs) t_.outputs.push_back(ref_of(o));
        t_.bodies = p_.bodies;
        // A single call runs its callee in the scratch.
        for (const std::shared_ptr<const FunctionBody>& body : t_.bodies) {
            scratch_len_ = std::max<std::uint64_t>(scratch_len_, body->work_len());
        }
        t_.n_slots = next_slot_;
        t_.stages = form_stages(t_);
        need_gather(assign_gather_offsets(t_));
        t_.gather_len = gather_len_;
        t_.scratch_len = scratch_len_;
        t_.n_inputs = 0;
        return std::move(t_);
    }

private:
    // In one pass over the order: order positions (every node exactly once),
    // the last reader of every value, and whether a kernel reads blocks of
    // operands. An operand placed later still has no position when its reader
    // is reached.
    void place_and_mark() {
        if (order_.size() != n_) fatal_assert_eq(order_.size(), n_, "every node once in the order");
        position_.assign(n_, kNone);
        last_use_.assign(n_, 0);
        for (std::size_t i = 0; i < order_.size(); ++i) {
            const std::uint32_t u = order_[i];
            std::uint32_t& pos = at(position_, u);
            if (pos != kNone) fatal_assert("every node once in the order");
            pos = static_cast<std::uint32_t>(i);
            if (is_kernel(p_.nodes[u].kind)) has_kernels_ = true;
            for (const IrOperand& op : p_.operands_of(u)) {
                if (!op.is_node()) continue;
                check_index(op.output, at(p_.nodes, op.index).width);
                // A reader comes after what it reads.
                if (position_[op.index] >= i) fatal("an operand precedes its consumer");
                last_use_[op.index] = i;
            }
        }
        // The leading run of pure nodes is the prolog.
        std::size_t prolog_len = 0;
        if (prolog_) {
            while (prolog_len < order_.size() && p_.nodes[order_[prolog_len]].pure) ++prolog_len;
        }
        t_.prolog_len = prolog_len;
        for (const IrOperand& o : p_.outputs) {
            if (o.is_node()) {
                check_index(o.output, at(p_.nodes, o.index).width);
                last_use_[o.index] = kPinned;
            }
        }
        // Prolog values that the main part reads are kept as state; the fuse
        // phase's placeholder is only read where no epilogue word uses it.
        for (std::size_t i = 0; i < t_.prolog_len; ++i) {
            std::uint32_t u = order_[i];
            if (last_use_[u] >= t_.prolog_len && !(p_.nan_node && *p_.nan_node == u)) last_use_[u] = kPinned;
        }
    }

    bool pinned(std::uint32_t u) const { return last_use_[u] == kPinned; }

    void assign_state_slots() {
        slot_.assign(n_, kNone);
        run_slot_.assign(n_, kNone);
        for (std::size_t i = 0; i < t_.prolog_len; ++i) {
            std::uint32_t u = order_[i];
            if (!pinned(u)) continue;
            slot_[u] = next_slot_;
            next_slot_ += p_.nodes[u].width;
        }
        t_.state_len = next_slot_;
    }

    static bool is_kernel(OpKind kind) { return kind == OpKind::Gemv || kind == OpKind::Gemm || kind == OpKind::Solve; }

    // The operand blocks of a kernel node; fatal when they run past its operands.
    std::vector<Block> kernel_blocks(const IrNode& node) const {
        std::vector<std::uint32_t> counts;
        switch (node.kind) {
            case OpKind::Gemv:
                counts = {node.rows() * node.cols(), node.cols()};
                if (node.list != kNone) counts.push_back(node.rows());
                break;
            case OpKind::Gemm:
                counts = {node.gemm_m() * node.gemm_k(), node.gemm_k() * node.gemm_n()};
                if (node.list != kNone) counts.push_back(node.gemm_m() * node.gemm_n());
                break;
            case OpKind::Solve:
                counts = {node.solve_n() * node.solve_n() * node.batch(), node.solve_n() * node.nrhs() * node.batch()};
                break;
            default: return {};
        }
        std::vector<Block> blocks;
        std::uint64_t first = 0;
        for (std::uint32_t c : counts) {
            if (first + c > node.op_count) fatal_mid_gt_len();
            blocks.push_back(Block{static_cast<std::uint32_t>(first), c});
            first += c;
        }
        return blocks;
    }

    // Runs of four or more single-value results that a kernel reads get
    // consecutive slots reserved, so the kernel reads them in place.
    void assign_run_slots() {
        for (std::uint32_t u : order_) {
            const IrNode& node = p_.nodes[u];
            std::vector<Block> blocks = kernel_blocks(node);
            if (blocks.empty()) continue;
            std::span<const IrOperand> ops = p_.operands_of(u);
            auto qualifies = [&](const IrOperand& op) {
                return op.is_node() && op.output == 0 && p_.nodes[op.index].width == 1 && slot_[op.index] == kNone &&
                       run_slot_[op.index] == kNone;
            };
            for (const Block& b : blocks) {
                std::uint32_t j = b.first;
                const std::uint32_t end = b.first + b.count;
                while (j < end) {
                    std::uint32_t k = j;
                    while (k < end && qualifies(ops[k])) ++k;
                    if (k - j >= 4) {
                        // A node listed twice keeps the later slot.
                        for (std::uint32_t t = j; t < k; ++t) run_slot_[ops[t].index] = next_slot_++;
                    }
                    // An operand that does not qualify is stepped over; without
                    // this step the scan would stay on it for ever.
                    j = k == j ? j + 1 : k;
                }
            }
        }
    }

    ValueRef ref_of(const IrOperand& op) const {
        switch (op.kind) {
            case IrOperandKind::FromInput:
                if (op.index > ValueRef::kMaxIndex) fatal_index(op.index, std::size_t{ValueRef::kMaxIndex} + 1);
                return ValueRef::input(op.index);
            case IrOperandKind::FromNode: {
                std::uint32_t s = at(slot_, op.index);
                if (s == kNone) fatal("an operand precedes its consumer");
                return ValueRef::slot(s + op.output);
            }
            case IrOperandKind::Unset: break;
        }
        fatal_unreachable("an unset operand");
    }

    void free_dying(std::size_t i, std::span<const IrOperand> ops) {
        dying_.clear();
        for (const IrOperand& op : ops) {
            if (op.is_node() && last_use_[op.index] == i && run_slot_[op.index] == kNone) dying_.push_back(op.index);
        }
        sort_unique(dying_);
        for (std::uint32_t d : dying_) {
            for (std::uint32_t w = 0; w < p_.nodes[d].width; ++w) free_.push_back(slot_[d] + w);
        }
    }

    std::uint32_t destination(std::uint32_t u) {
        if (slot_[u] != kNone) return slot_[u];
        const IrNode& node = p_.nodes[u];
        if (node.width == 1) {
            if (run_slot_[u] != kNone) return run_slot_[u];
            if (!free_.empty()) {
                std::uint32_t s = free_.back();
                free_.pop_back();
                return s;
            }
            return next_slot_++;
        }
        // Wider values take a fresh block: freed slots are never joined, so a
        // kernel's result never overlaps a block it reads in place.
        std::uint32_t s = next_slot_;
        next_slot_ += node.width;
        return s;
    }

    void need_gather(std::uint64_t count) { gather_len_ = std::max(gather_len_, count); }

    std::uint32_t append_pool(std::span<const ValueRef> refs) {
        auto start = static_cast<std::uint32_t>(t_.pool.size());
        for (ValueRef r : refs) t_.pool.push_back(r.raw);
        return start;
    }

    // A run of consecutive inputs or slots is read in place; anything else,
    // the empty block included, is listed in the pool and gathered.
    BlockOperand encode_block(std::span<const ValueRef> refs) {
        if (std::optional<BlockOperand> run = run_block(refs)) return *run;
        need_gather(refs.size());
        return BlockOperand{BlockMode::PoolList, append_pool(refs)};
    }

    // The AddendMode and pool entries of a product's epilogue; the addend
    // block is written only when some word reads it.
    AddendMode encode_epilogue(const IrNode& node, std::span<const ValueRef> addend, std::uint32_t n_out,
                               std::uint32_t& addend_start, std::uint32_t& words_start) {
        if (node.list == kNone) return AddendMode::NoEpilogue;
        const std::vector<std::uint32_t>& words = at(p_.lists, node.list);
        if (words.size() != n_out) fatal_assert_eq(words.size(), n_out, "one epilogue word per output");
        const bool reads_addend = std::any_of(words.begin(), words.end(), [](std::uint32_t w) { return epilogue_reads_addend(w); });
        AddendMode mode = AddendMode::EpilogueOnly;
        if (reads_addend) {
            if (addend.size() != n_out) fatal_assert_eq(addend.size(), n_out, "one addend per output");
            BlockOperand b = encode_block(addend);
            mode = addend_mode(b.mode);
            addend_start = b.start;
        }
        words_start = static_cast<std::uint32_t>(t_.pool.size());
        t_.pool.insert(t_.pool.end(), words.begin(), words.end());
        return mode;
    }

    TapeOp encode(const IrNode& node, std::span<const ValueRef> refs) {
        auto r = [&](std::size_t k) { return refs[check_index(k, refs.size())]; };
        switch (node.kind) {
            case OpKind::Const: return TapeOp::constant(node.value());
            case OpKind::Add:
            case OpKind::Mul:
            case OpKind::Sub: return TapeOp::binary_ref(node.kind, r(0), r(1));
            case OpKind::MulAdd: return TapeOp::mul_add(r(0), r(1), r(2));
            case OpKind::Neg: return TapeOp::neg(r(0));
            case OpKind::Powi: return TapeOp::powi(r(0), node.exponent());
            case OpKind::Unary: return TapeOp::unary(static_cast<UnaryKind>(node.op), r(0));
            case OpKind::Binary: return TapeOp::binary(static_cast<BinaryKind>(node.op), r(0), r(1));
            case OpKind::Cmp: return TapeOp::cmp(static_cast<CmpKind>(node.op), r(0), r(1));
            case OpKind::Select: return TapeOp::select(r(0), r(1), r(2));
            case OpKind::Reduce: {
                need_gather(refs.size());
                auto count = static_cast<std::uint32_t>(refs.size());
                return TapeOp::reduce(static_cast<ReduceKind>(node.op), append_pool(refs), count);
            }
            case OpKind::Dot: {
                if (refs.size() != 2 * std::uint64_t(node.dot_n())) {
                    fatal_assert_eq(refs.size(), 2 * std::uint64_t(node.dot_n()), "two vectors of n");
                }
                need_gather(refs.size());
                return TapeOp::dot(append_pool(refs), node.dot_n());
            }
            case OpKind::Call: {
                if (node.instances() == 0) fatal_divide_by_zero();
                CallOp c;
                std::span<const ValueRef> args = refs;
                if (node.stateful && !args.empty()) {
                    c.state_slot = args.back().raw;
                    args = args.first(args.size() - 1);
                }
                c.body = node.body();
                c.args_start = append_pool(args);
                c.instances = node.instances();
                c.arg_stride = node.args_per_instance();
                if (node.list != kNone) {
                    const std::vector<std::uint32_t>& map = at(p_.lists, node.list);
                    c.map_start = static_cast<std::uint32_t>(t_.pool.size());
                    c.refs_per_instance = static_cast<std::uint32_t>(map.size());
                    t_.pool.insert(t_.pool.end(), map.begin(), map.end());
                } else {
                    c.map_start = kNone;
                    c.refs_per_instance = node.args_per_instance();
                }
                c.outputs_per_instance = node.width / node.instances();
                c.gather_offset = 0;
                need_gather(std::max<std::uint64_t>(args.size(),
                                                    std::uint64_t(node.instances()) * node.args_per_instance()));
                return TapeOp::call(c);
            }
            case OpKind::CallProlog: {
                need_gather(refs.size());
                CallPrologOp c{node.body(), append_pool(refs), node.instances(), node.args_per_instance(), 0};
                return TapeOp::call_prolog(c);
            }
            case OpKind::Gemv: {
                const std::uint32_t a = node.rows() * node.cols(), x = node.cols();
                if (refs.size() < std::uint64_t(a) + x) fatal_mid_gt_len();
                GemvOp g;
                g.rows = node.rows();
                g.cols = node.cols();
                g.a = encode_block(refs.subspan(0, a));
                g.x = encode_block(refs.subspan(a, x));
                g.addend = encode_epilogue(node, refs.subspan(a + x), node.rows(), g.addend_start, g.words_start);
                need_gather(std::uint64_t(a) + x + node.rows());
                return TapeOp::gemv(g);
            }
            case OpKind::Gemm: {
                const std::uint32_t a = node.gemm_m() * node.gemm_k(), b = node.gemm_k() * node.gemm_n();
                const std::uint32_t out = node.gemm_m() * node.gemm_n();
                if (refs.size() < std::uint64_t(a) + b) fatal_mid_gt_len();
                GemmOp g;
                g.m = node.gemm_m();
                g.k = node.gemm_k();
                g.n = node.gemm_n();
                g.a = encode_block(refs.subspan(0, a));
                g.b = encode_block(refs.subspan(a, b));
                g.addend = encode_epilogue(node, refs.subspan(a + b), out, g.addend_start, g.words_start);
                need_gather(std::uint64_t(a) + b + out);
                return TapeOp::gemm(g);
            }
            case OpKind::Solve: {
                const std::uint32_t n = node.solve_n(), a = n * n * node.batch();
                if (refs.size() < a) fatal_mid_gt_len();
                SolveOp s;
                s.n = n;
                s.nrhs = node.nrhs();
                s.batch = node.batch();
                s.a = encode_block(refs.subspan(0, a));
                s.b = encode_block(refs.subspan(a));
                need_gather(std::uint64_t(n) * (n + node.nrhs()) * node.batch());
                scratch_len_ = std::max<std::uint64_t>(scratch_len_, solve_workspace_len(n, node.nrhs()));
                return TapeOp::solve(s);
            }
        }
        fatal_unreachable("op kind");
    }

    void emit_node(std::size_t i) {
        std::uint32_t u = order_[i];
        const IrNode& node = p_.nodes[u];
        std::span<const IrOperand> ops = p_.operands_of(u);
        refs_.clear();
        for (const IrOperand& op : ops) refs_.push_back(ref_of(op));
        // A value may take the slot of an operand that dies here.
        free_dying(i, ops);
        std::uint32_t dst = destination(u);
        slot_[u] = dst;
        t_.ops.push_back(encode(node, refs_));
        t_.dst.push_back(dst);
    }

    const IrProgram& p_;
    std::span<const std::uint32_t> order_;
    bool prolog_;
    std::uint32_t n_;
    Tape t_;
    TablesLease<EmitTables> tables_;
    std::vector<std::uint32_t>& position_ = tables_->position;
    std::vector<std::uint64_t>& last_use_ = tables_->last_use;
    std::vector<std::uint32_t>& slot_ = tables_->slot;
    std::vector<std::uint32_t>& run_slot_ = tables_->run_slot;
    std::vector<std::uint32_t>& free_ = tables_->free;
    std::vector<std::uint32_t> dying_;
    std::vector<ValueRef> refs_;
    bool has_kernels_ = false;
    std::uint32_t next_slot_ = 0;
    std::uint64_t gather_len_ = 0;
    std::uint64_t scratch_len_ = 0;
};

}  // namespace

Tape emit_tape(const IrProgram& program, std::span<const std::uint32_t> order, bool prolog_requested) {
    return Emitter(program, order, prolog_requested).run();
}

}  // namespace kelto
