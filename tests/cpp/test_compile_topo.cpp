// The fuse phase's dynamic topological order: every path query against a
// brute-force search, and the order's invariants after every accepted edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "compile/topo.h"
#include "compile_ir_builder.h"

namespace kelto {
namespace {

using test::in;
using test::IrBuilder;
using test::nd;

// Makes `reader` also read `value`, as the fuse phase does for an accepted
// addend: a copy of the operand range with the new operand, at the end.
void add_operand(IrProgram& p, std::uint32_t reader, std::uint32_t value) {
    std::span<const IrOperand> old = p.operands_of(reader);
    std::vector<IrOperand> ops(old.begin(), old.end());
    ops.push_back(nd(value));
    p.nodes[reader].op_start = static_cast<std::uint32_t>(p.operands.size());
    p.nodes[reader].op_count = static_cast<std::uint32_t>(ops.size());
    p.operands.insert(p.operands.end(), ops.begin(), ops.end());
}

// Whether `from` reaches `to` along operand edges (operand -> reader).
bool reaches(const IrProgram& p, std::uint32_t from, std::uint32_t to) {
    const auto n = static_cast<std::uint32_t>(p.nodes.size());
    std::vector<std::vector<std::uint32_t>> readers(n);
    for (std::uint32_t j = 0; j < n; ++j) {
        for (const IrOperand& op : p.operands_of(j)) {
            if (op.is_node()) readers[op.index].push_back(j);
        }
    }
    std::vector<std::uint8_t> seen(n, 0);
    std::vector<std::uint32_t> stack{from};
    seen[from] = 1;
    while (!stack.empty()) {
        std::uint32_t v = stack.back();
        stack.pop_back();
        if (v == to) return true;
        for (std::uint32_t r : readers[v]) {
            if (!seen[r]) {
                seen[r] = 1;
                stack.push_back(r);
            }
        }
    }
    return false;
}

// The list from head to tail holds every node once with strictly increasing
// labels, and every edge of the program and every recorded edge points forward.
void expect_valid(const TopoOrder& t, const IrProgram& p) {
    const std::uint32_t n = t.n_nodes();
    std::vector<std::uint8_t> listed(n, 0);
    std::uint32_t count = 0;
    for (std::uint32_t v = t.next[t.head()]; v != t.tail(); v = t.next[v]) {
        ASSERT_LT(v, n);
        ASSERT_FALSE(listed[v]);
        listed[v] = 1;
        ++count;
        ASSERT_EQ(t.next[t.prev[v]], v);
        ASSERT_LT(t.labels[t.prev[v]], t.labels[v]);
    }
    ASSERT_EQ(count, n);
    ASSERT_LT(t.labels[t.prev[t.tail()]], t.labels[t.tail()]);
    for (std::uint32_t j = 0; j < n; ++j) {
        for (const IrOperand& op : p.operands_of(j)) {
            if (op.is_node() && op.index < n) {
                ASSERT_LT(t.labels[op.index], t.labels[j]);
            }
        }
        auto it = t.extra_succ.find(j);
        if (it == t.extra_succ.end()) continue;
        for (std::uint32_t y : it->second) ASSERT_LT(t.labels[j], t.labels[y]);
    }
}

// A random DAG: each node reads up to three earlier nodes, some inputs; about
// a third are products.
IrProgram random_dag(std::mt19937& rng, std::uint32_t n) {
    IrBuilder b;
    auto pick = [&](std::uint32_t k) { return std::uniform_int_distribution<std::uint32_t>(0, k - 1)(rng); };
    for (std::uint32_t j = 0; j < n; ++j) {
        std::vector<IrOperand> ops;
        std::uint32_t k = j == 0 ? 0 : pick(4);
        for (std::uint32_t i = 0; i < k; ++i) {
            // Mostly recent nodes, so long chains arise.
            std::uint32_t back = 1 + pick(std::min<std::uint32_t>(j, pick(2) ? 4 : j));
            ops.push_back(nd(j - back));
        }
        if (pick(3) == 0) ops.push_back(in(pick(3)));
        IrNode node = pick(3) == 0 ? IrNode::gemv(2, 1) : IrNode::scalar(OpKind::Add);
        b.p.append(node, ops);
    }
    return std::move(b.p);
}

// Packs the labels into 1, 2, 3, ... along the list, so that every later
// insertion finds no gap and has to relabel.
void squeeze_labels(TopoOrder& t) {
    std::uint64_t k = 0;
    for (std::uint32_t v = t.next[t.head()]; v != t.tail(); v = t.next[v]) t.labels[v] = ++k;
}

TEST(CompileTopo, PathQueriesMatchBruteForce) {
    std::mt19937 rng(77);
    int moves = 0;  // accepted edges that needed the order repaired
    for (int round = 0; round < 200; ++round) {
        std::uint32_t n = 5 + rng() % 60;
        IrProgram p = random_dag(rng, n);
        std::vector<std::uint32_t> products;
        for (std::uint32_t j = 0; j < n; ++j) {
            if (p.nodes[j].kind == OpKind::Gemv) products.push_back(j);
        }
        if (products.empty()) continue;
        TopoOrder t = topo_order(p, {}, kNone, {});
        if (round % 2) squeeze_labels(t);
        // Some rounds start near the stamp limit, so the marks get cleared mid-round.
        if (round % 5 == 0) {
            t.forward_marks.advance_epoch_to(0xFFFFFFFEu);
            t.backward_marks.advance_epoch_to(0xFFFFFFFEu);
        }
        int searches = 0;
        bool wrapped = false;
        ASSERT_NO_FATAL_FAILURE(expect_valid(t, p));
        for (int q = 0; q < 40; ++q) {
            std::uint32_t y = products[rng() % products.size()];
            std::uint32_t x = rng() % n;
            if (x == y) continue;
            bool cycle = reaches(p, y, x);
            std::vector<std::uint64_t> before = t.labels;
            std::uint32_t epoch = t.forward_marks.epoch();
            bool accepted = topo_path_check(t, p, y, x);
            searches += t.forward_marks.epoch() != epoch;
            wrapped = wrapped || t.forward_marks.epoch() < epoch;
            ASSERT_EQ(accepted, !cycle) << "round " << round << " query " << y << " <- " << x;
            if (accepted) {
                moves += t.forward_marks.epoch() != epoch;
                add_operand(p, y, x);
            } else {
                EXPECT_EQ(t.labels, before);
            }
            ASSERT_NO_FATAL_FAILURE(expect_valid(t, p)) << "round " << round << " query " << q;
        }
        if (round % 5 == 0 && searches >= 2) {
            EXPECT_TRUE(wrapped);
        }
    }
    EXPECT_GT(moves, 100);
}

// x <- chain <- y: y reaches x, so x may not feed y; a node that only shares
// a reader with y may, and moves before it.
TEST(CompileTopo, RefusesOnlyRealCycles) {
    IrBuilder b;
    std::uint32_t a = b.op(OpKind::Neg, {in(0)});
    std::uint32_t y = b.add(IrNode::gemv(2, 1), {nd(a), nd(a), in(1)});
    std::uint32_t c = b.op(OpKind::Neg, {nd(y, 1)});
    std::uint32_t x = b.op(OpKind::Add, {nd(c), in(2)});
    std::uint32_t p2 = b.add(IrNode::gemv(2, 1), {in(0), in(1), in(3)});
    std::uint32_t sibling = b.op(OpKind::Neg, {nd(p2)});
    b.op(OpKind::Add, {nd(y), nd(sibling)});
    TopoOrder t = topo_order(b.p, {}, kNone, {});

    std::vector<std::uint64_t> before = t.labels;
    EXPECT_FALSE(topo_path_check(t, b.p, y, x));
    EXPECT_FALSE(topo_path_check(t, b.p, y, c));
    EXPECT_EQ(t.labels, before);
    EXPECT_TRUE(t.extra_succ.empty());

    // Products are placed by id, so `sibling`, behind p2, came after y.
    ASSERT_GT(t.labels[sibling], t.labels[y]);
    EXPECT_TRUE(topo_path_check(t, b.p, y, sibling));
    EXPECT_LT(t.labels[sibling], t.labels[y]);
    EXPECT_EQ(t.extra_succ.at(sibling), std::vector<std::uint32_t>{y});
}

// An addend already before the product is recorded without a search; an
// addend appended after the build always passes and is not recorded.
TEST(CompileTopo, ForwardEdgesNeedNoSearch) {
    IrBuilder b;
    std::uint32_t a = b.op(OpKind::Neg, {in(0)});
    std::uint32_t y = b.add(IrNode::gemv(2, 1), {nd(a), nd(a), in(1)});
    TopoOrder t = topo_order(b.p, {}, kNone, {});
    std::uint32_t g = t.forward_marks.epoch();
    EXPECT_TRUE(topo_path_check(t, b.p, y, a));
    EXPECT_EQ(t.forward_marks.epoch(), g);
    EXPECT_TRUE(t.forward_seen.empty());
    EXPECT_EQ(t.extra_succ.at(a), std::vector<std::uint32_t>{y});

    std::uint32_t late = b.constant(1.0);
    EXPECT_TRUE(topo_path_check(t, b.p, y, late));
    EXPECT_EQ(t.extra_succ.count(late), 0u);
}

// Without fold edges every ready non-product precedes every ready product; a
// product waits while an addend that may fold into it is unplaced.
TEST(CompileTopo, BuildOrderPutsProductsLate) {
    IrBuilder b;
    std::uint32_t p0 = b.add(IrNode::gemv(2, 1), {in(0), in(1), in(2)});
    std::uint32_t p1 = b.add(IrNode::gemv(2, 1), {in(0), in(1), in(3)});
    std::uint32_t s0 = b.op(OpKind::Neg, {in(4)});
    std::uint32_t s1 = b.op(OpKind::Neg, {nd(p1)});
    auto order_of = [](const TopoOrder& t) {
        std::vector<std::uint32_t> order;
        for (std::uint32_t v = t.next[t.head()]; v != t.tail(); v = t.next[v]) order.push_back(v);
        return order;
    };
    EXPECT_EQ(order_of(topo_order(b.p, {}, kNone, {})), (std::vector<std::uint32_t>{s0, p0, p1, s1}));

    std::vector<FoldEdge> edges{{s1, p0}};
    EXPECT_EQ(order_of(topo_order(b.p, edges, kNone, {})), (std::vector<std::uint32_t>{s0, p1, s1, p0}));

    // A pending addend of the product being fused is an edge already.
    std::vector<std::uint32_t> pending{s1};
    TopoOrder t = topo_order(b.p, {}, p0, pending);
    EXPECT_EQ(order_of(t), (std::vector<std::uint32_t>{s0, p1, s1, p0}));
    EXPECT_TRUE(topo_path_check(t, b.p, p0, s1));
}

}  // namespace
}  // namespace kelto
