/*
 * Exercises the Graph store: interning of nodes, symbols, constants and pooled lists, the
 * structural hash, call targets and bindings, and the fatal errors raised on bad ids. Each test
 * starts from a fresh Graph, which already holds the constants 0.0 and 1.0, and builds records
 * with make_node, make_powi or the graph's builders. It then checks that equal content always
 * gives the same id, and that hashes follow per-kind rules. Expected hashes are rebuilt by hand
 * with mix64, hash_combine and fold_over, so they never come from the graph being tested. Fatal
 * errors are checked by the message panic_text returns for a lambda.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "graph/graph.h"
#include "panic_text.h"

namespace kelto {
namespace {

// Compares doubles by their bit pattern, because == on doubles treats -0.0 and 0.0 as equal and
// never matches a NaN.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }


TEST(GraphStore, NewGraphHoldsZeroAndOne) {
    // A new graph has two nodes and needs no calls to create them, so the first id handed out by
    // any builder is 2.
    Graph g;
    ASSERT_EQ(g.n_nodes(), 2u);
    EXPECT_EQ(g.zero(), NodeId{0});
    EXPECT_EQ(g.one(), NodeId{1});
    // The last field of a Const record is its index in the constant table, so the two preset nodes
    // point at table entries 0 and 1.
    EXPECT_EQ(g.node(NodeId{0}), make_node(NodeKind::Const, 0, 0));
    EXPECT_EQ(g.node(NodeId{1}), make_node(NodeKind::Const, 0, 1));
    // Bit comparison makes sure the stored zero is +0.0 and not -0.0.
    EXPECT_EQ(bits(g.constant_value(0)), bits(0.0));
    EXPECT_EQ(g.constant_value(1), 1.0);
    // constant() returns the preset nodes for these values instead of adding new ones.
    EXPECT_EQ(g.constant(0.0), g.zero());
    EXPECT_EQ(g.constant(1.0), g.one());
}

// Fixes the exact 64-bit hashes of constants, symbols and two binary nodes, so any change to the
// mixing steps or the per-kind seeds shows up here.
TEST(GraphStore, ReferenceStructuralHashes) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    struct Case {
        const char* what;
        NodeId id;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"0.0", g.zero(), 0x916e274aadc059d7ull},
        {"1.0", g.one(), 0x806244c54b90d6c6ull},
        {"x", x, 0x9db4846e5317f79dull},
        {"y", y, 0x9d5db15aac15ce36ull},
        {"x + y", g.intern(make_node(NodeKind::Add, 0, raw(x), raw(y))), 0x0ef3242af5a931deull},
        {"x * y", g.intern(make_node(NodeKind::Mul, 0, raw(x), raw(y))), 0x6d742617198e71fbull},
    };
    // The streamed description names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(g.hash(c.id), c.hash) << c.what;
}

// The hash reads content only: the same expression built in another order, in
// another graph, with other ids, hashes alike.
TEST(GraphStore, HashIgnoresIdsAndCreationOrder) {
    Graph a;
    NodeId ax = a.sym("x");
    NodeId ay = a.sym("y");
    NodeId a_add = a.intern(make_node(NodeKind::Add, 0, raw(ax), raw(ay)));
    NodeId a_sel = a.intern(make_node(NodeKind::Select, 0, raw(a_add), raw(ax), raw(ay)));

    Graph b;
    // The extra constant and the reversed symbol order give every node in b a different id than
    // its match in a.
    b.constant(7.0);
    NodeId by = b.sym("y");
    NodeId bx = b.sym("x");
    // Operands are given as (y, x) here, yet this Add must hash like a's Add of (x, y), so the Add
    // hash does not depend on operand order.
    NodeId b_add = b.intern(make_node(NodeKind::Add, 0, raw(by), raw(bx)));
    NodeId b_sel = b.intern(make_node(NodeKind::Select, 0, raw(b_add), raw(bx), raw(by)));

    EXPECT_NE(a_sel, b_sel);
    EXPECT_EQ(a.hash(a_add), b.hash(b_add));
    EXPECT_EQ(a.hash(a_sel), b.hash(b_sel));
    // Select is ordered: swapping branches changes the hash.
    EXPECT_NE(b.hash(b_sel), b.hash(b.intern(make_node(NodeKind::Select, 0, raw(b_add), raw(by), raw(bx)))));
}

// Symbol ids are handed out 0, 1, ... in order of first use, and a Sym node's w1 holds its
// SymbolId.
TEST(GraphStore, SymbolsAreOnePerName) {
    Graph g;
    NodeId x1 = g.sym("x");
    NodeId y = g.sym("y");
    NodeId x2 = g.sym("x");
    EXPECT_EQ(x1, x2);
    EXPECT_NE(x1, y);
    EXPECT_EQ(g.node(x1).w1(), 0u);
    EXPECT_EQ(g.node(y).w1(), 1u);
    EXPECT_EQ(g.symbol_name(SymbolId{1}), "y");
    EXPECT_EQ(g.n_symbols(), 2u);
    // Names are byte strings: embedded NUL and non-ASCII bytes are kept.
    std::string odd("a\0b\xff", 4);
    NodeId o = g.sym(odd);
    EXPECT_EQ(g.symbol_name(SymbolId{g.node(o).w1()}), odd);
    // "a" is only the part before the NUL, so it must become a different symbol.
    EXPECT_NE(o, g.sym("a"));
    // The empty name is a name like any other, also from a view without storage.
    NodeId empty = g.sym(std::string_view{});
    EXPECT_EQ(g.sym(""), empty);
    EXPECT_EQ(g.symbol_name(SymbolId{g.node(empty).w1()}), "");
    // Sym hash rule: the name hash plus a fixed Sym seed, passed through mix64.
    EXPECT_EQ(g.hash(empty), mix64(name_hash("") + 0xa678d9daf251c133ull));
}

TEST(GraphStore, ConstantsKeyOnExactBits) {
    Graph g;
    // constant() keys on the exact bits, so -0.0 gets its own node apart from the preset zero.
    NodeId neg_zero = g.constant(-0.0);
    EXPECT_NE(neg_zero, g.zero());
    EXPECT_EQ(g.constant(-0.0), neg_zero);
    double nan1 = std::bit_cast<double>(0x7ff8000000000000ull);
    double nan2 = std::bit_cast<double>(0x7ff8000000000001ull);
    NodeId n1 = g.constant(nan1);
    NodeId n2 = g.constant(nan2);
    // Two NaNs that differ only in payload bits are stored as two constants.
    EXPECT_NE(n1, n2);
    EXPECT_EQ(g.constant(nan1), n1);
    EXPECT_EQ(bits(g.constant_value(g.node(n2).w1())), 0x7ff8000000000001ull);
    // Five constants: the preset 0.0 and 1.0, then -0.0 and the two NaNs.
    EXPECT_EQ(g.n_constants(), 5u);
    EXPECT_EQ(g.const_value(n1).has_value(), true);
    // const_value is set only for Const nodes; a symbol gives an empty optional.
    EXPECT_FALSE(g.const_value(g.sym("x")).has_value());
}

// canonical_constant folds both zeros to +0.0 and maps every NaN shown here to one NaN pattern.
// Every other value keeps its bits unchanged, including negatives, infinities and the smallest
// subnormal.
TEST(GraphStore, CanonicalConstant) {
    struct Case {
        double in;
        std::uint64_t out;
    };
    const Case cases[] = {
        {-0.0, 0},
        {0.0, 0},
        {std::bit_cast<double>(0xfff8000000000000ull), 0x7ff8000000000000ull},
        {std::bit_cast<double>(0x7ff0000000000001ull), 0x7ff8000000000000ull},
        {-2.5, bits(-2.5)},
        {-std::numeric_limits<double>::infinity(), bits(-std::numeric_limits<double>::infinity())},
        {std::numeric_limits<double>::denorm_min(), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(bits(canonical_constant(c.in)), c.out) << c.in;
}

TEST(GraphStore, NumberCacheKeysOnRawBitsAndStoresCanonicalConstants) {
    Graph g;
    // A repeated cached_constant call for the same value gives the same node, and that node is the
    // one constant() gives.
    NodeId half = g.cached_constant(0.5);
    EXPECT_EQ(g.cached_constant(0.5), half);
    EXPECT_EQ(g.constant(0.5), half);
    // -0.0 is made canonical first, so it lands on the preset zero node rather than a separate
    // -0.0 node.
    EXPECT_EQ(g.cached_constant(-0.0), g.zero());
    // A NaN with its sign bit and payload set ends on the node for the single canonical NaN
    // pattern.
    NodeId nan = g.cached_constant(std::bit_cast<double>(0xfff8000000000123ull));
    EXPECT_EQ(nan, g.constant(std::bit_cast<double>(0x7ff8000000000000ull)));
}

TEST(GraphStore, InterningUsesOnlyTheKindsFields) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    // Payload a kind does not use is dropped by the record constructor.
    EXPECT_EQ(make_node(NodeKind::Neg, 9, raw(x), 123, 456), make_node(NodeKind::Neg, 0, raw(x)));
    EXPECT_EQ(make_node(NodeKind::Add, 3, raw(x), raw(y), 77), make_node(NodeKind::Add, 0, raw(x), raw(y)));
    NodeId n1 = g.intern(make_node(NodeKind::Neg, 9, raw(x), 123, 456));
    NodeId n2 = g.intern(make_node(NodeKind::Neg, 0, raw(x)));
    EXPECT_EQ(n1, n2);
    // Unary keeps its op; Powi keeps its whole 64-bit exponent.
    EXPECT_NE(g.intern(make_node(NodeKind::Unary, 0, raw(x))), g.intern(make_node(NodeKind::Unary, 1, raw(x))));
    NodeId p1 = g.intern(make_powi(x, -1));
    // An exponent of 2^32 does not fit in 32 bits; p1 and p2 differ and read back in full only if
    // the whole 64 bits are stored.
    NodeId p2 = g.intern(make_powi(x, std::int64_t{1} << 32));
    EXPECT_NE(p1, p2);
    EXPECT_EQ(g.node(p1).exponent(), -1);
    EXPECT_EQ(g.node(p2).exponent(), std::int64_t{1} << 32);
    EXPECT_EQ(g.intern(make_powi(x, -1)), p1);
    std::uint32_t before = g.n_nodes();
    EXPECT_EQ(g.intern(make_node(NodeKind::Add, 0, raw(x), raw(y))), g.intern(make_node(NodeKind::Add, 0, raw(x), raw(y))));
    // Interning the same Add twice adds exactly one node.
    EXPECT_EQ(g.n_nodes(), before + 1);
}

TEST(GraphStore, ListInterning) {
    Graph g;
    NodeId a = g.sym("a");
    NodeId b = g.sym("b");
    PoolRange e1 = g.intern_list({});
    PoolRange e2 = g.intern_list({});
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(e1.len, 0u);
    // An unbound list hash folds hash_combine from 0, so the empty list hashes to 0.
    EXPECT_EQ(g.call_list_hash(kNoBinding, e1), 0u);

    std::vector<NodeId> ab{a, b}, ba{b, a};
    PoolRange r_ab = g.intern_list(ab);
    PoolRange r_ba = g.intern_list(ba);
    EXPECT_NE(r_ab, r_ba);
    EXPECT_EQ(g.intern_list(ab), r_ab);
    // A PoolRange is (start, len) in the shared pool: ab takes entries 0 to 1, ba takes 2 to 3.
    EXPECT_EQ(r_ab, (PoolRange{0, 2}));
    EXPECT_EQ(r_ba, (PoolRange{2, 2}));
    // An empty list interned first keeps its range; the lists after it do not collide with it.
    EXPECT_EQ(e1, (PoolRange{0, 0}));
    EXPECT_EQ(g.intern_list({}), e1);
    // A prefix is its own list.
    std::vector<NodeId> just_a{a};
    PoolRange r_a = g.intern_list(just_a);
    // [a] is not found as the prefix of ab; it gets new entries at index 4.
    EXPECT_EQ(r_a, (PoolRange{4, 1}));

    // Worked rule for the unbound case: combine the hashes of a and then b, starting from 0.
    std::uint64_t expected = hash_combine(hash_combine(0, g.hash(a)), g.hash(b));
    EXPECT_EQ(g.call_list_hash(kNoBinding, r_ab), expected);
    // Binding 0 was never added, so no list hash is known for it and the result is empty.
    EXPECT_FALSE(g.call_list_hash(BindingId{0}, r_ab).has_value());
}

// Interning a view of the pool while the pool grows must not read freed storage.
TEST(GraphStore, ListInterningFromAPoolView) {
    Graph g;
    std::vector<NodeId> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(g.sym("v" + std::to_string(i)));
    PoolRange r = g.intern_list(ids);
    // The view points into the pool itself and covers v2 to v6; intern_list appends to that same
    // pool while it reads the view.
    std::span<const NodeId> view = g.pool_slice(r).subspan(2, 5);
    PoolRange sub = g.intern_list(view);
    EXPECT_EQ(sub.len, 5u);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(g.pool()[sub.start + i], ids[2 + i]);
}

TEST(GraphStore, ManyNodesStayUnique) {
    Graph g;
    std::vector<NodeId> ids;
    // 50000 distinct symbols make the intern tables grow many times, while earlier ids must stay
    // valid.
    for (int i = 0; i < 50000; ++i) ids.push_back(g.sym("s" + std::to_string(i)));
    NodeId acc = ids[0];
    std::vector<NodeId> sums;
    for (int i = 1; i < 50000; ++i) {
        // Each sum takes its operands in ascending raw id order, so the second pass below rebuilds
        // the very same records.
        acc = g.intern(make_node(NodeKind::Add, 0, std::min(raw(acc), raw(ids[i])), std::max(raw(acc), raw(ids[i]))));
        sums.push_back(acc);
    }
    std::uint32_t n = g.n_nodes();
    // Two preset constants, 50000 symbols and 49999 sums.
    EXPECT_EQ(n, 2u + 50000u + 49999u);
    for (int i = 0; i < 50000; ++i) EXPECT_EQ(g.sym("s" + std::to_string(i)), ids[i]);
    acc = ids[0];
    for (int i = 1; i < 50000; ++i) {
        acc = g.intern(make_node(NodeKind::Add, 0, std::min(raw(acc), raw(ids[i])), std::max(raw(acc), raw(ids[i]))));
        // ASSERT stops at the first mismatch instead of reporting tens of thousands of failures.
        ASSERT_EQ(acc, sums[i - 1]);
    }
    // Rebuilding every sum must add no node.
    EXPECT_EQ(g.n_nodes(), n);
}

// Fixture for call tests: p0 to p3 are the SymbolIds of the four parameters. The name of each
// argument symbol gives the parameter position it fills.
class GraphStoreCalls : public testing::Test {
protected:
    GraphStoreCalls() {
        for (const char* s : {"p0", "p1", "p2", "p3"}) params.push_back(SymbolId{g.node(g.sym(s)).w1()});
        a0 = g.sym("a0");
        a2 = g.sym("a2");
        b1 = g.sym("b1");
        b3 = g.sym("b3");
    }
    Graph g;
    std::vector<SymbolId> params;
    NodeId a0, a2, b1, b3;
};

TEST_F(GraphStoreCalls, UnboundCallBorrowsItsArgumentList) {
    FuncId f = g.add_func(std::make_unique<Func>("f", params));
    // call_target interns the triple (function, output index, binding): the same triple gives the
    // same target, and another output index gives another target.
    std::uint32_t t = g.call_target(f, 0, kNoBinding);
    EXPECT_EQ(g.call_target(f, 0, kNoBinding), t);
    EXPECT_NE(g.call_target(f, 1, kNoBinding), t);
    std::vector<NodeId> args{a0, b1, a2, b3};
    PoolRange r = g.intern_list(args);
    // A CallOutput record holds the target and the pool range of its arguments.
    NodeId call = g.intern(make_node(NodeKind::CallOutput, 0, t, r.start, r.len));
    Operands ops = g.operands(call);
    // An unbound call's operands are the pooled list itself; the data pointer matches the pool
    // slice, so nothing is copied.
    EXPECT_TRUE(ops.is_borrowed());
    EXPECT_EQ(ops.as_slice().data(), g.pool_slice(r).data());
    EXPECT_EQ(std::vector<NodeId>(ops.begin(), ops.end()), args);

    // Target part of the hash: the callee's name hash combined with output index 0, plus a fixed
    // seed, then mixed. The call hash combines that with the list hash of the arguments.
    std::uint64_t r0 = mix64(hash_combine(name_hash("f"), 0) + 0x11128e8ce9cf922full);
    EXPECT_EQ(g.hash(call), hash_combine(r0, g.list_hash(args)));

    // The hash names the callee by name, not id: another function named "f" hashes alike.
    FuncId f2 = g.add_func(std::make_unique<Func>("f", params));
    // A second function with the same name and params gets a new FuncId, so its target and node
    // differ from the first.
    NodeId call2 = g.intern(make_node(NodeKind::CallOutput, 0, g.call_target(f2, 0, kNoBinding), r.start, r.len));
    EXPECT_NE(call2, call);
    EXPECT_EQ(g.hash(call2), g.hash(call));
}

TEST_F(GraphStoreCalls, BoundCallListsArgumentsThenBoundValues) {
    FuncId f = g.add_func(std::make_unique<Func>("f", params));
    std::vector<NodeId> bound{b1, b3};
    Binding b;
    b.positions = {1, 3};
    // Each slot pairs one of the four parameters, in order, with an index. Entries with the high
    // bit set are 0 and 1 in the bound values; the others are 0 and 1 in the call's own arguments.
    // This matches the full list a0, b1, a2, b3.
    b.slots = {0, std::int32_t(0x80000000u | 0), 1, std::int32_t(0x80000000u | 1)};
    b.values = g.intern_list(bound);
    b.callee = f;
    // Before add_binding, lookup finds nothing; afterwards only the exact positions and values
    // find it, and a subset of the positions does not.
    EXPECT_EQ(g.find_binding(f, b.positions, b.values), kNoBinding);
    BindingId bid = g.add_binding(b);
    EXPECT_EQ(g.find_binding(f, std::vector<std::uint32_t>{1, 3}, b.values), bid);
    EXPECT_EQ(g.find_binding(f, std::vector<std::uint32_t>{1}, b.values), kNoBinding);

    std::uint32_t t = g.call_target(f, 0, bid);
    // A bound target never equals the unbound target of the same function and output.
    EXPECT_NE(t, g.call_target(f, 0, kNoBinding));
    std::vector<NodeId> own{a0, a2};
    PoolRange r = g.intern_list(own);
    Node rec = make_node(NodeKind::CallOutput, 0, t, r.start, r.len);
    // The own-argument range alone is not enough: interning a bound call looks up a list hash for
    // (binding, range), and it fails while none has been recorded.
    EXPECT_EQ(panic_text([&] { g.intern(rec); }), "no entry found for key");

    std::vector<NodeId> full{a0, b1, a2, b3};
    // Records the hash of the full argument list under this binding and own range, which interning
    // the call requires.
    g.record_call_list_hash(bid, r, g.list_hash(full));
    NodeId call = g.intern(rec);
    Operands ops = g.operands(call);
    // Bound operands are built rather than borrowed: the call's own arguments first, then the
    // bound values, not in parameter order.
    EXPECT_TRUE(ops.is_owned());
    EXPECT_EQ(std::vector<NodeId>(ops.begin(), ops.end()), (std::vector<NodeId>{a0, a2, b1, b3}));

    // A bound call hashes like the unbound call of its full argument list.
    PoolRange rf = g.intern_list(full);
    NodeId unbound = g.intern(make_node(NodeKind::CallOutput, 0, g.call_target(f, 0, kNoBinding), rf.start, rf.len));
    EXPECT_EQ(g.hash(call), g.hash(unbound));
}

TEST(GraphStore, SolveAndReduceOperandsComeFromThePool) {
    Graph g;
    std::vector<NodeId> list;
    for (int i = 0; i < 6; ++i) list.push_back(g.sym("m" + std::to_string(i)));
    PoolRange r = g.intern_list(list);
    // Solve records hold the component index and then a pool range; Dot and Reduce hold only the
    // range, and all three read their operands from it.
    NodeId s = g.intern(make_node(NodeKind::Solve, 0, 1, r.start, r.len));
    NodeId d = g.intern(make_node(NodeKind::Dot, 0, r.start, r.len));
    NodeId sum = g.intern(make_node(NodeKind::Reduce, 0, r.start, r.len));
    for (NodeId id : {s, d, sum}) {
        Operands ops = g.operands(id);
        EXPECT_EQ(std::vector<NodeId>(ops.begin(), ops.end()), list);
    }
    // A symbol has no operands.
    EXPECT_TRUE(g.operands(g.sym("m0")).empty());
    // Select's operands are its three direct fields, in order.
    NodeId sel = g.intern(make_node(NodeKind::Select, 0, raw(list[0]), raw(list[1]), raw(list[2])));
    Operands ops = g.operands(sel);
    EXPECT_EQ(std::vector<NodeId>(ops.begin(), ops.end()), (std::vector<NodeId>{list[0], list[1], list[2]}));
}

// The hashes of list nodes, written out from the per-kind rules: a fold of
// hash_combine over the list from the kind's seed.
std::uint64_t fold_over(const Graph& g, std::uint64_t h, std::span<const NodeId> ids) {
    // Walks ids in order, so the result depends on list order, matching the ordered per-kind list
    // hash.
    for (NodeId id : ids) h = hash_combine(h, g.hash(id));
    return h;
}

// An n x n system over distinct symbols m0.. and r0.., with the hash the rule
// gives each component: its index mixed with the Solve seed, then the list.
struct SymbolSystem {
    explicit SymbolSystem(std::uint32_t n) {
        // The first n*n entries are the matrix symbols, and the last n are the right-hand side.
        for (std::uint32_t i = 0; i < n * n; ++i) list.push_back(g.sym("m" + std::to_string(i)));
        for (std::uint32_t i = 0; i < n; ++i) list.push_back(g.sym("r" + std::to_string(i)));
        // solve returns one node per component, n in all.
        x = g.solve(std::vector<NodeId>(list.begin(), list.end() - n), std::vector<NodeId>(list.end() - n, list.end()));
    }
    // For example, component 2 starts from mix64(2 + Solve seed) and then combines the hash of
    // every matrix entry and every right-hand-side entry.
    std::uint64_t rule_hash(std::uint32_t k) const { return fold_over(g, mix64(k + 0x72db14d36a85161aull), list); }

    Graph g;
    std::vector<NodeId> list;  // the matrix, then the right-hand side
    std::vector<NodeId> x;
};

// The components are asked for their hashes in the order of the parameter,
// which must not change any of them.
class ListNodeHashes : public ::testing::TestWithParam<std::vector<std::uint32_t>> {};

// Hashes are asked first in the given order, then again for every component. A component asked for
// late, or not at all at first, must still come out equal.
TEST_P(ListNodeHashes, SolveComponentsHashAsTheRuleSaysInAnyOrder) {
    const std::uint32_t n = 5;
    SymbolSystem sys(n);
    for (std::uint32_t k : GetParam()) EXPECT_EQ(sys.g.hash(sys.x[k]), sys.rule_hash(k)) << k;
    for (std::uint32_t k = 0; k < n; ++k) EXPECT_EQ(sys.g.hash(sys.x[k]), sys.rule_hash(k)) << k;
}

// Orders: ascending, descending, one middle component only, and none before the full check.
INSTANTIATE_TEST_SUITE_P(AskOrders, ListNodeHashes,
                         ::testing::Values(std::vector<std::uint32_t>{0, 1, 2, 3, 4},
                                           std::vector<std::uint32_t>{4, 3, 2, 1, 0},
                                           std::vector<std::uint32_t>{2}, std::vector<std::uint32_t>{}));

// List nodes over list nodes, asked for from the top: the hashes below are
// worked out first, whatever their depth.
TEST(GraphStore, NestedListNodesHashFromTheBottomUp) {
    Graph g;
    NodeId x = g.sym("x"), y = g.sym("y");
    // The Dot hash folds over the left list and then the right list, here x, y, y, x.
    NodeId d = g.dot({x, y}, {y, x});
    // A 2 x 2 system whose matrix and right-hand side both use the Dot node, so Solve components
    // sit on top of a list node.
    std::vector<NodeId> s = g.solve({d, x, y, d}, {x, d});
    NodeId top = d;
    // 20000 levels, each a Dot whose lists hold the level below and a Solve component. Asking for
    // the hash of top first forces every level below to be worked out.
    for (int depth = 0; depth < 20000; ++depth) top = g.dot({top, s[depth % 2]}, {x, top});
    // Every level's hash, bottom-up by the rule, against what the graph gives
    // when only the top is asked for first.
    Graph h;
    NodeId hx = h.sym("x"), hy = h.sym("y");
    NodeId hd = h.dot({hx, hy}, {hy, hx});
    std::vector<NodeId> hs = h.solve({hd, hx, hy, hd}, {hx, hd});
    std::uint64_t ds = fold_over(h, 0xe2c2311ba18cfd93ull, std::vector<NodeId>{hx, hy, hy, hx});
    // The Solve list is the matrix d, x, y, d and then the right-hand side x, d.
    std::uint64_t s_list[6] = {ds, h.hash(hx), h.hash(hy), ds, h.hash(hx), ds};
    std::uint64_t sh[2];
    for (std::uint64_t k = 0; k < 2; ++k) {
        sh[k] = mix64(k + 0x72db14d36a85161aull);
        for (std::uint64_t v : s_list) sh[k] = hash_combine(sh[k], v);
    }
    std::uint64_t t = ds;
    for (int depth = 0; depth < 20000; ++depth) {
        // One level: left list (t, s[depth % 2]) and right list (x, t), folded from the Dot seed.
        std::uint64_t list[4] = {t, sh[depth % 2], h.hash(hx), t};
        t = 0xe2c2311ba18cfd93ull;
        for (std::uint64_t v : list) t = hash_combine(t, v);
    }
    EXPECT_EQ(g.hash(top), t);
    EXPECT_EQ(g.hash(s[1]), sh[1]);
    EXPECT_EQ(g.hash(d), ds);
}

// A graph shared by readers once built: threads that ask for the same waiting
// hashes at once all see the rule's values.
TEST(GraphStore, WaitingHashesSettleUnderConcurrentReaders) {
    const std::uint32_t n = 12;
    SymbolSystem sys(n);
    const Graph& shared = sys.g;
    const std::vector<NodeId>& x = sys.x;
    std::vector<std::vector<std::uint64_t>> seen(4, std::vector<std::uint64_t>(n));
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        readers.emplace_back([&, t] {
            for (std::uint32_t k = 0; k < n; ++k) seen[t][(k + 5 * t) % n] = shared.hash(x[(k + 5 * t) % n]);
        });
    }
    // Joining all threads before checking makes every row's writes visible here.
    for (std::thread& th : readers) th.join();
    for (std::uint32_t k = 0; k < n; ++k) {
        for (const auto& s : seen) EXPECT_EQ(s[k], sys.rule_hash(k)) << k;
    }
}

TEST(GraphStore, OutOfRangeIdsAreFatal) {
    Graph g;
    const std::string idx = "index out of bounds: the len is 2 but the index is 5";
    // Node ids are checked against the node count, 2 in a fresh graph.
    EXPECT_EQ(panic_text([&] { g.node(NodeId{5}); }), idx);
    // An out-of-range operand fails during interning and leaves no node behind, as the unchanged
    // count shows.
    EXPECT_EQ(panic_text([&] { g.intern(make_node(NodeKind::Neg, 0, 5)); }), idx);
    EXPECT_EQ(g.n_nodes(), 2u);
    // A Const record's index is checked against the constant table, which also has 2 entries.
    EXPECT_EQ(panic_text([&] { g.intern(make_node(NodeKind::Const, 0, 9)); }),
              "index out of bounds: the len is 2 but the index is 9");
    // A Reduce range is checked against the pool, which is still empty.
    EXPECT_EQ(panic_text([&] { g.intern(make_node(NodeKind::Reduce, 0, 0, 3)); }),
              "range end index 3 out of range for slice of length 0");
    // intern_list checks each element against the node count.
    EXPECT_EQ(panic_text([&] { g.intern_list(std::vector<NodeId>{NodeId{7}}); }),
              "index out of bounds: the len is 2 but the index is 7");
    // A fresh graph has no functions, so FuncId 0 is out of range.
    EXPECT_EQ(panic_text([&] { g.func(FuncId{0}); }), "index out of bounds: the len is 0 but the index is 0");
}

}  // namespace
}  // namespace kelto
