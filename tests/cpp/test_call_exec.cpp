// Call execution and the function-body interface: compiled bodies, batch
// layouts, call bundles, footprints and the body cache, on hand-built tapes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "graph/graph.h"
#include "panic_text.h"
#include "tape/call.h"
#include "tape/compiled_body.h"
#include "tape/dump.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using testing::I;
using testing::S;
using testing::TapeBuilder;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// out = (a0 + a1, a0 * a2): three arguments, two outputs, no prolog.
std::shared_ptr<const Tape> sum_product_tape() {
    // Slot 0 receives a0 + a1 and slot 1 receives a0 · a2. Both slots are listed as outputs.
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), 0);
    b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(2)), 1);
    b.out(S(0)).out(S(1));
    b.t.n_inputs = 3;
    return std::make_shared<const Tape>(std::move(b.t));
}

// Prolog: s0 = a0 * a0 (a0 pure); main: out = s0 + a1.
std::shared_ptr<const Tape> prolog_tape() { return std::make_shared<const Tape>(testing::square_prolog_tape()); }

// Records which operation the call machinery used, and evaluates as the
// compiled body it wraps.
class SpyBody final : public FunctionBody {
public:
    // Forwards every call to the wrapped body and records which entry point the call machinery
    // chose.
    explicit SpyBody(std::shared_ptr<const FunctionBody> inner) : inner_(std::move(inner)) {}
    // Mutable because the overrides that append to it are const.
    mutable std::vector<std::string> calls;
    // The row count n of each eval_batch call.
    mutable std::vector<std::uint64_t> rows;

    std::uint64_t n_outputs() const override { return inner_->n_outputs(); }
    std::uint64_t work_len() const override { return inner_->work_len(); }
    void eval_with_work(std::span<const double> a, std::span<double> w, std::span<double> o) const override {
        calls.push_back("eval_with_work");
        inner_->eval_with_work(a, w, o);
    }
    std::uint64_t state_len() const override { return inner_->state_len(); }
    std::span<const std::uint8_t> pure_flags() const override { return inner_->pure_flags(); }
    void prolog(std::span<const double> a, std::span<double> w, std::span<double> s) const override {
        calls.push_back("prolog");
        inner_->prolog(a, w, s);
    }
    void main(std::span<const double> a, std::span<const double> s, std::span<double> w,
              std::span<double> o) const override {
        calls.push_back("main");
        inner_->main(a, s, w, o);
    }
    void eval_batch(std::span<const double> a, std::uint64_t n, std::uint64_t stride,
                    std::span<double> o) const override {
        calls.push_back("eval_batch");
        rows.push_back(n);
        inner_->eval_batch(a, n, stride, o);
    }
    std::optional<std::vector<std::uint32_t>> main_inputs() const override { return inner_->main_inputs(); }
    // A null inner body gives a body with no tape. The cost test relies on this.
    std::shared_ptr<const Tape> tape() const override { return inner_ ? inner_->tape() : nullptr; }
    ExternCache* extern_cache() const override { return nullptr; }

private:
    std::shared_ptr<const FunctionBody> inner_;
};

std::shared_ptr<const CompiledBody> sum_product_body() {
    // No pure flags, two outputs.
    return std::make_shared<const CompiledBody>(sum_product_tape(), std::vector<std::uint8_t>{}, 2);
}

TEST(CompiledBody, WorkLengthCoversTapeOutputsAndPureArguments) {
    auto plain = sum_product_body();
    // Work length is the tape's work plus the output count plus the number of pure flags. Here: 2
    // outputs + 0 flags = +2.
    EXPECT_EQ(plain->work_len(), plain->tape()->work_len() + 2);
    CompiledBody with_flags(prolog_tape(), {1, 0}, 1);
    // Flags {1, 0} and one output give +1 output +2 flag entries.
    EXPECT_EQ(with_flags.work_len(), prolog_tape()->work_len() + 1 + 2);
    EXPECT_EQ(with_flags.state_len(), 1u);
    // Only argument 1 is not flagged pure, so main reads only that one.
    EXPECT_EQ(with_flags.main_inputs(), (std::vector<std::uint32_t>{1}));
}

TEST(CompiledBody, EvalWithWorkAndItsOutputLength) {
    auto body = sum_product_body();
    std::vector<double> work(body->work_len()), out(2);
    // 2 + 3 = 5 and 2 · 4 = 8.
    body->eval_with_work(std::vector<double>{2, 3, 4}, work, out);
    EXPECT_EQ(out, (std::vector<double>{5, 8}));
    std::vector<double> longer(3);
    // Three output places against two outputs stops with the lengths in the text.
    EXPECT_NE(panic_text([&] { body->eval_with_work(std::vector<double>{2, 3, 4}, work, longer); }).find("left: 3"),
              std::string::npos);
    std::vector<double> short_work(body->tape()->work_len());
    // Work sized only to the tape leaves no room for the output area, so splitting the work fails.
    EXPECT_EQ(panic_text([&] { body->eval_with_work(std::vector<double>{2, 3, 4}, short_work, out); }), "mid > len");
}

TEST(CompiledBody, PrologThenMainEqualsWholeEvaluation) {
    CompiledBody body(prolog_tape(), {1, 0}, 1);
    std::vector<double> work(body.work_len()), state{-1.0, 99.0}, out(1);
    // The prolog computes s0 = 3 · 3 = 9 from the pure argument and writes only the first
    // state_len values.
    body.prolog(std::vector<double>{3.0, 7.0}, work, state);  // the extra pure value is ignored
    EXPECT_EQ(state, (std::vector<double>{9.0, 99.0}));       // values past state_len stay
    // main adds the stored state to the non-pure argument: 9 + 0.5 = 9.5.
    body.main(std::vector<double>{3.0, 0.5}, state, work, out);
    EXPECT_EQ(out[0], 9.5);
    body.eval_with_work(std::vector<double>{3.0, 0.5}, work, out);
    EXPECT_EQ(out[0], 9.5);
}

TEST(CompiledBody, PrologNeedsOneValuePerPureArgument) {
    CompiledBody body(prolog_tape(), {1, 1}, 1);
    std::vector<double> work(body.work_len()), state(1);
    // Flags {1, 1} mark two pure arguments, but only one value is given.
    EXPECT_EQ(panic_text([&] { body.prolog(std::vector<double>{3.0}, work, state); }), "one value per pure argument");
}

TEST(CompiledBody, DefaultBatchesFollowTheLayout) {
    CompiledBody body(prolog_tape(), {1, 0}, 1);
    // Rows of two arguments; instances go to rows 3 and 1 only.
    std::vector<double> args{0, 0, 1, 10, 0, 0, 2, 20};
    // Rows 0 and 2 have no instance, so their state stays at the -1 fill.
    std::vector<double> states(4, -1.0);
    const std::uint32_t remap[] = {3, 1};
    // Instance 0 maps to row 3 (args 2, 20) and instance 1 to row 1 (args 1, 10). The states
    // become 2² = 4 at 3 and 1² = 1 at 1.
    body.prolog_batch(args, states, BatchLayout{std::span<const std::uint32_t>(remap), 0, 2, 1});
    EXPECT_EQ(states, (std::vector<double>{-1, 1, -1, 4}));
    std::vector<double> out(4, -1.0);
    body.main_batch(args, states, out, BatchLayout{std::span<const std::uint32_t>(remap), 0, 2, 1});
    // main adds each row's second argument: 1 + 10 = 11 and 4 + 20 = 24.
    EXPECT_EQ(out, (std::vector<double>{-1, 11, -1, 24}));
    const std::uint32_t past[] = {4};
    EXPECT_NE(panic_text([&] {
                  // Row 4 would start at index 8, the end of args, so the slice goes past the
                  // data.
                  body.prolog_batch(args, states, BatchLayout{std::span<const std::uint32_t>(past), 0, 2, 1});
              }).find("range end index"),
              std::string::npos);
    // A layout with one remap entry has no row 1.
    EXPECT_NE(panic_text([&] { (void)BatchLayout{std::span<const std::uint32_t>(past), 0, 2, 1}.row(1); })
                  .find("index out of bounds"),
              std::string::npos);
}

TEST(CompiledBody, EvalBatchStopsAtTheFirstRowThatDoesNotFit) {
    auto body = sum_product_body();
    std::vector<double> args{1, 2, 3, 4, 5, 6, 7, 8}, out(6, -1.0);
    // Zero rows writes nothing.
    body->eval_batch(args, 0, 3, out);
    EXPECT_EQ(out, std::vector<double>(6, -1.0));
    // Rows of stride 3 from eight values: row 0 gives (1+2, 1·3) = (3, 3), row 1 gives (4+5, 4·6)
    // = (9, 24), and row 2 would need values 6–8. The panic comes after the rows that fit have
    // already been written.
    EXPECT_NE(panic_text([&] { body->eval_batch(args, 3, 3, out); }).find("range end index"), std::string::npos);
    EXPECT_EQ(out, (std::vector<double>{3, 3, 9, 24, -1, -1}));
}

// A tape of one call op into body 0, with the arguments listed in the pool.
Tape call_tape(std::shared_ptr<const FunctionBody> body, CallOp c, std::initializer_list<ValueRef> args,
               std::uint32_t dst, std::uint64_t n_slots, std::uint64_t gather_len) {
    TapeBuilder b;
    // The argument refs are pooled, and the op records where they start.
    c.args_start = b.refs(args);
    b.op(TapeOp::call(c), dst);
    b.t.n_slots = n_slots;
    // Scratch is sized to the body's work length, since the call evaluates the body in it.
    b.t.scratch_len = body->work_len();
    b.t.bodies.push_back(std::move(body));
    b.gather(gather_len);
    return std::move(b.t);
}

TEST(CallExecution, ThreeInstancesGoToOneBatchAtTheirRows) {
    auto spy = std::make_shared<const SpyBody>(sum_product_body());
    // K = 3, stride 4 (the fourth argument of each row is unused by the body).
    CallOp c{0, 0, 3, 4, 4, kNone, 2, kNone, 0};
    // Twelve refs cycle i0, i1, i2, so with stride 4 the rows are (i0,i1,i2,i0), (i1,i2,i0,i1) and
    // (i2,i0,i1,i2).
    Tape t = call_tape(spy, c, {I(0), I(1), I(2), I(0), I(1), I(2), I(0), I(1), I(2), I(0), I(1), I(2)}, 0, 6, 12);
    for (std::size_t k = 0; k < 3; ++k) {
        t.outputs.push_back(S(static_cast<std::uint32_t>(2 * k)));
        t.outputs.push_back(S(static_cast<std::uint32_t>(2 * k + 1)));
    }
    std::vector<double> work(t.work_len()), out(6);
    t.eval(std::vector<double>{1, 2, 3}, work, out);
    // With inputs 1, 2, 3 the rows give (1+2, 1·3), (2+3, 2·1) and (3+1, 3·2).
    EXPECT_EQ(out, (std::vector<double>{3, 3, 5, 2, 4, 6}));
    EXPECT_EQ(spy->calls, (std::vector<std::string>{"eval_batch"}));
    EXPECT_EQ(spy->rows, (std::vector<std::uint64_t>{3}));
    // The rows were gathered at offsets 0, 4 and 8.
    std::span<const double> gather = std::span<const double>(work).subspan(t.n_slots, 12);
    // Offset 4 is row 1's first argument, i1 = 2. Offset 8 is row 2's, i2 = 3.
    EXPECT_EQ(gather[4], 2.0);
    EXPECT_EQ(gather[8], 3.0);

    CallBundle bundle = decode_call(t, 0);
    EXPECT_EQ(bundle.cost, 3u * 2u);
    spy->calls.clear();
    std::vector<double> slots(6, -1.0), area(12), scratch(spy->work_len());
    // Running instances 1 to 2 alone takes the single-instance path and writes only slots 2 and 3
    // with that row's (5, 2).
    run_call(bundle, slots, area, std::vector<double>{1, 2, 3}, 1, 2, scratch);
    EXPECT_EQ(spy->calls, (std::vector<std::string>{"eval_with_work"}));
    EXPECT_EQ(slots, (std::vector<double>{-1, -1, 5, 2, -1, -1}));
}

TEST(CallExecution, MissingInputsReadNaNAndPositionsFillOnlyTheirPlaces) {
    auto body = sum_product_body();
    CallOp c{0, 0, 1, 3, 3, kNone, 2, kNone, 0};
    // Ref i7 is past the five inputs, so argument a1 reads NaN. a0 + a1 is NaN while a0 · a2 = 2 ·
    // 3 = 6.
    Tape t = call_tape(body, c, {I(0), I(7), I(1)}, 0, 2, 3);
    t.outputs = {S(0), S(1)};
    std::vector<double> work(t.work_len()), out(2);
    t.eval(std::vector<double>{2, 3, 4, 5, 6}, work, out);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 6.0);

    // Positions [2, 0], stride 3: each row writes its places 2 and 0 only.
    CallBundle bundle;
    const std::uint32_t refs[] = {I(0).raw, I(1).raw, I(2).raw, I(3).raw};
    const std::uint32_t positions[] = {2, 0};
    bundle.body = body.get();
    bundle.instances = 2;
    bundle.arg_stride = 3;
    bundle.outputs_per_instance = 2;
    bundle.args = std::span<const std::uint32_t>(refs);
    bundle.positions = std::span<const std::uint32_t>(positions);
    std::vector<double> slots(4), area(6, -9.0), scratch(body->work_len());
    run_call(bundle, slots, area, std::vector<double>{10, 20, 30, 40}, 0, 2, scratch);
    // Consecutive refs fill places 2 then 0 of each row: row 0 gets 10 at 2 and 20 at 0, row 1
    // gets 30 and 40. Place 1 keeps -9.
    EXPECT_EQ(area, (std::vector<double>{20, -9, 10, 40, -9, 30}));
}

TEST(CallExecution, FixedFailureTexts) {
    auto body = sum_product_body();
    // The body now computes two outputs; the op was compiled for three.
    Tape changed = call_tape(body, CallOp{0, 0, 1, 3, 3, kNone, 3, kNone, 0}, {I(0), I(1), I(2)}, 0, 3, 3);
    std::vector<double> work(changed.work_len() + body->work_len());
    EXPECT_NE(panic_text([&] { changed.interpret({}, work, 0, 1); }).find("bundle changed since compile"),
              std::string::npos);

    Tape not_call;
    not_call.ops = {TapeOp::constant(1.0)};
    not_call.dst = {0};
    // Op 0 is a constant.
    EXPECT_EQ(panic_text([&] { (void)decode_call(not_call, 0); }), "op 0 is not a call");

    // S(5) reads past the two slots.
    Tape past_slots = call_tape(body, CallOp{0, 0, 1, 3, 3, kNone, 2, kNone, 0}, {S(5), I(1), I(2)}, 0, 2, 3);
    std::vector<double> w2(past_slots.work_len() + body->work_len());
    EXPECT_EQ(panic_text([&] { past_slots.interpret({}, w2, 0, 1); }), "assertion failed: k < self.1");

    // Outputs past the slots.
    Tape past_out = call_tape(body, CallOp{0, 0, 1, 3, 3, kNone, 2, kNone, 0}, {I(0), I(1), I(2)}, 1, 2, 3);
    std::vector<double> w3(past_out.work_len() + body->work_len());
    EXPECT_EQ(panic_text([&] { past_out.interpret({}, w3, 0, 1); }), "assertion failed: at + n <= self.1");
}

TEST(CallExecution, PrologAndMainOpsRunThroughTheState) {
    auto body = std::make_shared<const CompiledBody>(prolog_tape(), std::vector<std::uint8_t>{1, 0}, 1);
    TapeBuilder b;
    // The prolog op runs two instances on arguments i0 and i1 and writes one state each to slots 0
    // and 1.
    CallPrologOp p{0, b.refs({I(0), I(1)}), 2, 1, 0};
    b.op(TapeOp::call_prolog(p), 0, 2);
    // The call op runs two instances over i2 and i3 and reads the prolog states.
    CallOp c{0, b.refs({I(2), I(3)}), 2, 2, 1, b.words({1}), 1, 0, 0};
    b.op(TapeOp::call(c), 2, 2);
    b.out(S(2)).out(S(3));
    b.gather(4);
    b.t.scratch_len = body->work_len();
    b.t.bodies.push_back(body);
    EXPECT_EQ(b.t.op_width(0), 2u);
    // States 3² = 9 and 4² = 16, then 9 + 0.5 = 9.5 and 16 + 0.25 = 16.25.
    EXPECT_EQ(testing::run(b.t, {3, 4, 0.5, 0.25}), (std::vector<double>{9.5, 16.25}));
    EXPECT_EQ(dump_tape(b.t),
              "    0: s0 <- CallProlog(b0, 2 x [i0, i1]) -> 2 x 1\n"
              "    1: s2 <- CallBatch(b0, 2 x [i2, i3], state @0) -> 2 x 1\n"
              "outputs [s2, s3]\n");
}

TEST(CallExecution, CostsAndFootprints) {
    auto body = std::make_shared<const CompiledBody>(prolog_tape(), std::vector<std::uint8_t>{1, 0}, 1);
    EXPECT_EQ(call_cost(*body, OpKind::Call, false), 2u);
    EXPECT_EQ(call_cost(*body, OpKind::Call, true), 1u);
    EXPECT_EQ(call_cost(*body, OpKind::CallProlog, false), 1u);
    auto no_prolog = sum_product_body();
    EXPECT_EQ(call_cost(*no_prolog, OpKind::CallProlog, false), 1u);
    auto tapeless = std::make_shared<const SpyBody>(nullptr);
    // A body without a tape gets a cost of 1000.
    EXPECT_EQ(call_cost(*tapeless, OpKind::Call, false), 1000u);

    TapeBuilder b;
    CallPrologOp p{0, b.refs({S(7), I(1), S(5)}), 3, 1, 0};
    b.op(TapeOp::call_prolog(p), 0, 3);
    CallOp c{0, b.refs({S(9), I(0)}), 2, 2, 1, b.words({1}), 1, 0, 0};
    b.op(TapeOp::call(c), 10, 2);
    b.op(TapeOp::constant(1.0), 12);
    b.t.bodies.push_back(body);
    std::optional<CallFootprint> fp = call_footprint(b.t, 0);
    ASSERT_TRUE(fp);
    using R = std::pair<std::uint64_t, std::uint64_t>;
    // Reads are sorted slot ranges. Input refs such as I(1) take no slot range.
    EXPECT_EQ(fp->reads, (std::vector<R>{{5, 6}, {7, 8}}));
    // Three instances, one output each, starting at slot 0.
    EXPECT_EQ(fp->write, (R{0, 3}));
    EXPECT_EQ(fp->instances, 3u);
    EXPECT_EQ(fp->cost, 3u);
    std::optional<CallFootprint> fc = call_footprint(b.t, 1);
    ASSERT_TRUE(fc);
    // Besides S(9), the call reads slots 0 to 2, which match the state words given as 1 and the
    // instance count of 2.
    EXPECT_EQ(fc->reads, (std::vector<R>{{0, 2}, {9, 10}}));
    EXPECT_EQ(fc->write, (R{10, 12}));
    EXPECT_EQ(fc->cost, 2u);
    // A constant op has no call footprint.
    EXPECT_FALSE(call_footprint(b.t, 2));
}

// ---------------------------------------------------------------------------
// Body cache

// Bodies of the requested size that evaluate nothing; counts compiles.
int g_compiles = 0;
// Counts compiles, and returns a body of the requested output count whose outputs all read input
// 0.
std::shared_ptr<const FunctionBody> fake_compile(const Graph&, std::span<const NodeId> outputs,
                                                 std::span<const SymbolId>,
                                                 std::optional<std::span<const std::uint8_t>>) {
    ++g_compiles;
    TapeBuilder b;
    for (std::size_t i = 0; i < outputs.size(); ++i) b.out(I(0));
    return std::make_shared<const CompiledBody>(std::make_shared<const Tape>(std::move(b.t)),
                                                std::vector<std::uint8_t>{}, outputs.size());
}

struct CacheGraph {
    Graph g;
    FuncId f;
    CacheGraph() {
        NodeId x = g.sym("x");
        std::vector<SymbolId> params{SymbolId{0}};
        // Outputs 0–2. The Zero-tagged output added next becomes index 3.
        std::vector<NodeId> outs{g.add(x, g.one()), g.mul(x, x), g.neg(x)};
        f = g.register_func("f", params, outs);
        g.func(f).add_output(OutputTag::Zero, 0, OutputKey::own());
    }
    std::pair<OutputMap, std::shared_ptr<const FunctionBody>> get(std::vector<std::uint32_t> r) {
        // Returns a map from each output to its flag and body position, along with a body covering
        // the requested outputs.
        return g.func(f).body_for_outputs(g, r, &fake_compile);
    }
};

std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(const OutputMap& m) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const OutputMapEntry& e : m) out.emplace_back(e.flag, e.position);
    return out;
}

TEST(BodyCache, FirstRequestCompilesInOrderOfFirstAppearance) {
    CacheGraph c;
    g_compiles = 0;
    // Output 2 appears first and gets position 0, output 0 gets position 1. Zero output 3 and
    // unrequested output 1 are flagged 0. The body has two outputs.
    auto [map, body] = c.get({2, 0, 2, 3});
    using P = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(pairs(map), (std::vector<P>{{1, 1}, {0, 0}, {1, 0}, {0, 0}}));
    EXPECT_EQ(body->n_outputs(), 2u);
    // A request for a subset reuses the cached body and map without a second compile.
    auto [map2, body2] = c.get({0});
    EXPECT_EQ(body2, body);
    EXPECT_EQ(pairs(map2), pairs(map));
    EXPECT_EQ(g_compiles, 1);
    // An identically zero output is covered by any body.
    EXPECT_EQ(c.get({3}).second, body);
    // There is no output 4.
    EXPECT_NE(panic_text([&] { (void)c.get({4}); }).find("index out of bounds"), std::string::npos);
}

TEST(BodyCache, FewestOutputsWinsAndTiesGoToTheEarliest) {
    CacheGraph c;
    g_compiles = 0;
    auto all = c.get({0, 1, 2}).second;
    auto one = c.get({0}).second;  // covered by `all`: no compile
    EXPECT_EQ(one, all);
    BodyCache& cache = c.g.func(c.f).body_cache();
    // Entries covering {0} with 1 output and two with 2 outputs.
    OutputMap only0{{1, 0}, {0, 0}, {0, 0}, {0, 0}};
    OutputMap first01{{1, 0}, {1, 1}, {0, 0}, {0, 0}};
    OutputMap second01{{1, 1}, {1, 0}, {0, 0}, {0, 0}};
    auto b1 = fake_compile(c.g, std::vector<NodeId>(1), {}, std::nullopt);
    auto b2a = fake_compile(c.g, std::vector<NodeId>(2), {}, std::nullopt);
    auto b2b = fake_compile(c.g, std::vector<NodeId>(2), {}, std::nullopt);
    {
        auto guard = cache.mutex.lock();
        cache.entries.push_back({first01, b2a, 2});
        cache.entries.push_back({second01, b2b, 2});
    }
    // b2a and b2b both cover {1} with 2 outputs, fewer than `all`'s 3. The earlier entry, b2a,
    // wins.
    EXPECT_EQ(c.get({1}).second, b2a);
    {
        auto guard = cache.mutex.lock();
        cache.entries.push_back({only0, b1, 1});
    }
    // b1 covers {0} with a single output, so it beats every larger entry.
    EXPECT_EQ(c.get({0}).second, b1);
    // One compile through get plus the three direct fake_compile calls.
    EXPECT_EQ(g_compiles, 4);
}

TEST(BodyCache, OutputsAddedLaterAreNotCovered) {
    CacheGraph c;
    g_compiles = 0;
    auto first = c.get({0, 1, 2}).second;
    Func& f = c.g.func(c.f);
    // The new output index 4 did not exist when `first` was compiled, so a second compile is
    // needed.
    std::uint32_t added = f.add_output(OutputTag::Node, raw(c.g.sym("x")), OutputKey::own());
    auto [map, body] = c.get({added});
    EXPECT_NE(body, first);
    // The map has one entry per output, now five.
    EXPECT_EQ(map.size(), 5u);
    EXPECT_EQ(g_compiles, 2);
    EXPECT_EQ(f.body_cache().entries.size(), 2u);
}

TEST(BodyCache, PureFlagsForPureParametersAndGlobals) {
    const ParamKind kinds[] = {{0, 0, 0}, {2, 0, 0}};
    const SymbolId globals[] = {SymbolId{5}};
    // One flag per parameter, followed by one per global. Here the second parameter and the global
    // are flagged.
    EXPECT_EQ(body_pure_flags(kinds, globals), (std::vector<std::uint8_t>{0, 1, 1}));
    Graph g;
    NodeId x = g.sym("x");
    const NodeId not_sym[] = {g.add(x, g.one())};
    // A global passed as a non-symbol node stops with an unreachable-code text.
    EXPECT_EQ(panic_text([&] { (void)global_symbols(not_sym, g); }),
              "internal error: entered unreachable code: a global is a symbol");
}

TEST(ExternCache, OneFormPerKeyAndFailuresLeaveNoTrace) {
    auto body = sum_product_body();
    ExternCache& cache = *body->extern_cache();
    NativeCompiler compiler;
    CompileConfig config;
    // Without a native backend the tape cannot be compiled.
    NativeBuild failed = cache.get_or_compile(config.key(), body, compiler, config);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->debug_text(), "Unsupported");
    EXPECT_EQ(cache.size(), 0u);
    int builds = 0;
    auto build = [&] {
        ++builds;
        return std::static_pointer_cast<const FunctionBody>(sum_product_body());
    };
    // The same key returns the stored body without building again. Key 2 builds a second body.
    auto a = cache.get_or_insert_with(1, build);
    auto b = cache.get_or_insert_with(1, build);
    auto c = cache.get_or_insert_with(2, build);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(builds, 2);
    // A null build result is returned but not stored, so the size stays 2.
    EXPECT_EQ(cache.get_or_insert_with(3, [] { return std::shared_ptr<const FunctionBody>(); }), nullptr);
    EXPECT_EQ(cache.size(), 2u);
    const CompileConfig program_config{65536, 1024, 1, 0};
    // Pins the key these four config fields produce.
    EXPECT_EQ(program_config.key(), (1024ull << 32) ^ (1ull << 61) ^ 65537ull);
}

}  // namespace
}  // namespace kelto
