// The dynamic topological order of the fuse phase.
#include "compile/topo.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/fatal.h"

namespace kelto {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kMaxLabel = ~std::uint64_t{0};

bool is_product(const IrNode& node) { return node.kind == OpKind::Gemv || node.kind == OpKind::Gemm; }

void unlink(TopoOrder& t, std::uint32_t v) {
    std::uint32_t p = t.prev[v], nx = t.next[v];
    t.next[p] = nx;
    t.prev[nx] = p;
}

void link_after(TopoOrder& t, std::uint32_t v, std::uint32_t a) {
    std::uint32_t b = t.next[a];
    t.prev[v] = a;
    t.next[v] = b;
    t.next[a] = v;
    t.prev[b] = v;
}

// Labels `v`, just linked between two labelled nodes. Takes the middle of the
// gap when there is one; otherwise relabels evenly the smallest aligned label
// range around the gap whose node count g stays below (4/3)^p, p its bit width.
void label_inserted(TopoOrder& t, std::uint32_t v) {
    const std::uint32_t a = t.prev[v], b = t.next[v];
    const std::uint64_t g_label = t.labels[a], h_label = t.labels[b];
    if (h_label > g_label && h_label - g_label >= 2) {
        t.labels[v] = g_label + (h_label - g_label) / 2;
        return;
    }
    u128 l = 0, h = 0;
    std::uint64_t count = 0;
    std::uint32_t leftmost = v;
    for (int p = 1; p <= 64; ++p) {
        const u128 size = u128{1} << p;
        l = u128{g_label} & ~(size - 1);
        h = l + size;
        count = 1;  // v itself
        leftmost = v;
        for (std::uint32_t x = a; x != t.head() && u128{t.labels[x]} >= l; x = t.prev[x]) {
            ++count;
            leftmost = x;
        }
        for (std::uint32_t x = b; x != t.tail() && u128{t.labels[x]} < h; x = t.next[x]) ++count;
        if (p == 64 || static_cast<double>(count) < std::pow(4.0 / 3.0, p)) break;
    }
    if (l == 0) l = 1;
    if (h > u128{kMaxLabel}) h = kMaxLabel;
    const u128 step = (h - l) / (u128{count} + 1);
    std::uint32_t x = leftmost;
    for (std::uint64_t k = 1; k <= count; ++k) {
        t.labels[x] = static_cast<std::uint64_t>(l + step * k);
        x = t.next[x];
    }
}

// The successors of `node` during a search: build-time readers, then edges
// accepted since.
struct Successors {
    std::span<const std::uint32_t> built;
    const std::vector<std::uint32_t>* extra = nullptr;

    std::size_t size() const { return built.size() + (extra ? extra->size() : 0); }
    std::uint32_t operator[](std::size_t i) const { return i < built.size() ? built[i] : (*extra)[i - built.size()]; }
};

Successors successors_of(const TopoOrder& t, std::uint32_t node) {
    Successors s;
    std::uint32_t from = at(t.succ_start, node), to = at(t.succ_start, node + 1);
    check_range(from, to, t.succ.size());
    s.built = std::span<const std::uint32_t>(t.succ).subspan(from, to - from);
    auto it = t.extra_succ.find(node);
    if (it != t.extra_succ.end()) s.extra = &it->second;
    return s;
}

// Successor lists in two passes over the same edges: counts, then fills. A
// reader listing one operand node several times is one edge; the pending
// addends are edges into `product`.
void build_successors(TopoOrder& t, const IrProgram& program, std::uint32_t product,
                      std::span<const std::uint32_t> pending) {
    const auto n = static_cast<std::uint32_t>(program.nodes.size());
    std::vector<std::uint32_t> last_reader(n, kNone);
    auto for_each_edge = [&](auto&& edge) {
        std::fill(last_reader.begin(), last_reader.end(), kNone);
        for (std::uint32_t j = 0; j < n; ++j) {
            for (const IrOperand& op : program.operands_of(j)) {
                if (op.kind == IrOperandKind::FromInput) continue;
                std::uint32_t src = static_cast<std::uint32_t>(check_index(op.index, n));
                if (last_reader[src] == j) continue;
                last_reader[src] = j;
                edge(src, j);
            }
        }
        for (std::uint32_t a : pending) {
            check_index(a, n);
            if (last_reader[a] == product) continue;
            last_reader[a] = product;
            edge(a, product);
        }
    };
    t.succ_start.assign(n + 1, 0);
    for_each_edge([&](std::uint32_t src, std::uint32_t) { ++t.succ_start[src + 1]; });
    for (std::uint32_t i = 0; i < n; ++i) t.succ_start[i + 1] += t.succ_start[i];
    t.succ.resize(t.succ_start[n]);
    std::vector<std::uint32_t> fill(t.succ_start.begin(), t.succ_start.end() - 1);
    for_each_edge([&](std::uint32_t src, std::uint32_t dst) { t.succ[fill[src]++] = dst; });
}

// Ready nodes: S for non-products (a stack), A for products with no unplaced
// addend (by id), B for the others (by unplaced addend count, then id).
class ReadyNodes {
public:
    ReadyNodes(const IrProgram& program, std::span<const FoldEdge> fold_edges)
        : program_(program), fold_count_(program.nodes.size(), 0), in_b_(program.nodes.size(), 0) {
        const std::size_t n = program.nodes.size();
        for (const FoldEdge& e : fold_edges) {
            check_index(e.first, n);
            ++at(fold_count_, e.second);
        }
    }

    bool empty() const { return ready_s_.empty() && ready_a_.empty() && ready_b_.empty(); }

    void add(std::uint32_t v) {
        if (!is_product(program_.nodes[v])) {
            ready_s_.push_back(v);
        } else if (fold_count_[v] == 0) {
            ready_a_.insert(v);
        } else {
            ready_b_.insert({fold_count_[v], v});
            in_b_[v] = 1;
        }
    }

    // The next node to place: from S, else A, else B.
    std::uint32_t take() {
        std::uint32_t w;
        if (!ready_s_.empty()) {
            w = ready_s_.back();
            ready_s_.pop_back();
        } else if (!ready_a_.empty()) {
            w = *ready_a_.begin();
            ready_a_.erase(ready_a_.begin());
        } else {
            w = ready_b_.begin()->second;
            ready_b_.erase(ready_b_.begin());
            in_b_[w] = 0;
        }
        return w;
    }

    // One addend that may fold into product `y` is placed.
    void addend_placed(std::uint32_t y) {
        std::uint32_t old = fold_count_[y]--;
        if (!in_b_[y]) return;
        ready_b_.erase({old, y});
        if (fold_count_[y] == 0) {
            in_b_[y] = 0;
            ready_a_.insert(y);
        } else {
            ready_b_.insert({fold_count_[y], y});
        }
    }

private:
    const IrProgram& program_;
    std::vector<std::uint32_t> fold_count_;
    std::vector<std::uint8_t> in_b_;
    std::vector<std::uint32_t> ready_s_;
    std::set<std::uint32_t> ready_a_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> ready_b_;
};

// Kahn's algorithm over the successor lists, the ready node taken as
// ReadyNodes decides.
std::vector<std::uint32_t> placement_order(const TopoOrder& t, const IrProgram& program,
                                           std::span<const FoldEdge> fold_edges) {
    const auto n = static_cast<std::uint32_t>(program.nodes.size());
    std::vector<std::uint32_t> in_degree(n, 0);
    for (std::uint32_t s : t.succ) ++in_degree[s];
    ReadyNodes ready(program, fold_edges);
    for (std::uint32_t v = n; v-- > 0;) {
        if (in_degree[v] == 0) ready.add(v);
    }

    std::vector<std::uint32_t> order;
    order.reserve(n);
    while (!ready.empty()) {
        const std::uint32_t w = ready.take();
        order.push_back(w);
        auto first = std::lower_bound(fold_edges.begin(), fold_edges.end(), FoldEdge{w, 0});
        for (auto e = first; e != fold_edges.end() && e->first == w; ++e) ready.addend_placed(e->second);
        for (std::uint32_t i = t.succ_start[w]; i < t.succ_start[w + 1]; ++i) {
            std::uint32_t s = t.succ[i];
            if (--in_degree[s] == 0) ready.add(s);
        }
    }
    return order;
}

// Links the nodes between the sentinels in `order`, with evenly spaced labels.
void label_in_order(TopoOrder& t, std::span<const std::uint32_t> order) {
    const std::uint32_t n = t.n_nodes();
    t.labels.assign(std::size_t{n} + 2, 0);
    t.prev.assign(std::size_t{n} + 2, kNone);
    t.next.assign(std::size_t{n} + 2, kNone);
    const std::uint64_t step = kMaxLabel / (std::uint64_t{n} + 2);
    std::uint32_t last = n;  // head
    t.labels[n] = 0;
    t.labels[n + 1] = kMaxLabel;
    for (std::size_t k = 0; k < order.size(); ++k) {
        std::uint32_t v = order[k];
        t.labels[v] = (k + 1) * step;
        t.prev[v] = last;
        t.next[last] = v;
        last = v;
    }
    t.next[last] = n + 1;
    t.prev[n + 1] = last;
}

}  // namespace

TopoOrder topo_order(const IrProgram& program, std::span<const FoldEdge> fold_edges, std::uint32_t product,
                     std::span<const std::uint32_t> pending) {
    const auto n = static_cast<std::uint32_t>(program.nodes.size());
    TopoOrder t;
    build_successors(t, program, product, pending);
    const std::vector<std::uint32_t> order = placement_order(t, program, fold_edges);
    // The program plus the pending edges is acyclic: every node is placed.
    if (order.size() != n) fatal_assert_eq(order.size(), n, "every node placed in the topological order");
    label_in_order(t, order);
    return t;
}

bool topo_path_check(TopoOrder& t, const IrProgram& program, std::uint32_t y, std::uint32_t x) {
    const std::uint32_t n = t.n_nodes();
    if (x >= n) return true;
    check_index(y, n);
    if (t.labels[x] < t.labels[y]) {
        t.extra_succ[x].push_back(y);
        return true;
    }

    // No node is reached by both searches unless y reaches x, and then the
    // answer is false whatever else they reached.
    t.forward_marks.reset(n);
    t.backward_marks.reset(n);
    t.forward_stack.clear();
    t.backward_stack.clear();
    t.forward_seen.clear();
    t.backward_seen.clear();
    t.forward_marks.insert(y);
    t.forward_seen.push_back(y);
    t.forward_stack.push_back({y, 0});
    t.backward_marks.insert(x);
    t.backward_seen.push_back(x);
    t.backward_stack.push_back({x, 0});

    // Both searches stay strictly between the two labels; whichever finishes
    // first without meeting the other end proves there is no path y -> x.
    const std::uint64_t lx = t.labels[x], ly = t.labels[y];
    bool backward_done = false;
    for (;;) {
        {
            TopoOrder::Frame& f = t.forward_stack.back();
            Successors succ = successors_of(t, f.node);
            if (f.next < succ.size()) {
                std::uint32_t s = succ[f.next++];
                if (s == x) return false;
                check_index(s, n);
                if (!t.forward_marks.contains(s) && t.labels[s] < lx) {
                    t.forward_marks.insert(s);
                    t.forward_seen.push_back(s);
                    t.forward_stack.push_back({s, 0});
                }
            } else {
                t.forward_stack.pop_back();
            }
        }
        if (t.backward_stack.empty()) {
            backward_done = true;
            break;
        }
        {
            TopoOrder::Frame& f = t.backward_stack.back();
            std::span<const IrOperand> ops = program.operands_of(f.node);
            if (f.next < ops.size()) {
                const IrOperand& op = ops[f.next++];
                if (op.kind != IrOperandKind::FromInput) {
                    std::uint32_t u = op.index;
                    if (u == y) return false;
                    if (u < n && !t.backward_marks.contains(u) && t.labels[u] > ly) {
                        t.backward_marks.insert(u);
                        t.backward_seen.push_back(u);
                        t.backward_stack.push_back({u, 0});
                    }
                }
            } else {
                t.backward_stack.pop_back();
            }
        }
        if (t.forward_stack.empty()) break;
    }

    // Move the finished side across: x's ancestors to just before y, or y's
    // descendants to just after x, keeping their relative order.
    std::vector<std::uint32_t>& moved = backward_done ? t.backward_seen : t.forward_seen;
    std::sort(moved.begin(), moved.end(), [&](std::uint32_t p, std::uint32_t q) { return t.labels[p] < t.labels[q]; });
    for (std::uint32_t v : moved) unlink(t, v);
    std::uint32_t anchor = backward_done ? t.prev[y] : x;
    for (std::uint32_t v : moved) {
        link_after(t, v, anchor);
        label_inserted(t, v);
        anchor = v;
    }
    t.extra_succ[x].push_back(y);
    return true;
}

}  // namespace kelto
