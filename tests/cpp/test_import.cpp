// Import of a function, with its callees, into another graph.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "display/display.h"
#include "graph/graph.h"
#include "graph_symbols.h"
#include "panic_text.h"

namespace kelto {
namespace {

// Reads output i as a node id. EXPECT reports a wrong tag, and the test still goes on to read the
// value.
NodeId output_node(const Graph& g, FuncId f, std::uint32_t i) {
    EXPECT_EQ(g.func(f).output(i).tag, OutputTag::Node);
    return NodeId{g.func(f).output(i).value};
}

// Sizes of every table an import can grow, compared as a whole by the defaulted ==.
struct Sizes {
    std::uint32_t nodes, funcs, targets, bindings;
    std::size_t pool;
    friend bool operator==(const Sizes&, const Sizes&) = default;
};
Sizes sizes(const Graph& g) { return {g.n_nodes(), g.n_funcs(), g.n_call_targets(), g.n_bindings(), g.pool().size()}; }

// Every node kind, built through the builders; the structural hash does not
// depend on ids, so an exact copy hashes alike in the other graph.
TEST(Import, CopiesEveryKindAndReusesOnReimport) {
    Graph src;
    NodeId x = src.sym("x"), y = src.sym("y");
    NodeId c = src.constant(2.5);
    // One output per builder kind, so the import must copy each kind.
    std::vector<NodeId> outs{
        src.add(x, y),
        src.mul(src.neg(x), c),
        src.powi(y, -3),
        src.unary(UnaryKind::Erf, x),
        src.binary(BinaryKind::Atan2, y, x),
        src.select(src.cmp(CmpKind::Le, x, y), x, c),
        src.reduce(ReduceKind::Min, {x, y, c}),
        src.dot({x, y}, {y, c}),
    };
    // Each Solve component becomes its own output.
    std::vector<NodeId> sol = src.solve({x, y, c, x}, {y, c});
    outs.insert(outs.end(), sol.begin(), sol.end());
    FuncId f = src.register_func("program", std::vector{symbol_of(src, x), symbol_of(src, y)}, outs);

    Graph dst;
    // The extra symbol shifts every id in dst, so equal hashes and text cannot come from matching
    // ids.
    dst.sym("other");
    Graph::ImportMemo memo;
    FuncId d = dst.import_func(src, f, memo);
    ASSERT_EQ(dst.func(d).n_outputs(), outs.size());
    EXPECT_EQ(dst.func(d).name, "program");
    for (std::uint32_t i = 0; i < outs.size(); ++i) {
        NodeId o = output_node(dst, d, i);
        EXPECT_EQ(dst.hash(o), src.hash(outs[i])) << i;
        EXPECT_EQ(expression_text(dst, o), expression_text(src, outs[i]));
    }
    ASSERT_EQ(dst.func(d).n_params(), 2u);
    EXPECT_EQ(dst.symbol_name(dst.func(d).params[0]), "x");
    EXPECT_EQ(dst.symbol_name(dst.func(d).params[1]), "y");

    // Same memo: the memo answers, nothing is added.
    Sizes before = sizes(dst);
    // The memo maps the source function to d, so the import returns at once and no table grows.
    EXPECT_EQ(dst.import_func(src, f, memo), d);
    EXPECT_EQ(sizes(dst), before);
    // Fresh memo: everything is rebuilt onto existing nodes and the function is found.
    Graph::ImportMemo fresh;
    // With an empty memo every node is interned again onto the nodes already in dst, and the
    // finished function matches d instead of being added.
    EXPECT_EQ(dst.import_func(src, f, fresh), d);
    EXPECT_EQ(sizes(dst), before);
}

// Nodes interned raw in the source fold again when rebuilt in the destination.
TEST(Import, FoldsAgainInTheNewGraph) {
    Graph src;
    NodeId x = src.sym("x"), y = src.sym("y");
    NodeId three = src.constant(3.0);
    // intern stores the record as given, so -x stays a raw Neg the builders could have folded.
    NodeId neg_x = src.intern(make_node(NodeKind::Neg, 0, raw(x)));
    const std::vector<NodeId> outs{
        src.intern(make_node(NodeKind::Add, 0, raw(src.zero()), raw(x))),
        src.intern(make_node(NodeKind::Mul, 0, raw(src.one()), raw(x))),
        src.intern(make_node(NodeKind::Neg, 0, raw(neg_x))),
        src.intern(make_powi(three, 2)),
        src.intern(make_node(NodeKind::Select, 0, raw(src.one()), raw(x), raw(y))),
        src.intern(make_node(NodeKind::Mul, 0, raw(src.zero()), raw(y))),
        src.intern(make_node(NodeKind::Add, 0, raw(x), raw(y))),
    };
    FuncId f = src.register_func("folds", std::vector{symbol_of(src, x)}, outs);

    Graph dst;
    // y is created before x, so x has SymbolId 1 in dst, which the params check relies on.
    NodeId dy = dst.sym("y");
    NodeId dx = dst.sym("x");
    // Importing x + y must return this node rather than a new one.
    NodeId sum = dst.add(dx, dy);  // already here: the import must land on it
    Graph::ImportMemo memo;
    FuncId d = dst.import_func(src, f, memo);
    // Expected results of the folds in dst: the additive and multiplicative identities, double
    // negation and the true Select all reduce to x; 3^2 becomes 9; 0*y becomes zero.
    const NodeId expect[] = {dx, dx, dx, dst.constant(9.0), dx, dst.zero(), sum};
    const char* source_text[] = {"(0.0 + x)", "1.0*x", "-(-x)", "3.0^2", "select(1.0, x, y)", "0.0*y", "(x + y)"};
    for (std::uint32_t i = 0; i < outs.size(); ++i) {
        EXPECT_EQ(expression_text(src, outs[i]), source_text[i]);
        EXPECT_EQ(output_node(dst, d, i), expect[i]) << source_text[i];
    }
    EXPECT_EQ(dst.func(d).params, std::vector{SymbolId{1}});
}

// Many symbols, parameters out of source order, symbols that are not
// parameters between other nodes, and a destination that knows some names
// already: symbols and Sym nodes come into the destination in the order of
// the parameters, then of the cone, the known names keeping their ids.
TEST(Import, SymbolsEnterInParameterThenConeOrder) {
    Graph src;
    std::vector<NodeId> syms;
    for (int i = 0; i < 60; ++i) syms.push_back(src.sym("s" + std::to_string(i)));
    std::vector<NodeId> terms;
    for (int i = 0; i + 1 < 60; i += 2) terms.push_back(src.mul(syms[i], src.unary(UnaryKind::Sin, syms[i + 1])));
    std::vector<SymbolId> params;
    std::vector<std::string> expected{"s7", "s40"};  // known to the destination
    // Parameters run s59, s56, ... down to s2, so they are not in source order; none is s7 or s40.
    for (int i = 59; i >= 0; i -= 3) {
        params.push_back(symbol_of(src, syms[i]));
        if (i != 7 && i != 40) expected.push_back("s" + std::to_string(i));
    }
    // The other symbols follow in cone order, which here is ascending, leaving out the parameters
    // and the two known names.
    for (int i = 0; i < 60; ++i) {
        if (i % 3 != 2 && i != 7 && i != 40) expected.push_back("s" + std::to_string(i));
    }
    FuncId f = src.register_func("f", params, std::vector{src.reduce(ReduceKind::Sum, terms)});

    Graph dst;
    dst.sym("s7");
    dst.sym("s40");
    Graph::ImportMemo memo;
    FuncId d = dst.import_func(src, f, memo);
    std::vector<std::string> by_symbol, by_node;
    // Symbol-table order and Sym node order in dst must both match the expected list.
    for (std::uint32_t i = 0; i < dst.n_symbols(); ++i) by_symbol.emplace_back(dst.symbol_name(SymbolId{i}));
    for (std::uint32_t i = 0; i < dst.n_nodes(); ++i) {
        if (dst.kind(NodeId{i}) == NodeKind::Sym) by_node.emplace_back(dst.symbol_name(SymbolId{dst.node(NodeId{i}).w1()}));
    }
    EXPECT_EQ(by_symbol, expected);
    EXPECT_EQ(by_node, expected);
    ASSERT_EQ(dst.func(d).params.size(), params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        EXPECT_EQ(dst.symbol_name(dst.func(d).params[i]), src.symbol_name(params[i]));
    }
}

// A solve component past the system's size, or a function past the source's
// table, cannot be imported.
TEST(Import, IndexErrorsAreFatal) {
    Graph src;
    NodeId x = src.sym("x");
    std::vector<NodeId> sol = src.solve({x, src.one(), src.one(), x}, {x, src.one()});
    // The same operand list as component 1, but component 2 of a 2 x 2 system.
    Node past = make_node(NodeKind::Solve, 0, 2, src.node(sol[1]).w2(), src.node(sol[1]).w3());
    FuncId f = src.register_func("f", std::vector{symbol_of(src, x)}, std::vector{src.intern(past)});
    Graph dst;
    Graph::ImportMemo memo;
    EXPECT_EQ(panic_text([&] { dst.import_func(src, f, memo); }), "index out of bounds: the len is 2 but the index is 2");
    // The source has one function, so FuncId 5 is out of range.
    EXPECT_EQ(panic_text([&] { dst.import_func(src, FuncId{5}, memo); }),
              "index out of bounds: the len is 1 but the index is 5");
    // After the failed imports the memo has no entries.
    EXPECT_TRUE(memo.empty());
}

TEST(Import, OutputsThatAreParametersOrConstants) {
    Graph src;
    NodeId x = src.sym("x");
    // Outputs are a parameter symbol, the preset zero and a plain constant.
    FuncId f = src.register_func("f", std::vector{symbol_of(src, x)}, std::vector{x, src.zero(), src.constant(-2.0)});
    Graph dst;
    // Taking SymbolId 0 in dst with "a" makes the imported x get a different id than in the
    // source.
    dst.sym("a");
    Graph::ImportMemo memo;
    FuncId d = dst.import_func(src, f, memo);
    NodeId dx = output_node(dst, d, 0);
    EXPECT_EQ(dst.kind(dx), NodeKind::Sym);
    EXPECT_EQ(dst.symbol_name(symbol_of(dst, dx)), "x");
    EXPECT_EQ(dst.func(d).params, std::vector{symbol_of(dst, dx)});
    // Constants land on dst's own nodes for the same value.
    EXPECT_EQ(output_node(dst, d, 1), dst.zero());
    EXPECT_EQ(output_node(dst, d, 2), dst.constant(-2.0));
}

struct CallImport : ::testing::Test {
    Graph src;
    NodeId a = src.sym("a"), b = src.sym("b"), u = src.sym("u"), v = src.sym("v");
    // f(a, b) = [a * b, a + b]
    FuncId f = src.register_func("f", std::vector{symbol_of(src, a), symbol_of(src, b)},
                                 std::vector{src.mul(a, b), src.add(a, b)});
};

TEST_F(CallImport, CalleeImportedOnceAndBelowItsCaller) {
    // c1 and c3 call with the same list (u, v) for different outputs; c2 calls output 1 on (v,
    // 1.0).
    NodeId c1 = src.call_output(f, 0, kNoBinding, src.intern_list(std::vector{u, v}));
    NodeId c2 = src.call_output(f, 1, kNoBinding, src.intern_list(std::vector{v, src.one()}));
    NodeId c3 = src.call_output(f, 1, kNoBinding, src.intern_list(std::vector{u, v}));
    FuncId h = src.register_func("h", std::vector{symbol_of(src, u), symbol_of(src, v)},
                                 std::vector{src.add(c1, c2), c3});

    Graph dst;
    Graph::ImportMemo memo;
    FuncId d = dst.import_func(src, h, memo);
    EXPECT_EQ(dst.n_funcs(), 2u);
    // The callee is imported before the caller, so f becomes FuncId 0 and h becomes FuncId 1.
    EXPECT_EQ(raw(d), 1u);
    EXPECT_EQ(memo.at(f), FuncId{0});
    NodeId d3 = output_node(dst, d, 1);
    ASSERT_EQ(dst.kind(d3), NodeKind::CallOutput);
    EXPECT_EQ(dst.call_target_pair(dst.node(d3).w1()).callee, FuncId{0});
    EXPECT_EQ(dst.hash(d3), src.hash(c3));
    // The text shows each call as its callee's name, # output index, then the arguments.
    EXPECT_EQ(expression_text(dst, output_node(dst, d, 0)), "(f#0(u, v) + f#1(v, 1.0))");
    EXPECT_EQ(dst.hash(output_node(dst, d, 0)), src.hash(src.add(c1, c2)));
    // The two calls with the list (u, v) share one destination range.
    std::vector<NodeId> roots{output_node(dst, d, 0)};
    std::uint32_t calls_on_uv = 0;
    for (NodeId n : dst.cone(roots, false)) {
        // w2 is a call's range start. In output 0's cone only c1 uses the range of c3's list (u,
        // v), so the count of 1 shows the imported c1 and c3 share a single range.
        if (dst.kind(n) == NodeKind::CallOutput && dst.node(n).w2() == dst.node(d3).w2()) ++calls_on_uv;
    }
    EXPECT_EQ(calls_on_uv, 1u);
}

TEST_F(CallImport, BoundCallKeepsItsBinding) {
    using P = std::pair<std::uint32_t, NodeId>;
    NodeId bound_value = src.unary(UnaryKind::Exp, v);
    // Fixes parameter 1 (b) of f to exp(v); the call then passes only u.
    BindingId bind = src.intern_binding(f, std::vector<P>{{1, bound_value}});
    NodeId call = src.call_output(f, 0, bind, src.intern_list(std::vector{u}));
    FuncId h = src.register_func("h", std::vector{symbol_of(src, u), symbol_of(src, v)}, std::vector{call});

    Graph dst;
    dst.sym("v");  // other symbol ids than in the source
    Graph::ImportMemo memo;
    FuncId d = dst.import_func(src, h, memo);
    NodeId dc = output_node(dst, d, 0);
    ASSERT_EQ(dst.kind(dc), NodeKind::CallOutput);
    BindingId db = dst.call_target_binding(dst.node(dc).w1());
    ASSERT_NE(db, kNoBinding);
    const Binding& dbind = dst.binding(db);
    EXPECT_EQ(dbind.positions, std::vector<std::uint32_t>{1});
    // The imported binding points at the imported callee, not at the source FuncId.
    EXPECT_EQ(dbind.callee, memo.at(f));
    ASSERT_EQ(dbind.values.len, 1u);
    EXPECT_EQ(dst.hash(dst.pool_slice(dbind.values)[0]), src.hash(bound_value));
    // w3 is the length of the call's own list: one argument, the bound value kept in the binding.
    EXPECT_EQ(dst.node(dc).w3(), 1u);  // only the unbound argument
    EXPECT_EQ(dst.hash(dc), src.hash(call));
}

TEST_F(CallImport, DerivativeOutputsAndParamKindsTravel) {
    Func& fn = src.func(f);
    // Sets the kind of parameter 1; the import must carry it over unchanged.
    fn.param_kinds[1] = ParamKind{2, 0, 0};
    fn.add_output(OutputTag::Node, raw(b), OutputKey::derivative(0, 0));
    // Two derivative outputs: one holding node b, one tagged Zero with no node.
    fn.add_output(OutputTag::Zero, 0, OutputKey::derivative(1, 1));
    Graph dst;
    Graph::ImportMemo memo;
    FuncId d = dst.import_func(src, f, memo);
    const Func& df = dst.func(d);
    ASSERT_EQ(df.n_outputs(), 4u);
    // partial looks up the output index of the derivative key added with the same pair: 2 and 3,
    // after the two original outputs.
    EXPECT_EQ(df.partial(0, 0), 2u);
    EXPECT_EQ(df.partial(1, 1), 3u);
    EXPECT_EQ(df.output(3).tag, OutputTag::Zero);
    EXPECT_EQ(df.param_kinds[1].tag, 2u);
    // Only the two outputs with OwnOutput keys count as the function's own output nodes.
    EXPECT_EQ(df.own_output_nodes().size(), 2u);
}

TEST_F(CallImport, IdenticalFunctionOfAnotherNameIsReused) {
    Graph dst;
    NodeId da = dst.sym("a"), db = dst.sym("b");
    std::vector<SymbolId> params{symbol_of(dst, da), symbol_of(dst, db)};
    dst.register_func("unrelated", params, std::vector{da});
    // Same params and outputs as f but under another name; the function before it differs in
    // outputs and is not a match.
    FuncId same = dst.register_func("other", params, std::vector{dst.mul(da, db), dst.add(da, db)});
    Graph::ImportMemo memo;
    // The import matches on content, so it returns this function, keeps its name and adds nothing.
    EXPECT_EQ(dst.import_func(src, f, memo), same);
    EXPECT_EQ(dst.n_funcs(), 2u);
    EXPECT_EQ(dst.func(same).name, "other");

    // A different parameter kind makes it another function.
    dst.func(same).param_kinds[0] = ParamKind{2, 0, 0};
    Graph::ImportMemo memo2;
    FuncId copy = dst.import_func(src, f, memo2);
    EXPECT_NE(copy, same);
    EXPECT_EQ(dst.func(copy).name, "f");
}

TEST_F(CallImport, FixedBodyIsSharedNeverReused) {
    // The body is never called here; only its identity matters.
    auto owner = std::make_shared<int>(0);
    // The aliasing constructor shares owner's ownership under its own pointer value; the checks
    // below compare only that pointer.
    std::shared_ptr<const FunctionBody> body(owner, reinterpret_cast<const FunctionBody*>(owner.get()));
    FuncId fixed = src.add_func(std::make_unique<Func>("fixed", src.func(f).params, body));
    src.func(fixed).add_output(OutputTag::FixedBody, 0, OutputKey::own());

    Graph dst;
    Graph::ImportMemo m1, m2;
    FuncId d1 = dst.import_func(src, fixed, m1);
    FuncId d2 = dst.import_func(src, fixed, m2);
    // A function with a fixed body is never matched to an existing one, so two imports with
    // separate memos give two functions.
    EXPECT_NE(d1, d2);
    EXPECT_EQ(dst.func(d1).fixed_body, body);
    // Both copies hold the same body pointer, not copies of the body.
    EXPECT_EQ(dst.func(d2).fixed_body, body);
    EXPECT_EQ(dst.func(d2).output(0).tag, OutputTag::FixedBody);
}

}  // namespace
}  // namespace kelto
