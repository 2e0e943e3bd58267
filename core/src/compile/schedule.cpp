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

// The two facts the loops below ask of every operand and ready node, kept
// dense: reading them from the node records costs a cache miss each on large
// programs.
void read_node_facts(const IrProgram& program, ScheduleTables& tables) {
    const auto n = static_cast<std::uint32_t>(program.nodes.size());
    tables.is_const.resize(n);
    tables.pure.resize(n);
    for (std::uint32_t j = 0; j < n; ++j) {
        tables.is_const[j] = program.nodes[j].kind == OpKind::Const;
        tables.pure[j] = program.nodes[j].pure;
    }
}

// Each node's unique operands in order of first occurrence, and the number of
// readers of each node; inputs play no part.
void list_unique_operands(const IrProgram& program, ScheduleTables& tables) {
    const auto n = static_cast<std::uint32_t>(program.nodes.size());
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
}

// Each node's readers in ascending order (filled by ascending reader), and
// per node the number of operands that are not constants, still to be placed.
void list_users(std::uint32_t n, ScheduleTables& tables) {
    const Lists& uniq = tables.uniq;
    Lists& users = tables.users;
    users.start.assign(n + 1, 0);
    for (std::uint32_t u = 0; u < n; ++u) users.start[u + 1] = users.start[u] + tables.n_users[u];
    users.items.resize(uniq.items.size());
    std::vector<std::uint32_t>& fill = tables.fill;
    fill.assign(users.start.begin(), users.start.end() - 1);
    std::vector<std::uint32_t>& pending = tables.pending;
    pending.assign(n, 0);
    for (std::uint32_t j = 0; j < n; ++j) {
        for (std::uint32_t u : uniq.of(j)) {
            users.items[fill[u]++] = j;
            if (!tables.is_const[u]) ++pending[j];
        }
    }
}

// The greedy placement over the tables: pure ready nodes first, then the one
// that is the last reader of the most values; constants just before their
// first reader.
class GreedyOrder {
public:
    GreedyOrder(std::uint32_t n, ScheduleTables& tables) : n_(n), t_(tables), remaining_(tables.n_users) {}

    std::vector<std::uint32_t> run() {
        // Descending, so the lowest index lies on top of every bucket.
        for (std::uint32_t j = n_; j-- > 0;) {
            if (!t_.is_const[j] && t_.pending[j] == 0) make_ready(j);
        }
        order_.reserve(n_);
        t_.placed.assign(n_, 0);
        std::uint32_t last = kNone;
        while (!pure_set_.empty() || !other_set_.empty()) {
            const std::uint32_t x = next_ready(last);
            place(x);
            last = x;
        }
        // Constants that no scheduled node reads: a constant output, an unread placeholder.
        for (std::uint32_t j = 0; j < n_; ++j) {
            if (!t_.placed[j]) order_.push_back(j);
        }
        return std::move(order_);
    }

private:
    std::uint32_t dying_count(std::uint32_t x) const {
        std::uint32_t d = 0;
        for (std::uint32_t u : t_.uniq.of(x)) d += remaining_[u] == 1 ? 1 : 0;
        return d;
    }

    bool reads(std::uint32_t x, std::uint32_t v) const {
        for (std::uint32_t u : t_.uniq.of(x)) {
            if (u == v) return true;
        }
        return false;
    }

    void make_ready(std::uint32_t x) { (t_.pure[x] ? pure_set_ : other_set_).push(x, dying_count(x)); }

    // The top of the highest bucket; one that reads the node placed last
    // trades places with the next candidate of its bucket that does not.
    std::uint32_t next_ready(std::uint32_t last) {
        ReadySet& set = pure_set_.empty() ? other_set_ : pure_set_;
        std::vector<std::uint32_t>& bucket = set.top_bucket();
        std::uint32_t x = bucket.back();
        bucket.pop_back();
        set.popped();
        if (last != kNone && reads(x, last) && !bucket.empty() && !reads(bucket.back(), last)) {
            std::swap(x, bucket.back());
        }
        return x;
    }

    // Places x after its unplaced constants, then readies the users it was
    // the last operand of.
    void place(std::uint32_t x) {
        for (std::uint32_t u : t_.uniq.of(x)) {
            if (t_.is_const[u] && !t_.placed[u]) {
                t_.placed[u] = 1;
                order_.push_back(u);
            }
        }
        t_.placed[x] = 1;
        order_.push_back(x);
        for (std::uint32_t u : t_.uniq.of(x)) --remaining_[u];
        for (std::uint32_t user : t_.users.of(x)) {
            if (--t_.pending[user] == 0) make_ready(user);
        }
    }

    std::uint32_t n_;
    ScheduleTables& t_;
    std::vector<std::uint32_t>& remaining_;  // readers not yet placed, per node
    ReadySet pure_set_, other_set_;
    std::vector<std::uint32_t> order_;
};

}  // namespace

std::vector<std::uint32_t> schedule_order(const IrProgram& program) {
    const auto n = static_cast<std::uint32_t>(program.nodes.size());
    TablesLease<ScheduleTables> lease;
    ScheduleTables& tables = *lease;
    read_node_facts(program, tables);
    list_unique_operands(program, tables);
    list_users(n, tables);
    return GreedyOrder(n, tables).run();
}

}  // namespace kelto
