// Dependency flow of nodes and of function outputs, and function globals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "graph/graph.h"
#include "graph_symbols.h"
#include "panic_text.h"

namespace kelto {
namespace {

using Cols = std::vector<std::uint32_t>;

// Each singleton must take the dense form while the bound is at most 4096 and the sparse form
// above it. A dense word array is sized to reach the column, not the bound: column 64 needs 64 /
// 64 + 1 = 2 words and column 4095 needs 64, while column 0 with bound 4096 still needs only 1. A
// sparse set keeps no words.
TEST(FlowSet, DenseUpTo4096ColumnsSparseAbove) {
    struct Case {
        std::uint32_t column, bound;
        FlowSet::Form form;
        std::size_t words;
    };
    // Each row is column, bound, expected form and expected number of 64-bit words.
    const Case cases[] = {
        {0, 1, FlowSet::Form::Dense, 1},      {63, 64, FlowSet::Form::Dense, 1},
        {64, 65, FlowSet::Form::Dense, 2},    {4095, 4096, FlowSet::Form::Dense, 64},
        {0, 4096, FlowSet::Form::Dense, 1},   {0, 4097, FlowSet::Form::Sparse, 0},
        {4096, 4097, FlowSet::Form::Sparse, 0},
    };
    for (const Case& c : cases) {
        FlowSet s = FlowSet::singleton(c.column, c.bound);
        EXPECT_EQ(s.form(), c.form) << c.column << " " << c.bound;
        EXPECT_EQ(s.words().size(), c.words);
        EXPECT_EQ(s.members(), Cols{c.column});
    }
}

// A union is empty only when no input has members. It is dense while every input is dense, and
// becomes sparse as soon as one sparse input joins. The dense result is as wide as its widest
// input, and the input order does not change it.
TEST(FlowSet, Unions) {
    FlowSet empty;
    // Bits 0 and 2 of word 0 give columns 0 and 2.
    FlowSet d1 = FlowSet::dense({0b101});
    // Bit 1 of word 0 gives column 1, and bit 0 of word 2 gives column 2 * 64 = 128, so this set
    // is three words wide.
    FlowSet d3 = FlowSet::dense({0b10, 0, 1});
    FlowSet sp = FlowSet::sparse({2, 5000});
    FlowSet sq = FlowSet::sparse({0, 5000, 7000});
    struct Case {
        std::vector<const FlowSet*> in;
        FlowSet::Form form;
        Cols members;
        std::size_t words;
    };
    // Row three: d1 and d3 merge into {0, 1, 2, 128} over d3's three words. The empty set in row
    // five adds nothing, and the sparse sp turns the result sparse.
    const Case cases[] = {
        {{}, FlowSet::Form::Empty, {}, 0},
        {{&empty, &empty}, FlowSet::Form::Empty, {}, 0},
        {{&d1, &d3}, FlowSet::Form::Dense, {0, 1, 2, 128}, 3},
        {{&d3, &d1}, FlowSet::Form::Dense, {0, 1, 2, 128}, 3},
        {{&d1, &sp, &empty}, FlowSet::Form::Sparse, {0, 2, 5000}, 0},
        {{&sp, &sq, &d1}, FlowSet::Form::Sparse, {0, 2, 5000, 7000}, 0},
    };
    for (const Case& c : cases) {
        FlowSet u = union_flows(c.in);
        EXPECT_EQ(u.form(), c.form);
        EXPECT_EQ(u.members(), c.members);
        EXPECT_EQ(u.words().size(), c.words);
    }
    // One non-empty contributor is shared, not copied.
    std::vector<const FlowSet*> one{&empty, &d3, &empty};
    // With empty sets around it, d3 is the only contributor, so the result reuses d3's storage.
    EXPECT_TRUE(union_flows(one).shares_storage_with(d3));

    // Wide sparse unions: many columns, many duplicates.
    std::vector<FlowSet> many;
    Cols expect;
    // Set i holds i*3, i*3+1 and 200-i. For example, i = 0 gives 0, 1 and 200, and i = 39 gives
    // 117, 118 and 161.
    for (std::uint32_t i = 0; i < 40; ++i) {
        many.push_back(FlowSet::sparse({i * 3, i * 3 + 1, 200 - i}));
        expect.insert(expect.end(), {i * 3, i * 3 + 1, 200 - i});
    }
    // Sorting and deduplicating the concatenation states that members() must come back ascending
    // and distinct, however many sets repeat a column.
    std::sort(expect.begin(), expect.end());
    expect.erase(std::unique(expect.begin(), expect.end()), expect.end());
    std::vector<const FlowSet*> ptrs;
    for (const FlowSet& s : many) ptrs.push_back(&s);
    EXPECT_EQ(union_flows(ptrs).members(), expect);
}

// x is wanted at column 0 and y at column 1. z is never given a column, so it reaches no set.
struct NodeFlow : ::testing::Test {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y"), z = g.sym("z");
    SymbolColumns wanted() const {
        SymbolColumns w;
        w.set(symbol_of(g, x), 0);
        w.set(symbol_of(g, y), 1);
        return w;
    }
    // Runs a flow from the single root, with a default bound of 2 that covers both columns, and
    // returns the root's columns in ascending order.
    Cols members(NodeId root, FlowMode mode, std::uint32_t bound = 2) {
        std::vector<NodeId> roots{root};
        return g.flow(roots, mode, wanted(), bound).set_of(root).members();
    }
};

// Each case compares both modes. Differentiable mode drops every comparison and the condition
// operand of a select, while Plain mode follows every operand.
TEST_F(NodeFlow, PerKindCases) {
    NodeId lt = g.cmp(CmpKind::Lt, x, y);
    struct Case {
        const char* what;
        NodeId root;
        Cols differentiable, plain;
    };
    // select(x < y, z, y) shows both rules: in Differentiable mode only y remains ({1}), because z
    // is unwanted and the condition is skipped. In Plain mode the condition adds x and y, giving
    // {0, 1}.
    const Case cases[] = {
        {"constant", g.constant(3.0), {}, {}},
        {"unwanted symbol", z, {}, {}},
        {"x + x", g.add(x, x), {0}, {0}},
        {"x < y", lt, {}, {0, 1}},
        {"select(x < y, z, y)", g.select(lt, z, y), {1}, {0, 1}},
        {"select(y, x, 2)", g.select(y, x, g.constant(2.0)), {0}, {0, 1}},
        {"z * sin(y)", g.mul(z, g.unary(UnaryKind::Sin, y)), {1}, {1}},
        {"dot", g.dot({x, z}, {z, y}), {0, 1}, {0, 1}},
        {"solve", g.solve({x, z, z, z}, {z, y})[0], {0, 1}, {0, 1}},
        {"hypot(z, y)", g.binary(BinaryKind::Hypot, z, y), {1}, {1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(members(c.root, FlowMode::Differentiable), c.differentiable) << c.what;
        EXPECT_EQ(members(c.root, FlowMode::Plain), c.plain) << c.what;
    }
    // Nothing is wanted: every set is empty.
    std::vector<NodeId> roots{g.add(x, y)};
    // With an empty column map and bound 0, even a node that reads x and y gets an empty set.
    EXPECT_TRUE(g.flow(roots, FlowMode::Plain, SymbolColumns(), 0).set_of(roots[0]).is_empty());
    // z is not reachable from the root x + y, so asking for its set panics instead of returning an
    // empty one.
    EXPECT_EQ(panic_text([&] { g.flow(roots, FlowMode::Plain, SymbolColumns(), 0).set_of(z); }),
              "a node of the cone");
}

// The bound alone decides the form of every set in one analysis, the symbols' own sets included:
// 4096 keeps them dense and 4097 makes them sparse.
TEST_F(NodeFlow, BoundAbove4096MakesEverySetSparse) {
    NodeId e = g.mul(g.add(x, z), y);
    std::vector<NodeId> roots{e};
    FlowAnalysis dense = g.flow(roots, FlowMode::Differentiable, wanted(), 4096);
    FlowAnalysis sparse = g.flow(roots, FlowMode::Differentiable, wanted(), 4097);
    EXPECT_EQ(dense.set_of(x).form(), FlowSet::Form::Dense);
    EXPECT_EQ(dense.set_of(e).form(), FlowSet::Form::Dense);
    EXPECT_EQ(sparse.set_of(x).form(), FlowSet::Form::Sparse);
    EXPECT_EQ(sparse.set_of(e).form(), FlowSet::Form::Sparse);
    // e = (x + z) * y keeps x (column 0) and y (column 1), while the unwanted z adds nothing.
    EXPECT_EQ(sparse.set_of(e).members(), (Cols{0, 1}));
    // x + z has one contributor and shares x's array.
    EXPECT_TRUE(dense.set_of(g.add(x, z)).shares_storage_with(dense.set_of(x)));
}

// Random graphs against a plain recursive dependency oracle written here.
TEST(NodeFlowRandom, MatchesOracle) {
    // A fixed seed makes every round's graph the same on each run, so a failing round number can
    // be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        Graph g;
        std::vector<NodeId> pool;
        // Six symbols named s0 to s5 and one constant seed the pool. Later picks draw only from
        // nodes already built, so the graph stays acyclic.
        for (int i = 0; i < 6; ++i) pool.push_back(g.sym(std::string(1, 's').append(std::to_string(i))));
        pool.push_back(g.constant(2.5));
        auto pick = [&] { return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)]; };
        for (int i = 0; i < 60; ++i) {
            // Seven equally likely cases. The default branch (remainder 6) builds a tanh node.
            switch (rng() % 7) {
                case 0: pool.push_back(g.add(pick(), pick())); break;
                case 1: pool.push_back(g.mul(pick(), pick())); break;
                case 2: pool.push_back(g.neg(pick())); break;
                case 3: pool.push_back(g.cmp(CmpKind::Gt, pick(), pick())); break;
                case 4: pool.push_back(g.select(pick(), pick(), pick())); break;
                case 5: pool.push_back(g.reduce(ReduceKind::Max, {pick(), pick(), pick()})); break;
                default: pool.push_back(g.unary(UnaryKind::Tanh, pick())); break;
            }
        }
        // Wanted: s1 -> 0, s3 -> 2, s4 -> 1.
        SymbolColumns wanted;
        // The keys are raw symbol ids, compared in the oracle against the w1 word of a Sym node.
        std::map<std::uint32_t, std::uint32_t> column_of{{1, 0}, {3, 2}, {4, 1}};
        for (auto [s, c] : column_of) wanted.set(SymbolId{s}, c);

        for (FlowMode mode : {FlowMode::Plain, FlowMode::Differentiable}) {
            std::map<std::uint32_t, std::set<std::uint32_t>> memo;
            // The oracle walks each node's operands recursively. A Sym node gives its column if it
            // has one. In Differentiable mode a Cmp node gives nothing and a Select skips operand
            // 0. Every other node unions its operands' results. The memo is rebuilt for each mode,
            // because the two modes give different answers for the same node.
            std::function<std::set<std::uint32_t>(NodeId)> deps = [&](NodeId n) -> std::set<std::uint32_t> {
                if (auto it = memo.find(raw(n)); it != memo.end()) return it->second;
                std::set<std::uint32_t> out;
                const Node& rec = g.node(n);
                if (rec.kind() == NodeKind::Sym) {
                    if (auto it = column_of.find(rec.w1()); it != column_of.end()) out.insert(it->second);
                } else if (!(mode == FlowMode::Differentiable && rec.kind() == NodeKind::Cmp)) {
                    Operands ops = g.operands(n);
                    std::size_t skip = (mode == FlowMode::Differentiable && rec.kind() == NodeKind::Select) ? 1 : 0;
                    for (std::size_t i = skip; i < ops.size(); ++i) {
                        std::set<std::uint32_t> d = deps(ops[i]);
                        out.insert(d.begin(), d.end());
                    }
                }
                // Memoizing keeps shared subgraphs from being walked again, which matters because
                // picks reuse nodes often.
                return memo[raw(n)] = out;
            };
            // The last five nodes built serve as roots, so their cones are the largest in the
            // pool.
            std::vector<NodeId> roots(pool.end() - 5, pool.end());
            // Bound 3 is one past the largest column used, 2.
            FlowAnalysis flow = g.flow(roots, mode, wanted, 3);
            for (NodeId r : roots) {
                std::set<std::uint32_t> expect = deps(r);
                EXPECT_EQ(flow.set_of(r).members(), Cols(expect.begin(), expect.end())) << round;
            }
        }
    }
}

// f(a, b) = [a * glob, sin b]; glob is a global of f, column 2.
struct CallFlow : ::testing::Test {
    // f's parameters are a and b. Its body also reads glob, which is not a parameter, so glob
    // becomes f's only global and takes the column after the two parameters.
    Graph g;
    NodeId a = g.sym("a"), b = g.sym("b"), glob = g.sym("glob");
    FuncId f = g.register_func("f", std::vector{symbol_of(g, a), symbol_of(g, b)},
                               std::vector{g.mul(a, glob), g.unary(UnaryKind::Sin, b)});
    // u and v are created after f and serve as the caller's arguments.
    NodeId u = g.sym("u"), v = g.sym("v");

    // Builds an unbound call of one output of f from an interned argument list.
    NodeId call(std::uint32_t output, std::vector<NodeId> args) {
        return g.call_output(f, output, kNoBinding, g.intern_list(args));
    }
    // Numbers the given symbols 0, 1, 2 … in list order, so wanted({u, v, glob}) puts glob at
    // column 2.
    SymbolColumns wanted(std::vector<NodeId> syms) {
        SymbolColumns w;
        for (std::uint32_t i = 0; i < syms.size(); ++i) w.set(symbol_of(g, syms[i]), i);
        return w;
    }
};

// Columns of f count the parameters first and the globals after them, so column 2 is glob.
TEST_F(CallFlow, GlobalsAndColumns) {
    EXPECT_EQ(*g.func(f).globals(g), std::vector{glob});
    EXPECT_EQ(g.param_symbol(f, 0), symbol_of(g, a));
    EXPECT_EQ(g.param_symbol(f, 2), symbol_of(g, glob));
    // Output 0, a * glob, reads column 0 (a) and column 2 (glob).
    EXPECT_EQ(*g.func_output_flow(f, 0), (Cols{0, 2}));
    EXPECT_EQ(*g.func_output_flow(f, 1), (Cols{1}));
    // The per-output flows were stored for every output at once.
    EXPECT_NE(g.func(f).output_flow(1), nullptr);
    // Index 3 is 3 - 2 = 1 in the globals list, which holds a single entry, hence the reported
    // length 1 and index 1.
    EXPECT_EQ(panic_text([&] { g.param_symbol(f, 3); }), "index out of bounds: the len is 1 but the index is 1");

    NodeId c = call(0, {u, v});
    // w1 of a call node is its call target, and w2 and w3 rebuild the range of its own arguments.
    std::uint32_t t = g.node(c).w1();
    PoolRange r{g.node(c).w2(), g.node(c).w3()};
    EXPECT_EQ(g.call_arg(t, r, 0), u);
    EXPECT_EQ(g.call_arg(t, r, 1), v);
    // A call passes the caller's node of the same input for a global.
    EXPECT_EQ(g.call_arg(t, r, 2), glob);

    // Past the last column, and past the last output.
    EXPECT_EQ(panic_text([&] { g.call_arg(t, r, 3); }), "index out of bounds: the len is 1 but the index is 1");
    // Asking for an output past f's two outputs panics.
    EXPECT_EQ(panic_text([&] { g.func_output_flow(f, 2); }), "just found");
}

// Both calls pass u for a and v for b. With u, v and glob at columns 0, 1 and 2, the callee's
// columns map directly onto the caller's.
TEST_F(CallFlow, ThroughCalls) {
    NodeId c0 = call(0, {u, v});
    NodeId c1 = call(1, {u, v});
    std::vector<NodeId> roots{g.add(c0, c1), c1, c0};
    FlowAnalysis fl = g.flow(roots, FlowMode::Differentiable, wanted({u, v, glob}), 3);
    EXPECT_EQ(fl.set_of(c0).members(), (Cols{0, 2}));
    // sin b ignores the flow of the argument for a.
    EXPECT_EQ(fl.set_of(c1).members(), (Cols{1}));
    // The sum unions the two calls: {0, 2} with {1} gives {0, 1, 2}.
    EXPECT_EQ(fl.set_of(roots[0]).members(), (Cols{0, 1, 2}));
    // Both outputs were answered by the callee's flow over the columns whose
    // arguments depend on something: a, b and glob.
    EXPECT_NE(g.func(f).flow_memo_get(1, Cols{0, 1, 2}), nullptr);

    // Constant arguments and an unwanted global: the callee is asked for no columns.
    NodeId k0 = call(0, {g.one(), g.constant(2.0)});
    // Both arguments are constants, and only u, which neither call reads, is wanted.
    NodeId k1 = call(1, {g.one(), g.constant(2.0)});
    std::vector<NodeId> consts{k0, k1};
    // With bound 1 and no argument or global carrying a column, each call's set comes out empty.
    FlowAnalysis none = g.flow(consts, FlowMode::Differentiable, wanted({u}), 1);
    EXPECT_TRUE(none.set_of(k0).is_empty());
    EXPECT_TRUE(none.set_of(k1).is_empty());
    // The analysis still asked the callee, with an empty column list, and stored that answer under
    // the empty key.
    FuncFlow asked = g.func(f).flow_memo_get(1, Cols{});
    ASSERT_NE(asked, nullptr);
    // One list for each of f's two outputs.
    EXPECT_EQ(asked->size(), 2u);
}

// Position 1 (b) is bound to v, so each call passes only u among its own arguments.
TEST_F(CallFlow, BoundCalls) {
    using P = std::pair<std::uint32_t, NodeId>;
    BindingId bind = g.intern_binding(f, std::vector<P>{{1, v}});
    PoolRange args = g.intern_list(std::vector{u});
    // c1 is built before c0, with the same binding and the same argument range.
    NodeId c1 = g.call_output(f, 1, bind, args);
    NodeId c0 = g.call_output(f, 0, bind, args);
    std::vector<NodeId> roots{c0, c1};
    // a * glob with a = u gives only column 0, because glob is not wanted here. sin b with b = v
    // gives column 1.
    FlowAnalysis fl = g.flow(roots, FlowMode::Differentiable, wanted({u, v}), 2);
    EXPECT_EQ(fl.set_of(c0).members(), (Cols{0}));
    EXPECT_EQ(fl.set_of(c1).members(), (Cols{1}));
    std::uint32_t t = g.node(c1).w1();
    // call_arg takes the own argument at 0, the bound value at 1 and the caller's glob at 2.
    EXPECT_EQ(g.call_arg(t, args, 0), u);
    EXPECT_EQ(g.call_arg(t, args, 1), v);
    EXPECT_EQ(g.call_arg(t, args, 2), glob);
}

// A derivative output appended later extends the memo entry stored before it.
TEST_F(CallFlow, DerivativeOutputExtendsAnEarlierMemoEntry) {
    // Columns 0 and 1 are a and b, and column 2 is glob.
    Cols all{0, 1, 2};
    // The flow lists one column list per output, and the result is stored in f's memo.
    FuncFlow before = g.func_flow(f, FlowMode::Differentiable, all);
    ASSERT_EQ(before->size(), 2u);
    GlobalsList globals = g.func(f).globals(g);
    ColumnList out1 = g.func_output_flow(f, 1);

    // d(sin b)/db = cos b, output 2, key (8, 1, 1).
    g.func(f).add_output(OutputTag::Node, raw(g.unary(UnaryKind::Cos, b)), OutputKey::derivative(1, 1));
    // The same key now answers with three lists. The two stored earlier carry over unchanged and
    // the new cos b output reads only b.
    FuncFlow after = g.func_flow(f, FlowMode::Differentiable, all);
    ASSERT_EQ(after->size(), 3u);
    EXPECT_EQ((*after)[0], (*before)[0]);
    EXPECT_EQ((*after)[1], (*before)[1]);
    EXPECT_EQ(*(*after)[2], (Cols{1}));
    // The memo entry for this key now holds the extended result.
    EXPECT_EQ(g.func(f).flow_memo_get(1, all), after);
    // A derivative output leaves the cached globals list in place.
    EXPECT_EQ(g.func(f).globals(g), globals);
    // The per-output flow of the new output is filled on its own first miss.
    EXPECT_EQ(g.func(f).output_flow(2), nullptr);
    // cos b reads b, which is column 1.
    EXPECT_EQ(*g.func_output_flow(f, 2), (Cols{1}));
    // Output 1's stored flow stays the same list it was before.
    EXPECT_EQ(g.func_output_flow(f, 1), out1);

    // A call of the new output through the caller's flow.
    NodeId d = call(2, {u, v});
    std::vector<NodeId> roots{d};
    // The call binds b to v, column 1, so the derivative output's set through the call is {1}.
    EXPECT_EQ(g.flow(roots, FlowMode::Differentiable, wanted({u, v}), 2).set_of(d).members(), Cols{1});
}

// Asked columns {2, 0} in that order: output 0 (a * glob) gets them sorted as {0, 2}, and output 1
// (sin b) gets none since b is not asked.
TEST_F(CallFlow, FixedBodyAndZeroOutputs) {
    Func& fn = g.func(f);
    // A FixedBody output lists every asked column, kept in the asked order {2, 0}.
    fn.add_output(OutputTag::FixedBody, 0, OutputKey::own());
    // A Zero output lists no columns.
    fn.add_output(OutputTag::Zero, 0, OutputKey::derivative(0, 1));
    FuncFlow lists = g.func_flow(f, FlowMode::Differentiable, Cols{2, 0});
    ASSERT_EQ(lists->size(), 4u);
    EXPECT_EQ(*(*lists)[0], (Cols{0, 2}));
    EXPECT_EQ(*(*lists)[1], Cols{});
    EXPECT_EQ(*(*lists)[2], (Cols{2, 0}));
    EXPECT_EQ(*(*lists)[3], Cols{});
    // No columns asked: node outputs list nothing, the fixed body nothing either.
    FuncFlow nothing = g.func_flow(f, FlowMode::Plain, Cols{});
    // With nothing asked, output 0 lists nothing in Plain mode.
    EXPECT_EQ(*(*nothing)[0], Cols{});
    // The fixed body has no asked columns to repeat.
    EXPECT_EQ(*(*nothing)[2], Cols{});

    // A function with no outputs cannot be given a flow, and asking for one panics.
    FuncId empty = g.register_func("empty", {}, {});
    EXPECT_EQ(panic_text([&] { g.func_flow(empty, FlowMode::Plain, Cols{}); }), "all outputs known");
}

// Random graphs with two levels of functions, bound and unbound calls and
// globals, against an oracle that walks every callee body with its actual
// arguments instead of asking the callee's function-level flow.
struct RandomCalls {
    // Builds graphs from a seeded generator and keeps, for every call node, its argument list in
    // parameter order. The oracle needs that list because a bound call stores only part of it.
    Graph g;
    std::mt19937 rng;
    // The full argument list (one id per callee parameter) of every call built.
    std::map<NodeId, std::vector<NodeId>> full_args;

    // Each round seeds its own generator, so a failure names the seed that reproduces it.
    explicit RandomCalls(unsigned seed) : rng(seed) {}

    NodeId pick(const std::vector<NodeId>& pool) {
        return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
    }

    // One call of a random output of `f`, binding a random subset of its
    // parameters about half the time.
    NodeId call(FuncId f, const std::vector<NodeId>& pool) {
        // Every parameter gets an argument from the pool. When bind is true, each parameter is
        // bound with probability one half and otherwise passed as an own argument. Own keeps the
        // unbound arguments in parameter order.
        std::uint32_t n = g.func(f).n_params();
        std::vector<NodeId> full, own;
        std::vector<std::pair<std::uint32_t, NodeId>> pairs;
        bool bind = rng() % 2 == 0;
        for (std::uint32_t j = 0; j < n; ++j) {
            full.push_back(pick(pool));
            if (bind && rng() % 2 == 0) {
                pairs.emplace_back(j, full.back());
            } else {
                own.push_back(full.back());
            }
        }
        // If no pair was bound, this yields kNoBinding and the call is unbound.
        BindingId b = g.intern_binding(f, pairs);
        auto k = static_cast<std::uint32_t>(rng() % g.func(f).n_outputs());
        NodeId c = g.call_output(f, k, b, g.intern_list(own));
        // Recorded so the oracle can substitute arguments by parameter position.
        full_args[c] = full;
        return c;
    }

    // Appends `n` random nodes to `pool`, calling the given functions now and then.
    void grow(std::vector<NodeId>& pool, int n, const std::vector<FuncId>& callees) {
        for (int i = 0; i < n; ++i) {
            // Without callees only the six plain kinds occur. With callees, remainders 6 and 7
            // both fall to the default branch, so about a quarter of the new nodes are calls.
            switch (rng() % (callees.empty() ? 6 : 8)) {
                case 0: pool.push_back(g.add(pick(pool), pick(pool))); break;
                case 1: pool.push_back(g.mul(pick(pool), pick(pool))); break;
                case 2: pool.push_back(g.cmp(CmpKind::Lt, pick(pool), pick(pool))); break;
                case 3: pool.push_back(g.select(pick(pool), pick(pool), pick(pool))); break;
                case 4: pool.push_back(g.reduce(ReduceKind::Max, {pick(pool), pick(pool), pick(pool)})); break;
                case 5: pool.push_back(g.unary(UnaryKind::Tanh, pick(pool))); break;
                default: pool.push_back(call(callees[rng() % callees.size()], pool)); break;
            }
        }
    }

    using Deps = std::set<std::uint32_t>;
    // What the node depends on, given what each Sym node of its context depends on.
    Deps deps(NodeId n, const std::function<Deps(NodeId)>& sym_deps, FlowMode mode, std::map<NodeId, Deps>& memo) {
        // The memo belongs to one context: the top level, or a single call's body under that
        // call's arguments.
        if (auto it = memo.find(n); it != memo.end()) return it->second;
        Deps out;
        const Node& rec = g.node(n);
        if (rec.kind() == NodeKind::Sym) {
            // At the top level sym_deps looks up a column. Inside a body it resolves parameters
            // and globals through the caller.
            out = sym_deps(n);
        } else if (rec.kind() == NodeKind::CallOutput) {
            // The target gives the callee and which of its outputs this node reads.
            CallTargetPair t = g.call_target_pair(rec.w1());
            const Func& f = g.func(t.callee);
            const std::vector<NodeId>& args = full_args.at(n);
            // Inside the body a parameter stands for its argument, any other
            // symbol (a global) for the caller's own node of that symbol.
            auto body_sym = [&](NodeId s) -> Deps {
                // A parameter's dependencies are those of the caller's argument, computed in the
                // caller's context with the caller's memo.
                for (std::uint32_t j = 0; j < f.n_params(); ++j) {
                    if (f.params[j] == symbol_of(g, s)) return deps(args[j], sym_deps, mode, memo);
                }
                return sym_deps(s);
            };
            // A fresh memo for each call, because the same body node depends on different things
            // under different arguments.
            std::map<NodeId, Deps> body_memo;
            // Only Node outputs occur here, since the functions come from register_func.
            out = deps(NodeId{f.output(t.output).value}, body_sym, mode, body_memo);
        } else if (!(mode == FlowMode::Differentiable && rec.kind() == NodeKind::Cmp)) {
            Operands ops = g.operands(n);
            std::size_t skip = (mode == FlowMode::Differentiable && rec.kind() == NodeKind::Select) ? 1 : 0;
            for (std::size_t i = skip; i < ops.size(); ++i) {
                Deps d = deps(ops[i], sym_deps, mode, memo);
                out.insert(d.begin(), d.end());
            }
        }
        return memo[n] = out;
    }
};

// Every round builds five functions in two levels, a top-level graph that calls them, and checks
// flows, function-level flows and an import against the oracle.
TEST(CallFlowRandom, MatchesBodyWalkingOracle) {
    for (unsigned round = 0; round < 40; ++round) {
        // Seeding with the round number makes each round's graph fixed.
        RandomCalls r(round);
        Graph& g = r.g;
        auto syms = [&](std::initializer_list<const char*> names) {
            std::vector<NodeId> out;
            for (const char* s : names) out.push_back(g.sym(s));
            return out;
        };
        auto symbols = [&](const std::vector<NodeId>& nodes) {
            std::vector<SymbolId> out;
            for (NodeId n : nodes) out.push_back(symbol_of(g, n));
            return out;
        };
        // q's second name is g1, the same name as glob[1].
        std::vector<NodeId> p = syms({"p0", "p1", "p2"}), q = syms({"q0", "g1"}), glob = syms({"g0", "g1"});
        std::vector<NodeId> s = syms({"s0", "s1", "s2", "s3"});

        // Level one reads p and the globals g0, g1; level two takes g1 as a
        // parameter and calls level one, which reads it as a global.
        std::vector<FuncId> level1, level2;
        // Three level-one functions over p, reading g0, g1 and a constant. Each exports its last
        // and second-to-last nodes, with no calls.
        for (int i = 0; i < 3; ++i) {
            std::vector<NodeId> pool{p[0], p[1], p[2], glob[0], glob[1], g.constant(1.5)};
            r.grow(pool, 12, {});
            level1.push_back(g.register_func("f" + std::to_string(i), symbols(p),
                                             std::vector{pool.back(), pool[pool.size() - 2]}));
        }
        // Two level-two functions over q that may call level one. Each exports its last and
        // third-to-last nodes.
        for (int i = 0; i < 2; ++i) {
            std::vector<NodeId> pool{q[0], q[1], g.constant(2.5)};
            r.grow(pool, 12, level1);
            level2.push_back(g.register_func("h" + std::to_string(i), symbols(q),
                                             std::vector{pool.back(), pool[pool.size() - 3]}));
        }
        std::vector<FuncId> all = level1;
        all.insert(all.end(), level2.begin(), level2.end());
        // The top-level pool may call any of the five functions and reads s and both globals.
        std::vector<NodeId> pool{s[0], s[1], s[2], s[3], glob[0], glob[1], g.constant(3.5)};
        r.grow(pool, 40, all);
        // The last eight nodes are the roots.
        std::vector<NodeId> roots(pool.end() - 8, pool.end());

        // Wanted: s1 -> 0, g0 -> 1, s3 -> 2, g1 -> 3.
        std::map<NodeId, std::uint32_t> column_of{{s[1], 0}, {glob[0], 1}, {s[3], 2}, {glob[1], 3}};
        SymbolColumns wanted;
        for (auto [n, c] : column_of) wanted.set(symbol_of(g, n), c);
        // The top-level context: a symbol node gives its own column, or nothing if unwanted.
        auto top = [&](NodeId n) -> RandomCalls::Deps {
            auto it = column_of.find(n);
            return it == column_of.end() ? RandomCalls::Deps{} : RandomCalls::Deps{it->second};
        };
        for (FlowMode mode : {FlowMode::Differentiable, FlowMode::Plain}) {
            // Bound 4 is one past column 3.
            FlowAnalysis flow = g.flow(roots, mode, wanted, 4);
            // One memo per mode, shared by all roots, because they share one context.
            std::map<NodeId, RandomCalls::Deps> memo;
            for (NodeId n : roots) {
                RandomCalls::Deps expect = r.deps(n, top, mode, memo);
                EXPECT_EQ(flow.set_of(n).members(), Cols(expect.begin(), expect.end()))
                    << "round " << round << " node " << raw(n);
            }
        }

        // Function-level flow over all columns (parameters, then globals).
        for (FuncId f : all) {
            const Func& fn = g.func(f);
            GlobalsList globals = fn.globals(g);
            // Parameter j is column j. A global at index i of the globals list is column n_params
            // + i; a level-one function reading its second global gets 3 + 1 = 4.
            auto own_columns = [&](NodeId n) -> RandomCalls::Deps {
                for (std::uint32_t j = 0; j < fn.n_params(); ++j) {
                    if (fn.params[j] == symbol_of(g, n)) return {j};
                }
                auto it = std::find(globals->begin(), globals->end(), n);
                // Every symbol an output reads must be either a parameter or a listed global.
                EXPECT_NE(it, globals->end()) << "a symbol read is neither a parameter nor a global";
                return {fn.n_params() + static_cast<std::uint32_t>(it - globals->begin())};
            };
            for (std::uint32_t i = 0; i < fn.n_outputs(); ++i) {
                std::map<NodeId, RandomCalls::Deps> memo;
                RandomCalls::Deps expect =
                    r.deps(NodeId{fn.output(i).value}, own_columns, FlowMode::Differentiable, memo);
                EXPECT_EQ(*g.func_output_flow(f, i), Cols(expect.begin(), expect.end()))
                    << "round " << round << " function " << fn.name << " output " << i;
            }
        }

        // Imported into a graph that numbers its symbols otherwise, the
        // program's outputs hash alike and depend on the same named inputs.
        FuncId program = g.register_func("program", symbols(s), roots);
        Graph dst;
        // Creating other symbols first in dst makes its symbol numbering differ from g's.
        for (const char* name : {"g1", "s3", "q0", "g0", "p2"}) dst.sym(name);
        Graph::ImportMemo imports;
        // imports is filled with each source function and its copy, callees included.
        FuncId copy = dst.import_func(g, program, imports);
        // Maps each column through param_symbol (parameters, then globals) to a name, so the two
        // graphs compare by name and not by number.
        auto named = [](const Graph& graph, FuncId f, std::uint32_t i) {
            std::set<std::string> names;
            for (std::uint32_t c : *graph.func_output_flow(f, i)) {
                names.emplace(graph.symbol_name(graph.param_symbol(f, c)));
            }
            return names;
        };
        // If any imported function changed its name, the hashes are not compared.
        bool renamed = false;
        for (auto [from, to] : imports) renamed |= g.func(from).name != dst.func(to).name;
        for (std::uint32_t i = 0; i < roots.size(); ++i) {
            EXPECT_EQ(named(dst, copy, i), named(g, program, i)) << "round " << round << " output " << i;
            if (!renamed) {
                EXPECT_EQ(dst.hash(NodeId{dst.func(copy).output(i).value}), g.hash(roots[i]));
            }
        }
    }
}

// Globals pass upward through calls: a global of a callee that the caller does not bind as its own
// parameter becomes the caller's global too.
TEST(FuncGlobals, NestedCallees) {
    Graph g;
    NodeId p = g.sym("p"), z = g.sym("z"), w = g.sym("w"), q = g.sym("q");
    // f(p) = p * z; g1(p) = f(p) + w; h(q) = g1(q); k(z) = g1(z).
    FuncId f = g.register_func("f", std::vector{symbol_of(g, p)}, std::vector{g.mul(p, z)});
    NodeId fp = g.call_output(f, 0, kNoBinding, g.intern_list(std::vector{p}));
    FuncId g1 = g.register_func("g1", std::vector{symbol_of(g, p)}, std::vector{g.add(fp, w)});
    NodeId gq = g.call_output(g1, 0, kNoBinding, g.intern_list(std::vector{q}));
    FuncId h = g.register_func("h", std::vector{symbol_of(g, q)}, std::vector{gq});
    NodeId gz = g.call_output(g1, 0, kNoBinding, g.intern_list(std::vector{z}));
    FuncId k = g.register_func("k", std::vector{symbol_of(g, z)}, std::vector{gz});

    // f reads z without taking it as a parameter.
    EXPECT_EQ(*g.func(f).globals(g), std::vector{z});
    // g1 inherits z from f and adds w.
    EXPECT_EQ(*g.func(g1).globals(g), (std::vector{z, w}));
    EXPECT_EQ(*g.func(h).globals(g), (std::vector{z, w}));
    // z is k's own parameter, so only w is left.
    EXPECT_EQ(*g.func(k).globals(g), std::vector{w});

    // h's columns: q, then z and w; every one reaches its output.
    EXPECT_EQ(*g.func_output_flow(h, 0), (Cols{0, 1, 2}));
    // k's columns: z at 0 and w at 1.
    EXPECT_EQ(*g.func_output_flow(k, 0), (Cols{0, 1}));
    // h calls g1, while f calls nothing.
    EXPECT_TRUE(g.func(h).has_calls(g));
    EXPECT_FALSE(g.func(f).has_calls(g));
}

}  // namespace
}  // namespace kelto
