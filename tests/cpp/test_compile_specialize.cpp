// Select specialisation of compiled bodies: which bodies qualify, the
// condition program, the live-size estimate and the variant tapes.
//
// The values witness: a variant evaluated on any point whose pure inputs give
// its pattern computes the unspecialised body's outputs bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "compile/compile.h"
#include "compile/lift.h"
#include "compile/specialize.h"
#include "input_graph.h"
#include "panic_text.h"
#include "random_graph.h"
#include "semantics/semantics.h"
#include "tape/dump.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using testing::I;
using testing::S;
using testing::TapeBuilder;

// ---------------------------------------------------------------------------
// variants_worthwhile over hand-made tapes

struct WorthwhileCase {
    std::string name;
    Tape tape;
    std::vector<std::uint8_t> pure;
    bool expected;
};

// Builds the tape by passing each op to TapeBuilder along with its position in the list. It then
// sets the prolog and state lengths directly, so one case can mark which ops form the prolog and
// which slots count as state. The pure flags are stored beside the tape unchanged.
WorthwhileCase worthwhile_case(std::string name, std::vector<TapeOp> ops, std::uint64_t prolog_len,
                               std::uint64_t state_len, std::vector<std::uint8_t> pure, bool expected) {
    TapeBuilder b;
    for (std::uint32_t i = 0; i < ops.size(); ++i) b.op(ops[i], i);
    b.t.prolog_len = prolog_len;
    b.t.state_len = state_len;
    return {std::move(name), std::move(b.t), std::move(pure), expected};
}

class Worthwhile : public ::testing::TestWithParam<WorthwhileCase> {};

TEST_P(Worthwhile, AsTheSelectConditionsSay) {
    const WorthwhileCase& c = GetParam();
    EXPECT_EQ(variants_worthwhile(c.tape, c.pure), c.expected);
}

// Compares input 0 with input 1. In the cases below it is op 0, so with prolog_len 1 it is the
// whole prolog and its result is S(0).
const TapeOp kCmp = TapeOp::cmp(CmpKind::Gt, I(0), I(1));

// Only a select whose condition the caller can fix counts. That means a state slot below
// state_len, an input that has a pure flag set, or any select in the prolog, even with empty
// flags. I(1) is impure, I(3) lies past three flags, and S(1) lies past state_len 1, so each of
// these gives false.
INSTANTIATE_TEST_SUITE_P(
    Compile, Worthwhile,
    ::testing::Values(
        worthwhile_case("MainSelectOnStateSlot", {kCmp, TapeOp::select(S(0), I(2), I(1))}, 1, 1, {1, 1, 0}, true),
        worthwhile_case("MainSelectOnPureInput", {TapeOp::select(I(0), I(1), I(2))}, 0, 0, {1, 0, 0}, true),
        worthwhile_case("SelectInProlog", {TapeOp::select(I(2), I(0), I(1))}, 1, 1, {}, true),
        worthwhile_case("MainSelectOnImpureInput", {TapeOp::select(I(1), I(0), I(2))}, 0, 0, {1, 0, 0}, false),
        worthwhile_case("MainSelectOnInputPastTheFlags", {TapeOp::select(I(3), I(0), I(2))}, 0, 0, {1, 1, 1}, false),
        worthwhile_case("MainSelectOnSlotPastTheState",
                        {kCmp, TapeOp::neg(I(2)), TapeOp::select(S(1), I(0), S(0))}, 1, 1, {1, 1, 0}, false),
        worthwhile_case("NoSelect", {kCmp, TapeOp::neg(S(0))}, 1, 1, {1, 1}, false)),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Bodies compiled from graphs: inputs a0, a1, ... with pure flags.

struct Body {
    // The flags may be fewer than the inputs: Body(5, {1, 1, 0, 0}) leaves a4 with no flag at all.
    test::InputGraph in;
    std::vector<std::uint8_t> pure;

    Body(std::uint32_t n, std::vector<std::uint8_t> flags) : in(n), pure(std::move(flags)) {}
    Graph& g() { return in.g; }
    NodeId a(std::uint32_t i) const { return in[i]; }
    // Each call adds a fresh constant node c and compares x > c.
    NodeId gt(NodeId x, double c) { return g().cmp(CmpKind::Gt, x, g().constant(c)); }
    NodeId un(UnaryKind k, NodeId x) { return g().unary(k, x); }
    // Passes the stored flags, so every compiled body sees the same purity as
    // build_condition_program is given below.
    Tape compile(const std::vector<NodeId>& outputs) const {
        return compile_tape(in.g, outputs, in.ids, std::span<const std::uint8_t>(pure));
    }
};

// Runs the condition tape on a full input point and returns one value per condition, in the
// condition program's order.
std::vector<double> cond_values(const ConditionProgram& cp, std::vector<double> x) {
    return testing::run(*cp.condition_tape, x);
}

// Two cases have nothing to specialise. In the first, the tape has no prolog and no pure input. In
// the second, every select tests a value built from an impure input.
TEST(Specialize, NoConditionProgramWithoutPureConditions) {
    // No prolog and no pure flag.
    TapeBuilder b;
    b.op(TapeOp::select(I(0), I(1), I(2)), 0).out(S(0));
    EXPECT_FALSE(build_condition_program(b.t, {}));
    EXPECT_FALSE(build_condition_program(b.t, std::vector<std::uint8_t>{0, 0, 0}));

    // Every select tests a value that depends on an impure input.
    Body body(3, {1, 1, 0});
    // The condition here is a2 > 0, and a2 is impure, so the first select can't be resolved. The
    // next select tests a2 directly, so it can't be resolved either.
    const NodeId s = body.g().select(body.gt(body.a(2), 0.0), body.a(0), body.a(1));
    const NodeId t = body.g().select(body.a(2), body.un(UnaryKind::Exp, body.a(0)), body.a(1));
    EXPECT_FALSE(build_condition_program(body.compile({body.g().add(s, t)}), body.pure));
}

// There are five inputs and four flags. Two selects share c0 and one reads a1, which gives 3
// resolvable selects over 2 conditions. The select on a4 has no flag and the one on a3 is impure,
// so both are left out.
TEST(Specialize, TheConditionTapeComputesTheDistinctPureConditions) {
    Body body(5, {1, 1, 0, 0});
    const NodeId c0 = body.gt(body.a(0), 0.5);
    const NodeId x = body.a(2);
    // Two selects on c0, one on input a1 itself, one on a4 (past the flags), one on impure a3.
    const NodeId s0 = body.g().select(c0, body.un(UnaryKind::Sin, x), body.un(UnaryKind::Cos, x));
    const NodeId s1 = body.g().select(c0, x, body.un(UnaryKind::Exp, x));
    const NodeId s2 = body.g().select(body.a(1), body.un(UnaryKind::Tanh, x), x);
    const NodeId s3 = body.g().select(body.a(4), x, body.un(UnaryKind::Atan, x));
    const NodeId s4 = body.g().select(body.a(3), x, body.un(UnaryKind::Abs, x));
    const Tape t = body.compile({s0, s1, s2, s3, s4});
    const std::optional<ConditionProgram> cp = build_condition_program(t, body.pure);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->n_conditions(), 2u);
    EXPECT_EQ(cp->condition_tape->n_inputs, t.n_inputs);
    EXPECT_EQ(cp->condition_tape->prolog_len, 0u);
    ASSERT_EQ(cp->selects.size(), 3u);
    const IrProgram p = lift_tape(t);
    // After sorting, the counts of selects per condition must be {1, 2}: one select for a1 and two
    // for c0.
    std::vector<std::uint32_t> by_condition(2, 0);
    for (std::size_t k = 0; k < cp->selects.size(); ++k) {
        EXPECT_EQ(p.nodes.at(cp->selects[k].node).kind, OpKind::Select);
        if (k > 0) {
            EXPECT_LT(cp->selects[k - 1].node, cp->selects[k].node);
        }
        ++by_condition.at(cp->selects[k].condition);
    }
    std::sort(by_condition.begin(), by_condition.end());
    EXPECT_EQ(by_condition, (std::vector<std::uint32_t>{1, 2}));

    // The outputs are a0 > 0.5 and a1, in order of first use; only pure inputs matter.
    std::uint32_t a1_at = 2;
    for (const ConditionProgram::ResolvableSelect& sel : cp->selects) {
        if (p.operands_of(sel.node)[0] == IrOperand::input(1)) a1_at = sel.condition;
    }
    ASSERT_LT(a1_at, 2u);
    // The impure inputs are fed NaN to show that the condition values don't depend on them. With
    // a0 = NaN, a0 > 0.5 is false, so condition 0 must be 0. The a1 condition must pass a1 through
    // exactly, including -0.0 and NaN.
    const double nan = std::nan("");
    for (double a0 : {-1.0, 0.5, 0.75, nan}) {
        for (double a1 : {0.0, -0.0, 3.0, nan}) {
            const std::vector<double> got = cond_values(*cp, {a0, a1, nan, nan, nan});
            EXPECT_SAME_DOUBLE(got.at(1 - a1_at), a0 > 0.5 ? 1.0 : 0.0);
            EXPECT_SAME_DOUBLE(got.at(a1_at), a1);
        }
    }
}

// The only condition is a0 > 0. Pattern {1} keeps the sin * a1 branch and {0} keeps cos. Each
// variant drops the other branch, so it has fewer ops than the body.
TEST(Specialize, AVariantKeepsTheBranchItsPatternPicks) {
    Body body(3, {1, 0, 0});
    const NodeId x = body.a(2);
    const NodeId f = body.g().select(body.gt(body.a(0), 0.0), body.g().mul(body.un(UnaryKind::Sin, x), body.a(1)),
                                     body.un(UnaryKind::Cos, x));
    const Tape t = body.compile({f});
    const std::optional<ConditionProgram> cp = build_condition_program(t, body.pure);
    ASSERT_TRUE(cp);
    const Tape then = specialize_tape(t, *cp, SelectPattern{1});
    const Tape other = specialize_tape(t, *cp, SelectPattern{0});
    EXPECT_LT(then.ops.size(), t.ops.size());
    EXPECT_LT(other.ops.size(), t.ops.size());
    EXPECT_EQ(then.n_inputs, t.n_inputs);
    // Whatever a0 says, each variant computes its own branch.
    for (double a0 : {-2.0, 2.0}) {
        const double a1 = 1.5, a2 = 0.25;
        EXPECT_SAME_DOUBLE(testing::run(then, {a0, a1, a2})[0], unary_eval(UnaryKind::Sin, a2) * a1);
        EXPECT_SAME_DOUBLE(testing::run(other, {a0, a1, a2})[0], unary_eval(UnaryKind::Cos, a2));
    }
    // The pattern must hold exactly one entry per condition. An empty pattern against one
    // condition panics with 0 vs 1.
    EXPECT_EQ(panic_text([&] { (void)specialize_tape(t, *cp, SelectPattern{}); }),
              "assertion `left == right` failed: pattern length mismatch\n  left: 0\n right: 1");
}

// With pattern {1}, the pure reader exp reads a0 directly. The main-body reader s * a1 must keep
// reading the select node, and the main inputs must not change. At a0 = 3 the pattern holds, and s
// * a1 = 3 * 0.5 = 1.5.
TEST(Specialize, AMainReaderKeepsReadingAPrologSelectThatForwardsToAPureInput) {
    Body body(2, {1, 0});
    // s = a0 > 1 ? a0 : 2, in the prolog; exp(s) is pure too, s * a1 is not.
    const NodeId s = body.g().select(body.gt(body.a(0), 1.0), body.a(0), body.g().constant(2.0));
    const NodeId e = body.un(UnaryKind::Exp, s);
    const NodeId m = body.g().mul(s, body.a(1));
    const Tape t = body.compile({e, m});
    ASSERT_GT(t.prolog_len, 0u);
    const std::optional<ConditionProgram> cp = build_condition_program(t, body.pure);
    ASSERT_TRUE(cp);
    const Tape v = specialize_tape(t, *cp, SelectPattern{1});
    EXPECT_EQ(v.main_inputs(), t.main_inputs());
    const IrProgram p = lift_tape(v);
    bool exp_reads_input = false, mul_reads_select = false;
    for (std::uint32_t i = 0; i < p.nodes.size(); ++i) {
        const IrNode& node = p.nodes[i];
        std::span<const IrOperand> ops = p.operands_of(i);
        if (node.kind == OpKind::Unary) exp_reads_input = ops[0] == IrOperand::input(0);
        if (node.kind == OpKind::Mul) {
            for (const IrOperand& o : ops) mul_reads_select |= o.is_node() && p.nodes[o.index].kind == OpKind::Select;
        }
    }
    EXPECT_TRUE(exp_reads_input) << dump_tape(v);
    EXPECT_TRUE(mul_reads_select) << dump_tape(v);
    EXPECT_SAME_DOUBLE(testing::run(v, {3.0, 0.5})[1], 1.5);
}

// Pattern {1, 1} sends the outer select to inner and inner to a2. Both selects and the comparisons
// are removed, so no ops remain and the only output is input 2 itself.
TEST(Specialize, AChainOfResolvedSelectsEndsAtTheFinalBranch) {
    Body body(4, {1, 1, 0, 0});
    const NodeId inner = body.g().select(body.gt(body.a(0), 0.0), body.a(2), body.un(UnaryKind::Sin, body.a(3)));
    const NodeId outer = body.g().select(body.gt(body.a(1), 0.0), inner, body.un(UnaryKind::Cos, body.a(3)));
    const Tape t = body.compile({outer});
    const std::optional<ConditionProgram> cp = build_condition_program(t, body.pure);
    ASSERT_TRUE(cp);
    ASSERT_EQ(cp->n_conditions(), 2u);
    const Tape v = specialize_tape(t, *cp, SelectPattern{1, 1});
    EXPECT_TRUE(v.ops.empty()) << dump_tape(v);
    EXPECT_EQ(v.outputs, std::vector<ValueRef>{I(2)});
}

// The base counts the 5 live nodes. The then-pattern keeps only sin (1 node), and the else-pattern
// keeps exp and cos (2 nodes). The better pattern removes 4 of 5, which is 80 percent.
TEST(Specialize, TheEstimateCountsWhatEachPatternKeepsAlive) {
    Body body(3, {1, 1, 0});
    const NodeId x = body.a(2);
    const NodeId heavy = body.un(UnaryKind::Exp, x);
    const NodeId f = body.g().select(body.g().cmp(CmpKind::Lt, body.a(0), body.a(1)), body.un(UnaryKind::Sin, x),
                                     body.un(UnaryKind::Cos, heavy));
    Tape t = body.compile({f});
    std::optional<ConditionProgram> cp = build_condition_program(t, body.pure);
    ASSERT_TRUE(cp);
    // cmp, sin, exp, cos, select; then keeps sin, else keeps exp and cos.
    const SelectPattern patterns[] = {{1}, {0}};
    VariantSizeEstimate est = estimate_specialized_sizes(t, *cp, patterns);
    EXPECT_EQ(est.base, 5u) << dump_tape(t);
    EXPECT_EQ(est.counts, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(estimated_gain_percent(est), 80u);

    // A second output that reads exp keeps it alive under either pattern.
    t = body.compile({f, body.g().add(heavy, x)});
    cp = build_condition_program(t, body.pure);
    ASSERT_TRUE(cp);
    est = estimate_specialized_sizes(t, *cp, patterns);
    EXPECT_EQ(est.base, 6u) << dump_tape(t);
    EXPECT_EQ(est.counts, (std::vector<std::uint64_t>{3, 3}));
}

// base is the live-node count of the unspecialised body, counts holds one live count per pattern,
// and gain is the expected percentage.
struct GainCase {
    std::uint64_t base;
    std::vector<std::uint64_t> counts;
    std::uint64_t gain;
};

class Gain : public ::testing::TestWithParam<GainCase> {};

TEST_P(Gain, IsTheShareOfLiveNodesTheBetterPatternRemoves) {
    const GainCase& c = GetParam();
    EXPECT_EQ(estimated_gain_percent(VariantSizeEstimate{c.base, c.counts}), c.gain);
}

// The best count is taken. 30 to 27 gives 3/30 = 10. 31 to 28 gives 3/31, about 9.7, which comes
// out as 9. A zero base or no patterns gives 0. 10 to 4 gives 60. When every count is above the
// base, the result is 0. A count of 0 gives 100.
INSTANTIATE_TEST_SUITE_P(Compile, Gain,
                         ::testing::Values(GainCase{30, {27, 29}, 10}, GainCase{31, {30, 28}, 9}, GainCase{0, {0, 0}, 0},
                                           GainCase{0, {}, 0}, GainCase{10, {12, 4}, 60}, GainCase{10, {12, 11}, 0},
                                           GainCase{7, {0, 7}, 100}));

// Random bodies with random pure inputs: every variant whose pattern a point
// gives computes what the body computes there.
TEST(Specialize, VariantsAgreeWithTheBodyOnTheirOwnPoints) {
    // A fixed seed makes every round and its failure trace reproducible.
    std::mt19937 rng(4411);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    int specialised = 0, smaller = 0;
    for (int round = 0; round < 400; ++round) {
        test::RandomGraph r = test::make_random_graph(rng);
        std::vector<std::uint8_t> pure(r.inputs.size());
        // Each input is pure with probability two in three.
        for (auto& p : pure) p = rng() % 3 != 0;
        const Tape t = compile_tape(r.g, r.outputs, r.inputs, std::span<const std::uint8_t>(pure));
        const std::optional<ConditionProgram> cp = build_condition_program(t, pure);
        // A condition program, when there is one, never comes with an empty select list.
        EXPECT_EQ(cp.has_value() && !cp->selects.empty(), cp.has_value());
        if (!cp) continue;
        // Whenever a condition program is built, variants_worthwhile must also say yes for the
        // same tape and flags.
        EXPECT_TRUE(variants_worthwhile(t, pure));
        for (int point = 0; point < 4; ++point) {
            std::vector<double> x(r.inputs.size());
            for (double& v : x) v = val(rng);
            SelectPattern pattern;
            // Any nonzero condition value picks branch 1. This matches how a real caller would
            // derive the pattern from the point it is about to evaluate.
            for (double c : cond_values(*cp, x)) pattern.push_back(c != 0.0 ? 1 : 0);
            const Tape v = specialize_tape(t, *cp, pattern);
            ++specialised;
            smaller += v.ops.size() < t.ops.size() ? 1 : 0;
            const std::vector<double> want = testing::run(t, x), got = testing::run(v, x);
            SCOPED_TRACE(::testing::Message() << "round " << round << "\n" << dump_tape(t) << "\n" << dump_tape(v));
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t o = 0; o < want.size(); ++o) EXPECT_SAME_DOUBLE(got[o], want[o]);
        }
    }
    // These lower bounds keep the test from passing vacuously if most random bodies produce no
    // conditions or no smaller variant.
    EXPECT_GT(specialised, 100);
    EXPECT_GT(smaller, 50);
}

}  // namespace
}  // namespace kelto
