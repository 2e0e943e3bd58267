// Dot rows in the compiled tape: rows that share a column vector become one
// matrix-vector product, row sets shared by several columns one matrix
// product, and single Add, Sub and Neg readers of product values fold into
// the products' epilogue words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile/phases.h"
#include "compile_ir_builder.h"
#include "graph/graph.h"
#include "input_graph.h"
#include "tape/dump.h"
#include "tape/eval.h"

namespace kelto {
namespace {

using test::in;
using test::InputGraph;
using test::IrBuilder;
using test::nd;

TEST(CompileProducts, RowsSharingAColumnBecomeOneGemv) {
    InputGraph in(12);
    std::vector<NodeId> x = in.take(9, 3);
    NodeId d0 = in.g.dot(in.take(0, 3), x), d1 = in.g.dot(in.take(3, 3), x), d2 = in.g.dot(in.take(6, 3), x);
    EXPECT_EQ(in.dump({d2, d0, d1}),
              "    0: s0 <- Gemv(3x3 i0..i9, i9..i12) -> 3\n"
              "    1: s3 <- Const(NaN)\n"
              "outputs [s2, s0, s1]\n");
}

// A row whose column no other row shares stays a scalar Dot; one whose column
// is shared only by a row at another level too.
TEST(CompileProducts, LoneAndDependentRowsStayDots) {
    InputGraph in(8);
    std::vector<NodeId> x = in.take(6, 2);
    NodeId lone = in.g.dot(in.take(0, 2), in.take(2, 2));
    NodeId d0 = in.g.dot(in.take(4, 2), x);
    NodeId d1 = in.g.dot({d0, in[5]}, x);
    EXPECT_EQ(in.dump({lone, d1}),
              "    0: s0 <- Dot([i4, i5], [i6, i7])\n"
              "    1: s0 <- Dot([s0, i5], [i6, i7])\n"
              "    2: s1 <- Dot([i0, i1], [i2, i3])\n"
              "outputs [s1, s0]\n");
}

TEST(CompileProducts, EpiloguesFoldSumsDifferencesAndNegations) {
    InputGraph in(14);
    std::vector<NodeId> x = in.take(9, 3);
    NodeId d0 = in.g.dot(in.take(0, 3), x), d1 = in.g.dot(in.take(3, 3), x), d2 = in.g.dot(in.take(6, 3), x);
    NodeId plus = in.g.add(d0, in[12]);
    NodeId minus = in.g.add(in[13], in.g.neg(d1));
    NodeId negated = in.g.neg(d2);
    Tape t = compile_tape(in.g, std::vector<NodeId>{plus, minus, negated}, in.ids);
    EXPECT_EQ(dump_tape(t),
              "    0: s0 <- Const(NaN)\n"
              "    1: s1 <- Gemv(3x3 i0..i9, i9..i12) acc pool0[3] [+,-,neg] -> 3\n"
              "outputs [s1, s2, s3]\n");
    // The addends: b, c, and the placeholder where the word reads none.
    std::vector<std::uint32_t> addends(t.pool.begin(), t.pool.begin() + 3);
    EXPECT_EQ(addends, (std::vector<std::uint32_t>{ValueRef::input(12).raw, ValueRef::input(13).raw, 0}));
}

TEST(CompileProducts, RowSetsAgainstSeveralColumnsBecomeOneGemm) {
    InputGraph in(10);
    std::vector<NodeId> r0 = in.take(0, 2), r1 = in.take(2, 2), r2 = in.take(4, 2);
    std::vector<NodeId> x = in.take(6, 2), y = in.take(8, 2);
    // The rows against y are listed in another order: the row sets still match.
    std::vector<NodeId> outs{in.g.dot(r0, x), in.g.dot(r1, x), in.g.dot(r2, x),
                             in.g.dot(r2, y), in.g.dot(r0, y), in.g.dot(r1, y)};
    EXPECT_EQ(in.dump(outs),
              "    0: s0 <- Gemm(3x2 i0..i6, 2x2 i6..i10) -> 6\n"
              "    1: s6 <- Const(NaN)\n"
              "outputs [s0, s2, s4, s5, s1, s3]\n");
}

// One row more against one column: the row sets differ and both stay Gemv.
TEST(CompileProducts, DifferentRowSetsStayApart) {
    InputGraph in(10);
    std::vector<NodeId> x = in.take(6, 2), y = in.take(8, 2);
    std::vector<NodeId> outs{in.g.dot(in.take(0, 2), x), in.g.dot(in.take(2, 2), x), in.g.dot(in.take(4, 2), x),
                             in.g.dot(in.take(0, 2), y), in.g.dot(in.take(2, 2), y)};
    std::string text = in.dump(outs);
    EXPECT_NE(text.find("Gemv(3x2"), std::string::npos) << text;
    EXPECT_NE(text.find("Gemv(2x2"), std::string::npos) << text;
    EXPECT_EQ(text.find("Gemm"), std::string::npos) << text;
}

// Pure and impure rows never share a product: each stays a scalar Dot.
TEST(CompileProducts, PurityKeepsRowsApart) {
    InputGraph in(6);
    std::vector<NodeId> x = in.take(4, 2);
    std::vector<NodeId> outs{in.g.dot(in.take(0, 2), x), in.g.dot(in.take(2, 2), x)};
    std::vector<std::uint8_t> pure{1, 1, 0, 1, 1, 1};
    Tape t = compile_tape(in.g, outs, in.ids, std::span<const std::uint8_t>(pure));
    EXPECT_EQ(dump_tape(t),
              "    0: s0 <- Dot([i0, i1], [i4, i5])\n"
              "---- main ----\n"
              "    1: s1 <- Dot([i2, i3], [i4, i5])\n"
              "outputs [s0, s1]\n");
}

// After a merge the other constituents stay in the list, empty and unnamed.
TEST(CompileProducts, MergedGroupsKeepTheirPlaces) {
    InputGraph in(8);
    std::vector<NodeId> r0 = in.take(0, 2), r1 = in.take(2, 2), x = in.take(4, 2), y = in.take(6, 2);
    std::vector<NodeId> outs{in.g.dot(r0, x), in.g.dot(r1, x), in.g.dot(r1, y), in.g.dot(r0, y)};
    CompileAnalysis a = analyze_graph(in.g, outs, in.ids, std::nullopt);
    std::vector<std::uint8_t> splice(in.g.n_funcs(), 0);
    Grouping grouping = collect_groups(a, in.g, {}, splice);
    ASSERT_EQ(grouping.groups.size(), 2u);
    const GroupKey& key = grouping.groups[0].key;
    EXPECT_EQ(key.kind, GroupKind::Gemm);
    EXPECT_EQ(key.rows, (std::vector<std::vector<NodeId>>{r0, r1}));
    EXPECT_EQ(key.columns, (std::vector<std::vector<NodeId>>{x, y}));
    EXPECT_EQ(grouping.groups[0].members.size(), 4u);
    // Row i against column j is output i * 2 + j, members group after group.
    EXPECT_EQ(grouping.groups[0].member_outputs, (std::vector<std::uint32_t>{0, 2, 3, 1}));
    EXPECT_EQ(grouping.groups[1].key.kind, GroupKind::Gemv);
    EXPECT_TRUE(grouping.groups[1].members.empty());
    for (NodeId o : outs) EXPECT_EQ(grouping.membership[a.position(o)], 0u);
    EXPECT_EQ(grouping.membership[a.position(in[0])], kNoGroup);
}

// y = (A x)_0 + sin((A x)_1): the addend reads the product, so folding it
// would make a cycle. An addend that only comes later in node order folds.
TEST(CompileProducts, FoldThatWouldCloseACycleIsRefused) {
    InputGraph in(6);
    std::vector<NodeId> x = in.take(4, 2);
    NodeId d0 = in.g.dot(in.take(0, 2), x), d1 = in.g.dot(in.take(2, 2), x);
    NodeId y = in.g.add(d0, in.g.unary(UnaryKind::Sin, d1));
    EXPECT_EQ(in.dump({y}),
              "    0: s0 <- Gemv(2x2 i0..i4, i4..i6) -> 2\n"
              "    1: s2 <- Unary(Sin, s1)\n"
              "    2: s2 <- Add(s0, s2)\n"
              "    3: s1 <- Const(NaN)\n"
              "outputs [s2]\n");
}

TEST(CompileProducts, LaterIndependentAddendFolds) {
    InputGraph in(7);
    // Built first, so the lowering walk reaches it after the product.
    NodeId c = in.g.unary(UnaryKind::Sin, in[6]);
    std::vector<NodeId> x = in.take(4, 2);
    NodeId d0 = in.g.dot(in.take(0, 2), x), d1 = in.g.dot(in.take(2, 2), x);
    EXPECT_EQ(in.dump({in.g.add(d0, c), d1}),
              "    0: s0 <- Unary(Sin, i6)\n"
              "    1: s1 <- Const(NaN)\n"
              "    2: s2 <- Gemv(2x2 i0..i4, i4..i6) acc s0..s2 [+,=] -> 2\n"
              "outputs [s2, s3]\n");
}

// Pure flags shorter than the inputs: the input past them is not pure, so a
// product of pure inputs, which runs in the prolog, must not take it as an
// addend. The main part then sees that input's new value.
TEST(CompileProducts, InputPastThePureFlagsStaysOutOfThePrologProduct) {
    InputGraph in(7);
    std::vector<NodeId> x = in.take(4, 2);
    NodeId d0 = in.g.dot(in.take(0, 2), x), d1 = in.g.dot(in.take(2, 2), x);
    std::vector<std::uint8_t> pure(6, 1);
    Tape t = compile_tape(in.g, std::vector<NodeId>{in.g.add(d0, in[6]), d1}, in.ids,
                          std::span<const std::uint8_t>(pure));
    EXPECT_EQ(dump_tape(t),
              "    0: s0 <- Gemv(2x2 i0..i4, i4..i6) -> 2\n"
              "---- main ----\n"
              "    1: s2 <- Add(i6, s0)\n"
              "    2: s3 <- Const(NaN)\n"
              "outputs [s2, s1]\n");

    std::vector<double> prolog_in{1, 2, 3, 4, 5, 6, 100}, main_in{1, 2, 3, 4, 5, 6, 7};
    std::vector<double> work(t.work_len()), out(2);
    t.interpret(prolog_in, work, 0, t.prolog_len);
    eval_main(t, main_in, work, out);
    EXPECT_EQ(out, (std::vector<double>{1 * 5 + 2 * 6 + 7, 3 * 5 + 4 * 6}));
}

// ---------------------------------------------------------------------------
// The fuse phase on hand-made programs.

// Fuses, schedules and emits `b`'s program; the dump shows the words.
std::string fused(IrBuilder& b, std::optional<std::span<const std::uint8_t>> pure = std::nullopt) {
    fuse_epilogues(b.p, pure);
    std::vector<std::uint32_t> order = schedule_order(b.p);
    return dump_tape(emit_tape(b.p, order, false));
}

std::uint32_t gemv2(IrBuilder& b, bool pure = false) {
    return b.add(IrNode::gemv(2, 2), {in(0), in(1), in(2), in(3), in(4), in(5)}, pure);
}

TEST(CompileFuse, OutputsOfOneProductNameEachOther) {
    IrBuilder b;
    std::uint32_t z = gemv2(b);
    b.p.outputs = {nd(b.op(OpKind::Add, {nd(z, 0), nd(z, 1)}))};
    EXPECT_EQ(fused(b), "    0: s0 <- Const(NaN)\n    1: s1 <- Gemv(2x2 i0..i4, i4..i6) acc - [+#1,=] -> 2\n"
                        "outputs [s1]\n");

    // (A x)_1 - (A x)_0: the word goes to output 0, naming output 1.
    IrBuilder c;
    z = gemv2(c);
    c.p.outputs = {nd(c.op(OpKind::Sub, {nd(z, 1), nd(z, 0)}))};
    EXPECT_EQ(fused(c), "    0: s0 <- Const(NaN)\n    1: s1 <- Gemv(2x2 i0..i4, i4..i6) acc - [-#1,=] -> 2\n"
                        "outputs [s1]\n");
}

// (A x)_0 - b has the product first: no fold. A value read twice, or that is
// an output, or read by another kind, does not fold either.
TEST(CompileFuse, OnlySoleAddSubNegReadersFold) {
    IrBuilder b;
    std::uint32_t z = gemv2(b);
    std::uint32_t sub = b.op(OpKind::Sub, {nd(z, 0), in(6)});
    std::uint32_t twice = b.op(OpKind::Add, {nd(z, 1), nd(z, 1)});
    b.p.outputs = {nd(sub), nd(twice)};
    std::string plain = fused(b);
    EXPECT_NE(plain.find("Gemv(2x2 i0..i4, i4..i6) -> 2"), std::string::npos) << plain;

    IrBuilder c;
    z = gemv2(c);
    std::uint32_t neg = c.op(OpKind::Neg, {nd(z, 0)});
    std::uint32_t sin = c.add(IrNode::scalar(OpKind::Unary, static_cast<std::uint8_t>(UnaryKind::Sin)), {nd(z, 1)});
    c.p.outputs = {nd(neg), nd(z, 0), nd(sin)};
    std::string kept = fused(c);
    EXPECT_NE(kept.find("Gemv(2x2 i0..i4, i4..i6) -> 2"), std::string::npos) << kept;
}

// The sum folded into the first product becomes, through its output, the
// addend of the second.
TEST(CompileFuse, FoldedConsumerAsAddendReadsItsProduct) {
    IrBuilder b;
    std::uint32_t z0 = gemv2(b);
    std::uint32_t s = b.op(OpKind::Add, {nd(z0, 0), in(6)});
    std::uint32_t z1 = gemv2(b);
    std::uint32_t t = b.op(OpKind::Add, {nd(s), nd(z1, 1)});
    b.p.outputs = {nd(t), nd(z0, 1), nd(z1, 0)};
    EXPECT_EQ(fused(b),
              "    0: s0 <- Const(NaN)\n"
              "    1: s1 <- Gemv(2x2 i0..i4, i4..i6) acc pool0[2] [+,=] -> 2\n"
              "    2: s3 <- Gemv(2x2 i0..i4, i4..i6) acc s0..s2 [=,+] -> 2\n"
              "outputs [s4, s2, s3]\n");
}

// A pure product takes an input addend only when that input is flagged pure;
// an input past the end of the flags is not. Without flags nothing folds in.
TEST(CompileFuse, PureProductsTakePureAddendsOnly) {
    struct Case {
        std::optional<std::vector<std::uint8_t>> flags;
        bool folds;
    };
    const Case cases[] = {
        {std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1}, true},
        {std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 0}, false},
        {std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1}, false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        IrBuilder b;
        std::uint32_t z = gemv2(b, true);
        b.p.outputs = {nd(b.op(OpKind::Add, {in(6), nd(z, 0)})), nd(z, 1)};
        std::optional<std::span<const std::uint8_t>> flags;
        if (c.flags) flags = std::span<const std::uint8_t>(*c.flags);
        std::string text = fused(b, flags);
        EXPECT_EQ(text.find("[+,=]") != std::string::npos, c.folds) << text;
    }

    // A pure product does not take an impure addend node either.
    IrBuilder b;
    std::uint32_t impure = b.op(OpKind::Neg, {in(6)});
    std::uint32_t z = gemv2(b, true);
    b.p.outputs = {nd(b.op(OpKind::Add, {nd(impure), nd(z, 0)})), nd(z, 1)};
    std::vector<std::uint8_t> all(7, 1);
    std::string text = fused(b, std::span<const std::uint8_t>(all));
    EXPECT_NE(text.find("Gemv(2x2 i0..i4, i4..i6) -> 2"), std::string::npos) << text;
}

// No foldable reader: the placeholder is still appended, the words stay absent.
TEST(CompileFuse, PlaceholderWithoutFolds) {
    IrBuilder b;
    std::uint32_t z = gemv2(b);
    b.p.outputs = {nd(z, 0), nd(z, 1)};
    fuse_epilogues(b.p, std::nullopt);
    ASSERT_EQ(b.p.nodes.size(), 2u);
    EXPECT_EQ(b.p.nan_node, std::optional<std::uint32_t>(1));
    EXPECT_EQ(b.p.nodes[0].list, kNone);

    IrBuilder plain;
    plain.op(OpKind::Neg, {in(0)});
    fuse_epilogues(plain.p, std::nullopt);
    EXPECT_EQ(plain.p.nodes.size(), 1u);
    EXPECT_FALSE(plain.p.nan_node.has_value());
}

}  // namespace
}  // namespace kelto
