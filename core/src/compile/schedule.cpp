// Schedule: a greedy list scheduler over the IrProgram.
//
// Pure nodes go first, so that they form the leading run that emit splits off
// as the prolog. Among ready nodes, the one that is the last reader of the most
// values goes first (emit frees a value's slots at its last reader). A node
// that reads the node placed just before it trades places with the next
// candidate of its bucket that does not. Constants are placed just before
// their first reader. Node indices need not be an evaluation order.
#include <memory>

#include "base/fatal.h"
#include "base/idle_tables.h"
#include "compile/phases.h"

namespace kelto {
namespace {

// Ready nodes by the dying count they had when they became ready; each bucket
// is a stack.
class ReadySet {
public:
    bool empty() const { return count_ == 0; }

    void push(std::uint32_t node, std::uint32_t bucket) {
        if (bucket >= buckets_.size()) buckets_.resize(bucket + 1);
        buckets_[bucket].push_back(node);
        if (bucket > top_) top_ = bucket;
        ++count_;
    }

    // The highest non-empty bucket; the set must not be empty.
    std::vector<std::uint32_t>& top_bucket() {
        while (buckets_[top_].empty()) --top_;
        return buckets_[top_];
    }

    void popped() { --count_; }

private:
    std::vector<std::vector<std::uint32_t>> buckets_;
    std::uint32_t top_ = 0;
    std::size_t count_ = 0;
};

// A list per node in compressed form.
struct Lists {
    std::vector<std::uint32_t> start;  // n + 1 offsets
    std::vector<std::uint32_t> items;
    std::span<const std::uint32_t> of(std::uint32_t n) const {
        return std::span<const std::uint32_t>(items).subspan(start[n], start[n + 1] - start[n]);
    }
};

// The scheduler's per-node tables, kept per thread between schedules.
struct ScheduleTables {
    std::vector<std::uint8_t> is_const, pure, placed;
    Lists uniq, users;
    std::vector<std::uint32_t> listed_by, n_users, fill, pending;
};

}  // namespace

std::vector<std::uint32_t> schedule_order(const IrProgram& program) {
    const auto n = static_cast<std::uint32_t>(program.nodes.size());
    TablesLease<ScheduleTables> lease;
    ScheduleTables& tables = *lease;

    // The two facts the loops below ask of every operand and ready node, kept
    // dense: reading them from the node records costs a cache miss each on
    // large programs.
    std::vector<std::uint8_t>& is_const = tables.is_const;
    std::vector<std::uint8_t>& pure = tables.pure;
    is_const.resize(n);
    pure.resize(n);
    for (std::uint32_t j = 0; j < n; ++j) {
        is_const[j] = program.nodes[j].kind == OpKind::Const;
        pure[j] = program.nodes[j].pure;
    }

    // Unique operands in order of first occurrence; inputs play no part.
    Lists& uniq = tables.uniq;
    uniq.start.clear();
    uniq.items.clear();
    uniq.start.reserve(n + 1);
    uniq.start.push_back(0);
    uniq.items.reserve(program.operands.size());
    std::vector<std::uint32_t>& listed_by = tables.listed_by;
    std::vector<std::uint32_t>& n_users = tables.n_users;
    listed_by.assign(n, kNone);
    n_users.assign(n, 0);
    for (std::uint32_t j = 0; j < n; ++j) {
        for (const IrOperand& op : program.operands_of(j)) {
            if (!op.is_node()) continue;
            std::uint32_t& mark = at(listed_by, op.index);
            if (mark == j) continue;
            mark = j;
            uniq.items.push_back(op.index);
            ++n_users[op.index];
        }
        uniq.start.push_back(static_cast<std::uint32_t>(uniq.items.size()));
    }

    // Users in ascending order: filled by ascending reader.
    Lists& users = tables.users;
    users.start.assign(n + 1, 0);
    for (std::uint32_t u = 0; u < n; ++u) users.start[u + 1] = users.start[u] + n_users[u];
    users.items.resize(uniq.items.size());
    std::vector<std::uint32_t>& fill = tables.fill;
    fill.assign(users.start.begin(), users.start.end() - 1);
    std::vector<std::uint32_t>& pending = tables.pending;
    pending.assign(n, 0);
    for (std::uint32_t j = 0; j < n; ++j) {
        for (std::uint32_t u : uniq.of(j)) {
            users.items[fill[u]++] = j;
            if (!is_const[u]) ++pending[j];
        }
    }
    std::vector<std::uint32_t>& remaining = n_users;

    auto dying_count = [&](std::uint32_t x) {
        std::uint32_t d = 0;
        for (std::uint32_t u : uniq.of(x)) d += remaining[u] == 1 ? 1 : 0;
        return d;
    };
    auto reads = [&](std::uint32_t x, std::uint32_t v) {
        for (std::uint32_t u : uniq.of(x)) {
            if (u == v) return true;
        }
        return false;
    };

    ReadySet pure_set, other_set;
    auto make_ready = [&](std::uint32_t x) {
        (pure[x] ? pure_set : other_set).push(x, dying_count(x));
    };
    // Descending, so the lowest index lies on top of every bucket.
    for (std::uint32_t j = n; j-- > 0;) {
        if (!is_const[j] && pending[j] == 0) make_ready(j);
    }

    std::vector<std::uint32_t> order;
    order.reserve(n);
    std::vector<std::uint8_t>& placed = tables.placed;
    placed.assign(n, 0);
    std::uint32_t last = kNone;
    while (!pure_set.empty() || !other_set.empty()) {
        ReadySet& set = pure_set.empty() ? other_set : pure_set;
        std::vector<std::uint32_t>& bucket = set.top_bucket();
        std::uint32_t x = bucket.back();
        bucket.pop_back();
        set.popped();
        if (last != kNone && reads(x, last) && !bucket.empty() && !reads(bucket.back(), last)) {
            std::swap(x, bucket.back());
        }

        for (std::uint32_t u : uniq.of(x)) {
            if (is_const[u] && !placed[u]) {
                placed[u] = 1;
                order.push_back(u);
            }
        }
        placed[x] = 1;
        order.push_back(x);
        last = x;

        for (std::uint32_t u : uniq.of(x)) --remaining[u];
        for (std::uint32_t user : users.of(x)) {
            if (--pending[user] == 0) make_ready(user);
        }
    }

    // Constants that no scheduled node reads: a constant output, an unread placeholder.
    for (std::uint32_t j = 0; j < n; ++j) {
        if (!placed[j]) order.push_back(j);
    }
    return order;
}

}  // namespace kelto
