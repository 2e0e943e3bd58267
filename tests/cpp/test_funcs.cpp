// Functions, call targets, bindings and call-output nodes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "graph/graph.h"
#include "graph_symbols.h"
#include "panic_text.h"

namespace kelto {
namespace {

// Bit OR'ed into a binding slot when the position is bound. The low bits then index the binding's
// values.
constexpr std::int32_t kBound = static_cast<std::int32_t>(0x80000000u);

// Function ids count up from 0 in registration order. Outputs given at registration are Node
// outputs with own keys.
TEST(Funcs, RegisterFunc) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y");
    NodeId s = g.add(x, y);
    FuncId empty = g.register_func("none", {}, {});
    FuncId f = g.register_func("program", std::vector{symbol_of(g, x), symbol_of(g, y)}, std::vector{s, x});
    EXPECT_EQ(raw(empty), 0u);
    EXPECT_EQ(raw(f), 1u);
    EXPECT_EQ(g.func(empty).n_outputs(), 0u);
    EXPECT_TRUE(g.func(empty).output_keys().empty());

    const Func& fn = g.func(f);
    EXPECT_EQ(fn.name, "program");
    ASSERT_EQ(fn.n_params(), 2u);
    ASSERT_EQ(fn.param_kinds.size(), 2u);
    // Parameters registered from symbols get kind tag 0.
    EXPECT_EQ(fn.param_kinds[0].tag, 0u);
    ASSERT_EQ(fn.n_outputs(), 2u);
    EXPECT_EQ(fn.output(0).tag, OutputTag::Node);
    EXPECT_EQ(fn.output(0).value, raw(s));
    EXPECT_EQ(fn.output(1).value, raw(x));
    EXPECT_EQ(fn.output_key(1).tag, OutputKey::kOwn);
    EXPECT_EQ(fn.own_output_nodes(), (std::vector{s, x}));
}

TEST(Funcs, OutputKeysAndPartialIndex) {
    Graph g;
    NodeId x = g.sym("x");
    FuncId f = g.register_func("f", std::vector{symbol_of(g, x)}, std::vector{g.unary(UnaryKind::Sin, x)});
    Func& fn = g.func(f);
    NodeId d = g.unary(UnaryKind::Cos, x);
    // add_output returns the new output's index, here 1, after the single own output.
    std::uint32_t i = fn.add_output(OutputTag::Node, raw(d), OutputKey::derivative(0, 0));
    EXPECT_EQ(i, 1u);
    // partial finds an output by the two words of its derivative key.
    EXPECT_EQ(fn.partial(0, 0), 1u);
    EXPECT_FALSE(fn.partial(0, 1).has_value());
    // Derivative outputs are not own outputs.
    EXPECT_EQ(fn.own_output_nodes().size(), 1u);

    // Replacing a derivative key by another leaves only the new pair.
    fn.set_output_key(1, OutputKey::derivative(0, 1));
    // The old key's index entry is removed when the key is replaced.
    EXPECT_FALSE(fn.partial(0, 0).has_value());
    EXPECT_EQ(fn.partial(0, 1), 1u);
    fn.set_output_key(1, OutputKey::own());
    // An own key takes the output out of the partial index entirely.
    EXPECT_FALSE(fn.partial(0, 1).has_value());
    // Only outputs 0 and 1 exist.
    EXPECT_EQ(panic_text([&] { fn.set_output_key(2, OutputKey::own()); }),
              "index out of bounds: the len is 2 but the index is 2");
}

// Equality looks only at the words a tag carries. Tag 0 ignores all three. Tags 8 and 1 compare
// the last word, while 3 does not. Tag 7 compares the second word but not the fourth. Keys with
// different tags are never equal.
TEST(Funcs, KeyAndKindEqualityComparesOnlyCarriedWords) {
    struct Case {
        OutputKey a, b;
        bool eq;
    };
    const Case keys[] = {
        {{0, 1, 2, 3}, {0, 9, 8, 7}, true},   {{8, 0, 1, 2}, {8, 0, 1, 3}, false},
        {{1, 0, 1, 2}, {1, 0, 1, 3}, false},  {{3, 0, 1, 2}, {3, 0, 1, 9}, true},
        {{7, 1, 4, 0}, {7, 2, 4, 0}, false},  {{7, 1, 4, 5}, {7, 1, 4, 6}, true},
        {{2, 0, 1, 0}, {3, 0, 1, 0}, false},
    };
    for (const Case& c : keys) EXPECT_EQ(output_keys_eq(c.a, c.b), c.eq) << int(c.a.tag);
    // Param kinds follow the same rule: tag 0 ignores its words, 6 compares the third, 4 compares
    // the second but not the third, and different tags differ.
    EXPECT_TRUE(param_kinds_eq({0, 1, 2}, {0, 3, 4}));
    EXPECT_FALSE(param_kinds_eq({6, 1, 2}, {6, 1, 3}));
    EXPECT_TRUE(param_kinds_eq({4, 1, 2}, {4, 1, 3}));
    EXPECT_FALSE(param_kinds_eq({4, 1, 2}, {4, 2, 2}));
    EXPECT_FALSE(param_kinds_eq({0, 0, 0}, {2, 0, 0}));
}

// An own output can add globals and calls, a derivative output cannot.
TEST(Funcs, OnlyOwnOutputsClearTheOnceCells) {
    // globals and has_calls are cached in once-cells. Adding an own output clears both, and adding
    // a derivative output leaves them.
    Graph g;
    NodeId x = g.sym("x"), z = g.sym("z");
    FuncId f = g.register_func("f", std::vector{symbol_of(g, x)}, std::vector{g.mul(x, z)});
    Func& fn = g.func(f);
    GlobalsList first = fn.globals(g);
    EXPECT_EQ(*first, std::vector{z});
    EXPECT_FALSE(fn.has_calls(g));
    // A second call returns the cached list itself.
    EXPECT_EQ(fn.globals(g), first);

    fn.add_output(OutputTag::Node, raw(z), OutputKey::derivative(0, 0));
    EXPECT_EQ(fn.globals(g), first);
    EXPECT_TRUE(fn.has_calls_cell().get().has_value());

    NodeId w = g.sym("w");
    fn.add_output(OutputTag::Node, raw(w), OutputKey::own());
    // Adding an own output emptied both cells, so the next call recomputes them.
    EXPECT_FALSE(fn.globals_cell().get().has_value());
    EXPECT_FALSE(fn.has_calls_cell().get().has_value());
    // The recomputed list keeps z and adds w from the new own output.
    EXPECT_EQ(*fn.globals(g), (std::vector{z, w}));
}

// Call nodes are interned: the same function, output and arguments give the same node. Each
// function output has one call target, whatever the arguments.
TEST(Funcs, CallsShareTargetsAndNodes) {
    Graph g;
    NodeId a = g.sym("a"), b = g.sym("b");
    FuncId f = g.register_func("f", std::vector{symbol_of(g, a)}, std::vector{g.unary(UnaryKind::Exp, a), a});
    std::uint32_t targets = g.n_call_targets();
    NodeId c1 = g.call_output(f, 0, kNoBinding, g.intern_list(std::vector{b}));
    NodeId c2 = g.call_output(f, 0, kNoBinding, g.intern_list(std::vector{b}));
    NodeId c3 = g.call_output(f, 0, kNoBinding, g.intern_list(std::vector{g.one()}));
    NodeId c4 = g.call_output(f, 1, kNoBinding, g.intern_list(std::vector{b}));
    EXPECT_EQ(c1, c2);
    EXPECT_NE(c1, c3);
    EXPECT_EQ(g.node(c1).w1(), g.node(c3).w1());  // one target for output 0
    EXPECT_NE(g.node(c1).w1(), g.node(c4).w1());
    // Only outputs 0 and 1 created targets, so there are two new ones.
    EXPECT_EQ(g.n_call_targets(), targets + 2);
    EXPECT_EQ(g.kind(c1), NodeKind::CallOutput);
    // One argument range for both outputs of the call.
    EXPECT_EQ(g.node(c1).w2(), g.node(c4).w2());

    // The failing calls below must add no nodes.
    std::uint32_t nodes = g.n_nodes();
    EXPECT_EQ(panic_text([&] { g.call_output(f, 2, kNoBinding, g.intern_list(std::vector{b})); }),
              "index out of bounds: the len is 2 but the index is 2");
    // Only one function is registered, so id 9 is out of range.
    EXPECT_EQ(panic_text([&] { g.call_output(FuncId{9}, 0, kNoBinding, {}); }),
              "index out of bounds: the len is 1 but the index is 9");
    EXPECT_EQ(g.n_nodes(), nodes);
}

// A call of a Zero output folds to the zero node without creating a target or a node. The output's
// value, 12345, plays no part.
TEST(Funcs, ZeroOutputCallIsTheZeroNode) {
    Graph g;
    NodeId a = g.sym("a");
    FuncId f = g.register_func("f", std::vector{symbol_of(g, a)}, {});
    g.func(f).add_output(OutputTag::Zero, 12345, OutputKey::derivative(0, 0));
    std::uint32_t nodes = g.n_nodes();
    EXPECT_EQ(g.call_output(f, 0, kNoBinding, g.intern_list(std::vector{a})), g.zero());
    EXPECT_EQ(g.n_call_targets(), 0u);
    EXPECT_EQ(g.n_nodes(), nodes);
}

// f4 has four parameters and f3 has three, both drawn from the same symbols p0 to p3.
struct BindingFixture : ::testing::Test {
    Graph g;
    NodeId p[4] = {g.sym("p0"), g.sym("p1"), g.sym("p2"), g.sym("p3")};
    FuncId f4 = g.register_func("f4", std::vector{symbol_of(g, p[0]), symbol_of(g, p[1]), symbol_of(g, p[2]),
                                                   symbol_of(g, p[3])},
                                std::vector{g.add(g.mul(p[0], p[1]), g.mul(p[2], p[3]))});
    FuncId f3 = g.register_func("f3", std::vector{symbol_of(g, p[0]), symbol_of(g, p[1]), symbol_of(g, p[2])},
                                std::vector{g.add(p[0], g.add(p[1], p[2]))});
    NodeId x = g.sym("x"), y = g.sym("y");
};

// Pairs are sorted by position. For f3 with {2: x, 0: y}, positions become {0, 2} and values
// become {y, x}. Bound slots are kBound | 0 and kBound | 1, and the unbound slot 1 holds 0, its
// index among the own arguments.
TEST_F(BindingFixture, InternBindingSortsAndSharesBindings) {
    using P = std::pair<std::uint32_t, NodeId>;
    // Binding nothing yields kNoBinding.
    EXPECT_EQ(g.intern_binding(f3, std::vector<P>{}), kNoBinding);
    BindingId b = g.intern_binding(f3, std::vector<P>{{2, x}, {0, y}});
    ASSERT_NE(b, kNoBinding);
    const Binding& bind = g.binding(b);
    EXPECT_EQ(bind.positions, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(bind.slots, (std::vector<std::int32_t>{kBound | 0, 0, kBound | 1}));
    EXPECT_EQ(std::vector<NodeId>(g.pool_slice(bind.values).begin(), g.pool_slice(bind.values).end()),
              (std::vector{y, x}));
    EXPECT_EQ(bind.callee, f3);
    // The same pairs in another order intern to the same binding.
    EXPECT_EQ(g.intern_binding(f3, std::vector<P>{{0, y}, {2, x}}), b);
    EXPECT_EQ(g.n_bindings(), 1u);
    // A binding of another callee is another binding.
    EXPECT_NE(g.intern_binding(f4, std::vector<P>{{0, y}, {2, x}}), b);
    // The failed binding for a missing callee adds none, so the count below stays 2.
    EXPECT_EQ(panic_text([&] { g.intern_binding(FuncId{7}, std::vector<P>{{0, y}}); }),
              "index out of bounds: the len is 2 but the index is 7");
    EXPECT_EQ(g.n_bindings(), 2u);
}

// A repeated position keeps the lowest value id, whichever order the pairs came in.
TEST_F(BindingFixture, InternBindingKeepsSmallestValueOfARepeatedPosition) {
    using P = std::pair<std::uint32_t, NodeId>;
    NodeId lo = std::min(x, y), hi = std::max(x, y);
    BindingId b = g.intern_binding(f3, std::vector<P>{{1, hi}, {1, lo}});
    EXPECT_EQ(g.binding(b).positions, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(g.pool_slice(g.binding(b).values)[0], lo);
    EXPECT_EQ(g.binding(b).slots, (std::vector<std::int32_t>{0, kBound | 0, 1}));

    // A position past the parameters stays in positions but gets no slot.
    BindingId past = g.intern_binding(f3, std::vector<P>{{5, x}, {1, y}});
    EXPECT_EQ(g.binding(past).positions, (std::vector<std::uint32_t>{1, 5}));
    // Position 5 lies past f3's three parameters, so slots cover only positions 0 to 2.
    EXPECT_EQ(g.binding(past).slots, (std::vector<std::int32_t>{0, kBound | 0, 1}));

    // More than 20 pairs take the other sort; the result is the same.
    std::vector<P> many;
    for (std::uint32_t i = 0; i < 30; ++i) many.emplace_back(29 - i, i % 2 ? x : y);
    // Every position 0 to 29 also gets lo, which is never larger than x or y, so lo is kept
    // everywhere.
    for (std::uint32_t i = 0; i < 30; ++i) many.emplace_back(i, lo);
    BindingId wide = g.intern_binding(f3, many);
    std::span<const NodeId> values = g.pool_slice(g.binding(wide).values);
    ASSERT_EQ(values.size(), 30u);
    for (NodeId v : values) EXPECT_EQ(v, lo);
}

// With positions 1 and 3 bound, the own arguments a0 and a2 fill slots 0 and 2. The full list is
// therefore {a0, b1, a2, b3}, built as a new owned array.
TEST_F(BindingFixture, BoundCallsExpandAndHashLikeTheirFullList) {
    using P = std::pair<std::uint32_t, NodeId>;
    NodeId a0 = g.sym("A0"), a2 = g.sym("A2"), b1 = g.sym("B1"), b3 = g.sym("B3");
    BindingId b = g.intern_binding(f4, std::vector<P>{{3, b3}, {1, b1}});
    PoolRange args = g.intern_list(std::vector{a0, a2});
    NodeId call = g.call_output(f4, 0, b, args);
    std::uint32_t target = g.node(call).w1();
    Operands full = g.call_args(target, args);
    EXPECT_TRUE(full.is_owned());
    EXPECT_EQ(std::vector<NodeId>(full.begin(), full.end()), (std::vector{a0, b1, a2, b3}));
    // Operands list the call's own arguments first, then the bound values.
    Operands ops = g.operands(call);
    EXPECT_EQ(std::vector<NodeId>(ops.begin(), ops.end()), (std::vector{a0, a2, b1, b3}));

    // An unbound call of a function of the same name over the full list hashes alike.
    FuncId twin = g.add_func(std::make_unique<Func>("f4", g.func(f4).params));
    g.func(twin).add_output(OutputTag::Node, 0, OutputKey::own());
    PoolRange full_range = g.intern_list(std::vector{a0, b1, a2, b3});
    NodeId plain = g.call_output(twin, 0, kNoBinding, full_range);
    EXPECT_NE(plain, call);
    // Different nodes, but the bound call hashes like an unbound call over its full list.
    EXPECT_EQ(g.hash(plain), g.hash(call));

    // Unbound: the stored range itself, not a copy.
    Operands view = g.call_args(g.node(plain).w1(), full_range);
    // A call without a binding hands back a view of the pool, not a copy.
    EXPECT_TRUE(view.is_borrowed());
    EXPECT_EQ(view.as_slice().data(), g.pool().data() + full_range.start);

    // A range of length 1 cannot supply the second own argument.
    EXPECT_EQ(panic_text([&] { g.call_args(target, PoolRange{args.start, 1}); }),
              "index out of bounds: the len is 1 but the index is 1");
    // Only two call targets exist, so target 99 is out of range.
    EXPECT_EQ(panic_text([&] { g.call_args(99, args); }), "index out of bounds: the len is 2 but the index is 99");
}

// Cells filled by several threads at once hold one value that all of them see.
TEST(Funcs, ConcurrentFirstUsersShareOneGlobalsList) {
    // A chain of 2000 additions reads 50 distinct globals g0 to g49. Four threads then ask a const
    // graph for the globals at once.
    Graph g;
    NodeId x = g.sym("x");
    NodeId e = x;
    for (int i = 0; i < 2000; ++i) e = g.add(e, g.sym(std::string(1, 'g').append(std::to_string(i % 50))));
    FuncId f = g.register_func("f", std::vector{symbol_of(g, x)}, std::vector{e});
    const Graph& shared = g;
    std::vector<GlobalsList> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = shared.func(f).globals(shared); });
    for (auto& t : threads) t.join();
    // Every thread must get the very list the first one stored.
    for (const GlobalsList& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(seen[0]->size(), 50u);
}

}  // namespace
}  // namespace kelto
