// Stages: runs of consecutive call ops that do not read or overwrite each
// other's values, which a parallel executor may run at once. Each op of a
// stage gathers its arguments into its own stretch of the gather area.
#include <algorithm>

#include "base/fatal.h"
#include "compile/phases.h"
#include "tape/call.h"

namespace kelto {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

bool overlap(const Range& a, const Range& b) { return a.first < b.second && b.first < a.second; }

bool any_overlap(std::span<const Range> xs, std::span<const Range> ys) {
    for (const Range& x : xs) {
        for (const Range& y : ys) {
            if (overlap(x, y)) return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Stage> form_stages(const Tape& tape) {
    std::vector<Stage> stages;
    // Every call op names a body: a tape without bodies has no call to group.
    if (tape.bodies.empty()) return stages;
    const std::size_t n = tape.ops.size();
    std::vector<Range> reads, writes;
    for (std::size_t j = 0; j < n;) {
        std::optional<CallFootprint> f = call_footprint(tape, j);
        if (!f) {
            ++j;
            continue;
        }
        const std::size_t limit = j < tape.prolog_len ? tape.prolog_len : n;
        reads.assign(f->reads.begin(), f->reads.end());
        writes.assign(1, f->write);
        std::uint64_t cost = f->cost, instances = f->instances;
        std::size_t end = j + 1;
        for (; end < limit; ++end) {
            std::optional<CallFootprint> g = call_footprint(tape, end);
            if (!g) break;
            const Range w[1] = {g->write};
            if (any_overlap(g->reads, writes) || any_overlap(w, writes) || any_overlap(w, reads)) break;
            reads.insert(reads.end(), g->reads.begin(), g->reads.end());
            writes.push_back(g->write);
            cost += g->cost;
            instances += g->instances;
        }
        if (instances > 1) stages.push_back(Stage{cost, static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(end)});
        j = end;
    }
    return stages;
}

std::uint64_t assign_gather_offsets(Tape& tape) {
    std::uint64_t longest = 0;
    for (const Stage& s : tape.stages) {
        std::uint64_t sum = 0;
        for (std::uint32_t i = s.first; i < s.end; ++i) {
            TapeOp& op = at(tape.ops, i);
            switch (op.kind()) {
                case OpKind::Call: {
                    CallOp c = op.as_call();
                    c.gather_offset = static_cast<std::uint32_t>(sum);
                    sum += std::uint64_t{c.instances} * c.arg_stride;
                    op = TapeOp::call(c);
                    break;
                }
                case OpKind::CallProlog: {
                    CallPrologOp c = op.as_call_prolog();
                    c.gather_offset = static_cast<std::uint32_t>(sum);
                    sum += std::uint64_t{c.instances} * c.args_per_instance;
                    op = TapeOp::call_prolog(c);
                    break;
                }
                default: fatal_unreachable("a stage holds calls only");
            }
        }
        longest = std::max(longest, sum);
    }
    return longest;
}

}  // namespace kelto
