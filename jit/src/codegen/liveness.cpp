// Liveness over backend operations: the reads and writes of each op, the
// per-value use lists and the live-range ends that register allocation reads.
#include <algorithm>

#include "base/fatal.h"
#include "codegen/ir.h"

namespace kelto::jit {
namespace {

// Calls `f(value id)` for every slot the op reads, in operand order.
template <class F>
void for_each_read(const LoweredTape& ir, const IrOp& op, F&& f) {
    auto ref = [&](ValueRef r) { f(r); };
    // The order of reads chosen per kind here fixes the layout of LiveEnds::operand: live_ends
    // counts and fills each op's entries through this same function, so changing the order here
    // changes which entry belongs to which operand.
    switch (op.kind) {
        case IrKind::Const: return;
        case IrKind::MulAdd:
        case IrKind::Select: ref(op.a); ref(op.b); ref(op.c); return;
        case IrKind::Neg:
        case IrKind::Powi:
        case IrKind::Unary: ref(op.a); return;
        case IrKind::Add:
        case IrKind::Mul:
        case IrKind::Sub:
        case IrKind::Binary:
        case IrKind::Cmp: ref(op.a); ref(op.b); return;
        case IrKind::Reduce:
        case IrKind::Dot:
            // Every list entry is a read. For a Dot the list holds the a refs and then the b refs,
            // so all a operands come before all b operands.
            for (ValueRef r : ir.list(op)) ref(r);
            return;
        case IrKind::CallEval:
        case IrKind::CallMain:
        case IrKind::CallProlog:
            // The arguments of every instance are reported one after another. A ref that repeats
            // is reported each time, so one value can appear more than once among an op's reads.
            for (ValueRef r : ir.call(op).args) ref(r);
            return;
        case IrKind::Kernel:
            for (const KernelOperand& o : ir.kernel(op).operands) {
                switch (o.form) {
                    // An input run reports nothing. values_used therefore never lists its inputs,
                    // and live_ends gives it no operand entry.
                    case KernelOperand::Form::InputRun: break;
                    case KernelOperand::Form::WorkRun:
                        // A run reads count consecutive slots. For example, start 10 and count 3
                        // read slots 10, 11 and 12.
                        for (std::uint32_t s = 0; s < o.count; ++s) ref(ValueRef::slot(o.start + s));
                        break;
                    case KernelOperand::Form::PoolList:
                        for (ValueRef r : o.refs) ref(r);
                        break;
                }
            }
            return;
    }
}

// Calls `f(value id)` for every slot the op writes.
template <class F>
void for_each_write(const LoweredTape& ir, const IrOp& op, F&& f) {
    const std::uint64_t width = ir.width(op);
    // An op writes width consecutive slots from dst. A scalar op writes only dst; a call of 3
    // instances with 2 outputs each writes dst through dst + 5.
    for (std::uint64_t s = 0; s < width; ++s) f(static_cast<std::uint32_t>(op.dst + s));
}

// Counting sort of (value id, position) pairs into compressed rows.
template <class Visit>
void fill_rows(const LoweredTape& ir, std::uint64_t n_values, std::span<const std::uint32_t> tail,
               std::vector<std::uint32_t>& offsets, std::vector<std::uint32_t>& data, Visit&& visit) {
    const std::span<const IrOp> ops = ir.ops;
    offsets.assign(n_values + 1, 0);
    // The first pass counts entries per value into offsets[v + 1], so the prefix sum that follows
    // turns the counts into row starts. For example, counts 2, 0, 1 for values 0, 1, 2 give
    // offsets 0, 2, 2, 3.
    for (const IrOp& op : ops) visit(op, [&](std::uint32_t v) { ++offsets[check_index(v, n_values) + 1]; });
    for (std::uint32_t v : tail) ++offsets[check_index(v, n_values) + 1];
    for (std::uint64_t v = 0; v < n_values; ++v) offsets[v + 1] += offsets[v];
    data.assign(offsets[n_values], 0);
    // Each cursor starts at its row's start and advances as positions land. Positions are visited
    // in ascending p, so every row comes out ascending. The second pass must visit exactly what
    // the first pass counted.
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t p = 0; p < ops.size(); ++p) {
        visit(ops[p], [&](std::uint32_t v) { data[cursor[v]++] = static_cast<std::uint32_t>(p); });
    }
    // Tail entries go in after all positions. Since kEndPosition is the largest uint32, each row
    // stays sorted. The indices were already range-checked in the counting pass.
    for (std::uint32_t v : tail) data[cursor[v]++] = kEndPosition;
}

}  // namespace

void LoweredTape::values_used(const IrOp& op, std::vector<std::uint32_t>& out) const {
    for_each_read(*this, op, [&](ValueRef r) {
        if (r.is_input()) out.push_back(r.index());
    });
}

void LoweredTape::slots_used(const IrOp& op, std::vector<std::uint32_t>& out) const {
    for_each_read(*this, op, [&](ValueRef r) {
        if (!r.is_input()) out.push_back(r.raw);
    });
}

std::span<const std::uint32_t> UseLists::uses_of(std::uint32_t v) const {
    // Checking v + 1 against the offsets size makes both offsets[v] and offsets[v + 1] valid
    // before the subtraction.
    check_index(v + std::size_t{1}, use_offsets.size());
    return std::span<const std::uint32_t>(uses).subspan(use_offsets[v], use_offsets[v + 1] - use_offsets[v]);
}

std::span<const std::uint32_t> UseLists::defs_of(std::uint32_t v) const {
    check_index(v + std::size_t{1}, def_offsets.size());
    return std::span<const std::uint32_t>(defs).subspan(def_offsets[v], def_offsets[v + 1] - def_offsets[v]);
}

UseLists build_use_lists(const LoweredTape& ir, std::uint64_t n_values, std::span<const ValueRef> live_out) {
    std::vector<std::uint32_t> tail;
    // Only slot refs have rows. Each live-out occurrence adds one kEndPosition to its value's use
    // row, so a value listed twice gets two. Def rows get no tail.
    for (ValueRef r : live_out) {
        if (!r.is_input()) tail.push_back(r.raw);
    }
    UseLists lists;
    fill_rows(ir, n_values, tail, lists.use_offsets, lists.uses, [&](const IrOp& op, auto&& add) {
        for_each_read(ir, op, [&](ValueRef r) {
            if (!r.is_input()) add(r.raw);
        });
    });
    fill_rows(ir, n_values, {}, lists.def_offsets, lists.defs,
              [&](const IrOp& op, auto&& add) { for_each_write(ir, op, add); });
    return lists;
}

// Example: defs of v are {2, 9} and uses are {4, 6, 9, 12}. With p = 2 and after = 1, l = 3 and d
// = 9, so the uses in [3, 9] are 4, 6 and 9, and the result is 9. The upper bound includes d
// because the op at 9 reads the old value before writing. With p = 9 and after = 1, d =
// kEndPosition and the result is 12.
std::uint32_t next_use(const UseLists& lists, std::uint32_t v, std::uint32_t p, std::uint32_t after) {
    const std::uint32_t l = p + after;
    std::span<const std::uint32_t> defs = lists.defs_of(v);
    auto d_it = std::lower_bound(defs.begin(), defs.end(), l);
    const std::uint32_t d = d_it == defs.end() ? kEndPosition : *d_it;
    std::span<const std::uint32_t> uses = lists.uses_of(v);
    auto lo = std::lower_bound(uses.begin(), uses.end(), l);
    auto hi = std::upper_bound(lo, uses.end(), d);
    // A live-out value with no later def keeps its kEndPosition entries inside the window, so it
    // ends at kEndPosition.
    return lo == hi ? p : *(hi - 1);
}

LiveEnds live_ends(const LoweredTape& ir, std::uint64_t n_values, std::span<const ValueRef> live_out) {
    const std::span<const IrOp> ops = ir.ops;
    // kNoUse must differ from kEndPosition, which marks a value read after the program ends.
    constexpr std::uint32_t kNoUse = 0xFFFFFFFEu;
    // seg_end[v]: the last read of v at or after the position being visited and
    // at or before its next write (kEndPosition for a live-out value never
    // written again), kNoUse when there is none.
    std::vector<std::uint32_t> seg_end(n_values, kNoUse);
    for (ValueRef r : live_out) {
        // Before the last op is visited, a live-out value is read only at the end of the program.
        if (!r.is_input()) seg_end[check_index(r.raw, n_values)] = kEndPosition;
    }
    LiveEnds ends;
    ends.first.assign(ops.size() + 1, 0);
    // This counts reads with the same for_each_read as the fill below, so that op p's entries in
    // operand are exactly first[p] through first[p + 1].
    for (std::size_t p = 0; p < ops.size(); ++p) {
        std::uint64_t n = 0;
        for_each_read(ir, ops[p], [&](ValueRef) { ++n; });
        ends.first[p + 1] = ends.first[p] + n;
    }
    ends.operand.assign(ends.first.back(), 0);
    ends.result.assign(ops.size(), 0);
    // The pass runs backward, so seg_end describes only later ops when op p is visited. An empty
    // op list skips the loop.
    for (std::size_t p = ops.size(); p-- > 0;) {
        const IrOp& op = ops[p];
        const auto pos = static_cast<std::uint32_t>(p);
        const std::uint64_t width = ir.width(op);
        // The comparison v >= op.dst runs first, so the unsigned difference cannot wrap.
        auto written = [&](std::uint32_t v) { return v >= op.dst && v - op.dst < width; };
        if (width > 0) {
            const std::uint32_t e = seg_end[check_index(op.dst, n_values)];
            // At this point seg_end[dst] holds the last later read before dst is written again. If
            // nothing reads it, the result ends at the op itself.
            ends.result[p] = e == kNoUse ? pos : e;
        }
        std::uint64_t k = ends.first[p];
        for_each_read(ir, op, [&](ValueRef r) {
            // Inputs have no range and get end 0.
            std::uint32_t e = 0;
            if (!r.is_input()) {
                const std::uint32_t later = seg_end[check_index(r.raw, n_values)];
                // An operand that this op also overwrites dies here, because later reads see the
                // new value. An operand with no later read also ends here.
                e = written(r.raw) || later == kNoUse ? pos : later;
            }
            ends.operand[k++] = e;
        });
        // A write starts a new definition, so reads that come later belong to it and not to
        // anything written before p.
        for_each_write(ir, op, [&](std::uint32_t v) { seg_end[check_index(v, n_values)] = kNoUse; });
        for_each_read(ir, op, [&](ValueRef r) {
            // A read pulls the range back to p, but only when no later read already set a farther
            // end. For example, if v is read at 5 and at 8 and not written between, seg_end stays
            // 8 after visiting p = 5.
            if (!r.is_input() && (seg_end[r.raw] == kNoUse || written(r.raw))) seg_end[r.raw] = pos;
        });
    }
    return ends;
}

}  // namespace kelto::jit
