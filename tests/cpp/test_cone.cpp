// Cones, mark sets and their pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "graph/cone_walk.h"
#include "graph/graph.h"
#include "graph_symbols.h"
#include "panic_text.h"

namespace kelto {
namespace {

std::vector<NodeId> sorted(std::vector<NodeId> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(MarkSet, ResetGrowsAndKeepsArrays) {
    MarkSet s;
    EXPECT_EQ(s.epoch(), 0u);
    EXPECT_FALSE(s.marked(NodeId{0}));
    s.reset(4);
    EXPECT_EQ(s.epoch(), 1u);
    s.mark(NodeId{3}, 77);
    EXPECT_TRUE(s.marked(NodeId{3}));
    EXPECT_EQ(s.value(NodeId{3}), 77u);
    s.reset(10);
    EXPECT_EQ(s.capacity_nodes(), 10u);
    EXPECT_FALSE(s.marked(NodeId{3}));
    s.reset(2);  // a smaller graph keeps the longer arrays
    EXPECT_EQ(s.capacity_nodes(), 10u);
    EXPECT_FALSE(s.marked(NodeId{12}));
}

TEST(MarkSet, EpochWrapClearsStaleStamps) {
    MarkSet s;
    s.reset(8);  // epoch 1
    s.mark(NodeId{5}, 5);
    s.advance_epoch_to(0xFFFFFFFEu);
    s.reset(8);
    EXPECT_EQ(s.epoch(), 0xFFFFFFFFu);
    s.mark(NodeId{2}, 2);
    EXPECT_FALSE(s.marked(NodeId{5}));
    s.reset(8);
    // Epoch 1 again: without clearing, node 5's stamp of long ago would match.
    EXPECT_EQ(s.epoch(), 1u);
    EXPECT_FALSE(s.marked(NodeId{5}));
    EXPECT_FALSE(s.marked(NodeId{2}));
    s.reset(8);
    EXPECT_EQ(s.epoch(), 2u);
}

TEST(MarkSetPool, TakesMostRecentAndNeverCaps) {
    MarkSetPool pool;
    MarkSet a = pool.take();
    a.reset(100);
    MarkSet b = pool.take();
    b.reset(5);
    pool.give_back(std::move(a));
    pool.give_back(std::move(b));
    EXPECT_EQ(pool.idle(), 2u);
    EXPECT_EQ(pool.take().capacity_nodes(), 5u);
    EXPECT_EQ(pool.take().capacity_nodes(), 100u);
    EXPECT_EQ(pool.take().capacity_nodes(), 0u);

    Graph g;
    MarkSet s = g.take_mark_set();
    s.reset(g.n_nodes());
    g.give_back_mark_set(std::move(s));
    EXPECT_EQ(g.idle_mark_sets(), 1u);
    EXPECT_EQ(g.take_mark_set().epoch(), 1u);
}

TEST(Cone, VisitOrderAndSortedPositions) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
    NodeId s = g.add(x, y);
    NodeId p = g.mul(s, z);  // operands in id order: z, s
    NodeId q = g.unary(UnaryKind::Sin, x);
    std::vector<NodeId> roots{p, q, p};
    // The stack starts as the roots and pops the last entry first: p, then its
    // last operand s with y before x, then z, then q (its x is already marked).
    EXPECT_EQ(g.cone(roots, false), (std::vector{p, s, y, x, z, q}));

    MarkSet set;
    std::vector<NodeId> order = g.sorted_cone(roots, set);
    EXPECT_EQ(order, (std::vector{x, y, z, s, p, q}));
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        EXPECT_TRUE(set.marked(order[i]));
        EXPECT_EQ(set.value(order[i]), i);
    }
    EXPECT_FALSE(set.marked(g.zero()));

    struct Case {
        std::vector<NodeId> roots;
        std::vector<NodeId> cone;
    };
    const Case cases[] = {
        {{}, {}},
        {{x}, {x}},
        {{g.one(), g.one()}, {g.one()}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(g.cone(c.roots, true), c.cone);
        MarkSet m;
        EXPECT_EQ(g.sorted_cone(c.roots, m), c.cone);
        if (c.cone.size() == 1) {
            EXPECT_EQ(m.value(c.cone[0]), 0u);
        }
    }
}

// The walk on its own, over a DAG given as lists: 4 -> (2, 3), 3 -> (1, 2),
// 2 -> 0, 1 -> 0. The last entry pushed is taken first; a node seen before is
// dropped when taken, and leaves after all it pushed.
TEST(ConeWalk, PreAndPostOrder) {
    const std::vector<std::vector<NodeId>> ops = {
        {}, {NodeId{0}}, {NodeId{0}}, {NodeId{1}, NodeId{2}}, {NodeId{2}, NodeId{3}}};
    auto operands_of = [&](NodeId n) -> const std::vector<NodeId>& { return ops[raw(n)]; };
    const NodeId roots[] = {NodeId{4}};
    std::vector<bool> seen(ops.size());
    std::vector<NodeId> entered, left;
    auto visit = [&](NodeId n) {
        if (seen[raw(n)]) return false;
        seen[raw(n)] = true;
        entered.push_back(n);
        return true;
    };
    walk_cone(roots, operands_of, visit);
    EXPECT_EQ(entered, (std::vector{NodeId{4}, NodeId{3}, NodeId{2}, NodeId{0}, NodeId{1}}));

    seen.assign(ops.size(), false);
    entered.clear();
    walk_cone(roots, operands_of, visit, [&](NodeId n) { left.push_back(n); });
    EXPECT_EQ(entered, (std::vector{NodeId{4}, NodeId{3}, NodeId{2}, NodeId{0}, NodeId{1}}));
    EXPECT_EQ(left, (std::vector{NodeId{0}, NodeId{2}, NodeId{1}, NodeId{3}, NodeId{4}}));
}

TEST(Cone, RootPastTheGraphIsFatal) {
    Graph g;
    NodeId x = g.sym("x");
    std::vector<NodeId> roots{g.add(x, g.one()), NodeId{9}};
    MarkSet set;
    set.reset(20);  // longer arrays than the graph needs: node 9 is still no node
    EXPECT_EQ(panic_text([&] { g.walk_cone(roots, set, true); }),
              "index out of bounds: the len is 4 but the index is 9");
    EXPECT_EQ(panic_text([&] { g.cone(roots, false); }), "index out of bounds: the len is 4 but the index is 9");
}

// A deep chain must not exhaust the stack: every walk is iterative.
TEST(Cone, MillionNodeChain) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId e = x;
    constexpr std::uint32_t kLen = 1000000;
    for (std::uint32_t i = 0; i < kLen; ++i) e = (i % 2) ? g.add(e, x) : g.unary(UnaryKind::Sin, e);
    std::vector<NodeId> roots{e};
    EXPECT_EQ(g.cone(roots, true).size(), kLen + 1);
    MarkSet set;
    std::vector<NodeId> order = g.sorted_cone(roots, set);
    ASSERT_EQ(order.size(), kLen + 1);
    EXPECT_EQ(order.front(), x);
    EXPECT_EQ(order.back(), e);
    EXPECT_EQ(set.value(e), kLen);

    SymbolColumns wanted;
    wanted.set(symbol_of(g, x), 0);
    FlowAnalysis flow = g.flow(roots, FlowMode::Differentiable, wanted, 1);
    EXPECT_EQ(flow.set_of(e).members(), std::vector<std::uint32_t>{0});

    FuncId f = g.register_func("chain", std::vector{symbol_of(g, x)}, roots);
    EXPECT_EQ(g.func_output_flow(f, 0)->size(), 1u);
    EXPECT_TRUE(g.func(f).globals(g)->empty());
    Graph dst;
    Graph::ImportMemo memo;
    FuncId copied = dst.import_func(g, f, memo);
    NodeId out{dst.func(copied).output(0).value};
    EXPECT_EQ(dst.hash(out), g.hash(e));
}

struct CallCone : ::testing::Test {
    Graph g;
    NodeId a = g.sym("a"), b = g.sym("b"), glob = g.sym("glob");
    // f(a, b) = (a * glob, sin b): reads glob without receiving it.
    FuncId f = g.register_func("f", std::vector{symbol_of(g, a), symbol_of(g, b)},
                               std::vector{g.mul(a, glob), g.unary(UnaryKind::Sin, b)});
    NodeId u = g.sym("u"), v = g.sym("v");
    NodeId arg = g.add(u, v);
    PoolRange args = g.intern_list(std::vector{arg, u});
    NodeId out0 = g.call_output(f, 0, kNoBinding, args);
    NodeId out1 = g.call_output(f, 1, kNoBinding, args);
};

TEST_F(CallCone, CallsContributeArgumentsOnceAndGlobalsOnRequest) {
    std::vector<NodeId> roots{out0, out1};
    // Argument list pushed once (for out1, popped first), never the body.
    EXPECT_EQ(g.cone(roots, false), (std::vector{out1, u, arg, v, out0}));
    std::vector<NodeId> with = g.cone(roots, true);
    EXPECT_EQ(sorted(with), sorted({out0, out1, arg, u, v, glob}));
    EXPECT_EQ(std::count(with.begin(), with.end(), a), 0);
    EXPECT_TRUE(g.func(f).has_calls_cell().get() == std::nullopt);
    EXPECT_FALSE(g.func(f).has_calls(g));

    FuncId caller = g.register_func("caller", std::vector{symbol_of(g, u), symbol_of(g, v)}, roots);
    EXPECT_TRUE(g.func(caller).has_calls(g));
    EXPECT_EQ(*g.func(caller).globals(g), std::vector{glob});
}

TEST_F(CallCone, BoundCallsContributeBoundValues) {
    using P = std::pair<std::uint32_t, NodeId>;
    NodeId w = g.sym("w");
    BindingId bind = g.intern_binding(f, std::vector<P>{{1, w}});
    NodeId call = g.call_output(f, 1, bind, g.intern_list(std::vector{v}));
    std::vector<NodeId> roots{call};
    EXPECT_EQ(sorted(g.cone(roots, false)), sorted({call, v, w}));
}

// Run on a new thread, whose pool starts empty whatever ran before.
TEST(Cone, ThreadLocalPoolReusesSets) {
    Graph g;
    NodeId x = g.sym("x");
    std::vector<NodeId> roots{g.add(x, g.one())};
    std::vector<std::size_t> idle;
    std::thread([&] {
        idle.push_back(MarkSetPool::idle_local());
        g.cone(roots, false);
        idle.push_back(MarkSetPool::idle_local());
        g.cone(roots, false);
        idle.push_back(MarkSetPool::idle_local());
        {
            FlowAnalysis held = g.flow(roots, FlowMode::Plain, SymbolColumns(), 0);
            idle.push_back(MarkSetPool::idle_local());
            g.cone(roots, false);  // nested: makes a second set and gives it back
            idle.push_back(MarkSetPool::idle_local());
        }
        // No cap: the pool keeps as many sets as were in use at once.
        idle.push_back(MarkSetPool::idle_local());
    }).join();
    EXPECT_EQ(idle, (std::vector<std::size_t>{0, 1, 1, 0, 1, 2}));
}

}  // namespace
}  // namespace kelto
