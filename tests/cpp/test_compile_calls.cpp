// Calls in the tape compiler: batched Call ops over shared bodies, prolog and
// state, inlined templates, merge by level and stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "compile/compile.h"
#include "compile/calls.h"
#include "compile/phases.h"
#include "compile_ir_builder.h"
#include "graph/graph.h"
#include "graph_symbols.h"
#include "panic_text.h"
#include "tape/body.h"
#include "tape/call.h"
#include "tape/compiled_body.h"
#include "tape/dump.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using test::in;
using test::IrBuilder;
using test::nd;
using testing::I;
using testing::S;

// f(x, y) = (x * y + 1, sin(x) - y), called on the inputs a0, a1, a2.
struct CallGraph {
    // The graph that holds f and the inputs a0, a1, a2. Each test adds its calls here and compiles
    // against it, so callees and caches persist across the compiles within one test.
    Graph g;
    // Set by register_func in the constructor. The two-argument call overload uses it as the
    // callee.
    FuncId f{};
    // The symbol nodes a0, a1, a2, in order. Tests pass them as call arguments.
    std::vector<NodeId> a;
    // The symbol ids of a0..a2, used as the compile's inputs, so run takes three values. The ids
    // 2..4 follow from x and y being made first as symbols 0 and 1.
    std::vector<SymbolId> inputs;

    CallGraph() {
        // x and y are made before anything else so that they are the symbols 0 and 1 that params
        // names by number.
        NodeId x = g.sym("x"), y = g.sym("y");
        const SymbolId params[] = {SymbolId{0}, SymbolId{1}};
        // Output 1 is built as sin(x) + neg(y), so f1 below writes it as sin(x) + -y. This keeps
        // the operations the same, which lets EXPECT_EQ compare the doubles exactly.
        const NodeId outs[] = {g.add(g.mul(x, y), g.one()), g.add(g.unary(UnaryKind::Sin, x), g.neg(y))};
        f = g.register_func("f", params, outs);
        for (std::uint32_t i = 0; i < 3; ++i) {
            a.push_back(g.sym("a" + std::to_string(i)));
            inputs.push_back(SymbolId{2 + i});
        }
    }
    // Builds a node that reads one output of callee with no binding, over the interned argument
    // list. Nodes with the same callee and arguments are one instance, even when they read
    // different outputs.
    NodeId call(FuncId callee, std::uint32_t output, std::vector<NodeId> args) {
        return g.call_output(callee, output, kNoBinding, g.intern_list(args));
    }
    // Shorthand for calls of f.
    NodeId call(std::uint32_t output, std::vector<NodeId> args) { return call(f, output, std::move(args)); }
    // With pure flags they are passed as a span, one flag per input. Without them the overload
    // that takes no flags is used.
    Tape compile(const std::vector<NodeId>& outputs, std::optional<std::vector<std::uint8_t>> pure = {}) const {
        if (pure) return compile_tape(g, outputs, inputs, std::span<const std::uint8_t>(*pure));
        return compile_tape(g, outputs, inputs);
    }
};

// Oracles for f's two outputs, written in the graph's operation order.
double f0(double x, double y) { return x * y + 1.0; }
double f1(double x, double y) { return std::sin(x) + -y; }

// Splits the dump on '\n' and keeps only lines that contain "Call", so both CallBatch and
// CallProlog lines are kept. Text after the last newline is never checked.
std::vector<std::string> call_lines(const Tape& t) {
    std::vector<std::string> lines;
    std::string text = dump_tape(t), line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.find("Call") != std::string::npos) lines.push_back(line);
        line.clear();
    }
    return lines;
}

TEST(CompileCalls, IndependentCallsOfOneBodyAreOneBatchedCall) {
    CallGraph c;
    // p and s are one instance (a0, a1), and q and r are another (a1, a2). Both instances read
    // outputs {0, 1}, so they share an output set and a level.
    NodeId p = c.call(0, {c.a[0], c.a[1]});
    NodeId q = c.call(0, {c.a[1], c.a[2]});
    NodeId r = c.call(1, {c.a[1], c.a[2]});  // another output of q's call: the same instance
    NodeId s = c.call(1, {c.a[0], c.a[1]});
    Tape t = c.compile({c.g.add(p, q), c.g.mul(r, s)});
    // "2 x [i0, i1, i1, i2]" is two instances of two arguments each, flattened. "-> 2 x 2" is two
    // instances by two outputs.
    EXPECT_EQ(call_lines(t), (std::vector<std::string>{"    0: s0 <- CallBatch(b0, 2 x [i0, i1, i1, i2]) -> 2 x 2"}));
    ASSERT_EQ(t.bodies.size(), 1u);
    EXPECT_EQ(t.bodies[0]->n_outputs(), 2u);
    // The scratch must hold at least one instance's work space of the shared body.
    EXPECT_GE(t.scratch_len, t.bodies[0]->work_len());
    // One stage covering op 0 alone. A single call of two instances is enough to form a stage, as
    // FormStages also shows.
    ASSERT_EQ(t.stages.size(), 1u);
    EXPECT_EQ(t.stages[0].first, 0u);
    EXPECT_EQ(t.stages[0].end, 1u);
    const double x[] = {0.5, -1.25, 3.0};
    EXPECT_EQ(testing::run(t, {x[0], x[1], x[2]}),
              (std::vector<double>{f0(x[0], x[1]) + f0(x[1], x[2]), f1(x[1], x[2]) * f1(x[0], x[1])}));

    // Instances that read different output sets are two calls, which form one
    // stage of two ops.
    Tape apart = c.compile({c.g.add(p, q), r});
    EXPECT_EQ(call_lines(apart).size(), 2u);
    ASSERT_EQ(apart.stages.size(), 1u);
    // end - first is the number of ops the stage spans.
    EXPECT_EQ(apart.stages[0].end - apart.stages[0].first, 2u);
    EXPECT_EQ(testing::run(apart, {x[0], x[1], x[2]}),
              (std::vector<double>{f0(x[0], x[1]) + f0(x[1], x[2]), f1(x[1], x[2])}));
}

TEST(CompileCalls, ABodyIsCompiledOncePerOutputSetAndShared) {
    CallGraph c;
    NodeId both0 = c.call(0, {c.a[0], c.a[1]});
    NodeId both1 = c.call(1, {c.a[0], c.a[1]});
    // This compile reads both outputs of (a0, a1), so f's body is compiled for the output set {0,
    // 1}.
    Tape first = c.compile({both0, both1});
    // A later compile reading output 0 only reuses the body of both outputs.
    NodeId only0 = c.call(0, {c.a[2], c.a[2]});
    // A new instance (a2, a2) that reads only output 0.
    Tape second = c.compile({only0});
    ASSERT_EQ(second.bodies.size(), 1u);
    // Compares the shared_ptr values, so the bodies must be the same object, not equal copies.
    EXPECT_EQ(second.bodies[0], first.bodies[0]);
    // f's body cache still has one entry. No separate body was made for the set {0}.
    EXPECT_EQ(c.g.func(c.f).body_cache().entries.size(), 1u);
    // Only a2 feeds this call, so the first two inputs are arbitrary.
    EXPECT_EQ(testing::run(second, {0, 0, 1.5})[0], f0(1.5, 1.5));
}

TEST(CompileCalls, DependentCallsHaveDifferentLevels) {
    CallGraph c;
    NodeId p = c.call(0, {c.a[0], c.a[1]});
    // q's first argument is p's result, so q sits a level above p and cannot batch with it.
    NodeId q = c.call(0, {p, c.a[2]});
    Tape t = c.compile({q});
    EXPECT_EQ(call_lines(t).size(), 2u);
    // Two single-instance calls that depend on each other form no stage.
    EXPECT_TRUE(t.stages.empty());
    EXPECT_EQ(testing::run(t, {0.5, 2.0, -1.0})[0], f0(f0(0.5, 2.0), -1.0));
}

// g(u) = f(u, 1)#0 * u: a callee that makes a call of its own.
FuncId wrapper(CallGraph& c) {
    // u is made last, so its symbol id is n_symbols() - 1.
    NodeId u = c.g.sym("u");
    const SymbolId params[] = {SymbolId{c.g.n_symbols() - 1}};
    // The inner call of f makes g a callee with calls. The tests below show that such callees are
    // spliced as templates rather than called.
    const NodeId outs[] = {c.g.mul(c.call(0, {u, c.g.one()}), u)};
    return c.g.register_func("g", params, outs);
}

// Records each phase message up to its first ':'. A message without a colon is kept whole, because
// substr(0, npos) takes everything.
class Labels final : public PhaseObserver {
public:
    std::vector<std::string> seen;
    void record(std::uint32_t, std::string_view m) override { seen.emplace_back(m.substr(0, m.find(':'))); }
    // Returns true for every phase id, so every phase reports.
    bool enabled(std::uint32_t) const override { return true; }
};

TEST(CompileCalls, ACalleeWithCallsIsInlinedAndItsCallsMergeWithTheCallers) {
    CallGraph c;
    const FuncId g = wrapper(c);
    // g(a0) is spliced, which brings in g's call f(a0, 1).
    NodeId outer = c.call(g, 0, {c.a[0]});
    // The caller's own call f(a1, 1) has the same callee, level and output set {0} as the spliced
    // one.
    NodeId own = c.call(0, {c.a[1], c.g.one()});
    // The first compile also compiles f's body; the second finds it cached.
    (void)c.compile({c.g.add(outer, own)});
    auto labels = std::make_shared<Labels>();
    // The observer is installed only around the second compile, so only that compile's phases are
    // recorded.
    install_phase_observer(labels);
    Tape t = c.compile({c.g.add(outer, own)});
    // Removing the observer keeps later compiles unrecorded.
    install_phase_observer(nullptr);
    EXPECT_EQ(labels->seen, (std::vector<std::string>{"tape analyze", "tape lower", "tape merge", "tape fuse",
                                                      "tape schedule", "tape emit"}));
    // The template's constant 1 is shared among spliced templates, not with
    // the caller's own.
    EXPECT_EQ(call_lines(t), (std::vector<std::string>{"    2: s2 <- CallBatch(b0, 2 x [i1, s0, i0, s1]) -> 2 x 1"}))
        << dump_tape(t);
    // One template, that of g, after both compiles.
    EXPECT_EQ(c.g.templates().size(), 1u);
    EXPECT_EQ(testing::run(t, {0.5, 2.0, 0.0})[0], f0(0.5, 1.0) * 0.5 + f0(2.0, 1.0));

    // The same call compiled with pure flags takes another template.
    Tape with_flags = c.compile({outer}, std::vector<std::uint8_t>{0, 0, 0});
    EXPECT_EQ(c.g.templates().size(), 2u);
    EXPECT_EQ(testing::run(with_flags, {0.5, 0, 0})[0], f0(0.5, 1.0) * 0.5);
}

TEST(CompileCalls, TemplateKeysWithAndWithoutPureFlagsNeverMatch) {
    // Keys hold the callee, the output set and optional pure flags.
    TemplateKey plain{FuncId{3}, {0, 2}, std::nullopt};
    TemplateKey flagged{FuncId{3}, {0, 2}, std::vector<std::uint8_t>{}};
    // nullopt and an empty flags vector are different keys. Flag vectors with different contents
    // are also different keys.
    EXPECT_NE(plain, flagged);
    EXPECT_EQ(plain, (TemplateKey{FuncId{3}, {0, 2}, std::nullopt}));
    EXPECT_NE(flagged, (TemplateKey{FuncId{3}, {0, 2}, std::vector<std::uint8_t>{0}}));
    TemplateCache cache;
    // A default-built value, used only for its pointer identity.
    auto value = std::make_shared<const CachedTemplate>();
    cache.insert(plain, value);
    EXPECT_EQ(cache.find(plain), value);
    // Lookup needs an exact key, so the flagged key misses the entry stored under the plain one.
    EXPECT_EQ(cache.find(flagged), nullptr);
}

TEST(CompileCalls, ACachedValueThatIsNoProgramIsFatal) {
    CallGraph c;
    const FuncId g = wrapper(c);
    // Stores an empty CachedTemplate under the exact key that compiling g(a0) looks up: g, output
    // set {0}, no flags. The compile finds it and panics.
    c.g.templates().insert(TemplateKey{g, {0}, std::nullopt}, std::make_shared<const CachedTemplate>());
    NodeId outer = c.call(g, 0, {c.a[0]});
    EXPECT_EQ(panic_text([&] { (void)c.compile({outer}); }), "a template is a program");
}

// h(p, q) = exp(p) * q with p a pure parameter.
TEST(CompileCalls, PureArgumentsRunInTheCallersPrologAndTheStateFeedsTheMain) {
    CallGraph c;
    NodeId p = c.g.sym("p"), q = c.g.sym("q");
    // p and q are the two newest symbols.
    const SymbolId params[] = {SymbolId{c.g.n_symbols() - 2}, SymbolId{c.g.n_symbols() - 1}};
    const NodeId outs[] = {c.g.mul(c.g.unary(UnaryKind::Exp, p), q)};
    const FuncId h = c.g.register_func("h", params, outs);
    // Setting param 0's tag to 2 makes p the pure parameter.
    c.g.func(h).param_kinds[0].tag = 2;
    NodeId u = c.call(h, 0, {c.a[0], c.a[1]});
    // v's pure argument is a0 * a0, which is computed from the pure input a0, so it is pure too.
    NodeId v = c.call(h, 0, {c.g.mul(c.a[0], c.a[0]), c.a[2]});
    // a0 is pure in the caller; a1 and a2 are not. Each instance's p argument is pure and its q
    // argument is impure.
    Tape t = c.compile({c.g.add(u, v)}, std::vector<std::uint8_t>{1, 0, 0});
    ASSERT_EQ(t.bodies.size(), 1u);
    const FunctionBody& body = *t.bodies[0];
    // The body keeps one state value per instance, exp(p).
    EXPECT_EQ(body.state_len(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(body.pure_flags().begin(), body.pure_flags().end()),
              (std::vector<std::uint8_t>{1, 0}));
    std::vector<std::string> lines = call_lines(t);
    ASSERT_EQ(lines.size(), 2u) << dump_tape(t);
    // The prolog runs over the pure arguments: i0, and a scratch slot that holds a0 * a0.
    EXPECT_NE(lines[0].find("CallProlog(b0, 2 x [i0, s"), std::string::npos) << dump_tape(t);
    // The main batch gets only the q arguments i1 and i2, plus where the state lies.
    EXPECT_NE(lines[1].find("CallBatch(b0, 2 x [i1, i2], state @"), std::string::npos) << dump_tape(t);
    EXPECT_NE(dump_tape(t).find("---- main ----"), std::string::npos);
    // The main part lists only the argument it reads.
    const CallOp call = t.ops[t.prolog_len].as_call();
    // One ref per instance is listed, while arg_stride stays 2 to keep the body's full argument
    // layout.
    EXPECT_EQ(call.refs_per_instance, 1u);
    EXPECT_EQ(call.arg_stride, 2u);
    // The map's first entry is 1, q's argument index.
    EXPECT_EQ(t.pool_slice(call.map_start, 1)[0], 1u);
    const double x[] = {0.5, 2.0, -3.0};
    EXPECT_EQ(testing::run(t, {x[0], x[1], x[2]})[0], std::exp(x[0]) * x[1] + std::exp(x[0] * x[0]) * x[2]);

    // Without pure flags in the caller the same calls run whole.
    Tape plain = c.compile({c.g.add(u, v)});
    // Without caller flags no argument is known to be pure, so no prolog is emitted.
    EXPECT_EQ(dump_tape(plain).find("CallProlog"), std::string::npos);
    EXPECT_EQ(testing::run(plain, {x[0], x[1], x[2]})[0], std::exp(x[0]) * x[1] + std::exp(x[0] * x[0]) * x[2]);
}

TEST(CompileCalls, TwoThreadsCompilingProgramsThatShareOneCallee) {
    CallGraph c;
    const FuncId g = wrapper(c);
    std::vector<NodeId> roots;
    for (std::uint32_t i = 0; i < 2; ++i) {
        // roots[i] is g(a_i) + f(a2, a_i). Both roots splice g and call f, so both threads use the
        // same graph caches.
        roots.push_back(c.g.add(c.call(g, 0, {c.a[i]}), c.call(0, {c.a[2], c.a[i]})));
    }
    std::vector<double> results(2);
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < 2; ++i) {
        // Each thread compiles and runs its root twenty times. It writes only results[i], and that
        // is read after join.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                Tape t = compile_tape(c.g, std::vector<NodeId>{roots[i]}, c.inputs);
                results[i] = testing::run(t, {0.5, 2.0, 3.0})[0];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // With inputs (0.5, 2, 3): g(0.5) = f0(0.5, 1) * 0.5, and f(a2, a0) = f0(3, 0.5).
    EXPECT_EQ(results[0], f0(0.5, 1.0) * 0.5 + f0(3.0, 0.5));
    EXPECT_EQ(results[1], f0(2.0, 1.0) * 2.0 + f0(3.0, 2.0));
}

// ---------------------------------------------------------------------------
// Merge by level, on hand-made programs

std::shared_ptr<const FunctionBody> any_body() {
    auto tape = std::make_shared<Tape>();
    tape->outputs = {I(0), I(1), I(0)};
    return std::make_shared<const CompiledBody>(tape, std::vector<std::uint8_t>{}, 3);
}

IrNode call(std::uint32_t instances, std::uint32_t args, std::uint32_t outputs) {
    // A Call node on body 0, the only body each test pushes. f[1] is the instance count and f[2]
    // the arguments per instance. width is the number of values it yields, and output o of
    // instance i is read at i * outputs + o.
    IrNode n = IrNode::scalar(OpKind::Call);
    n.f[0] = 0;
    n.f[1] = instances;
    n.f[2] = args;
    n.width = instances * outputs;
    return n;
}

TEST(MergeCalls, CallsOfOneLevelJoinAndADependentCallStaysApart) {
    IrBuilder b;
    b.p.bodies.push_back(any_body());
    const std::uint32_t c0 = b.add(call(1, 1, 3), {in(0)});
    // Instance 0 is (i1) and instance 1 is (i0).
    const std::uint32_t c1 = b.add(call(2, 1, 3), {in(1), in(0)});  // its instance 1 repeats c0's
    const std::uint32_t c2 = b.add(call(1, 1, 3), {nd(c0, 2)});      // reads c0: one level higher
    // With three outputs per instance, output 4 of c1 is 1 * 3 + 1: instance 1, output 1.
    const std::uint32_t sum = b.op(OpKind::Add, {nd(c1, 4), nd(c2, 1)});
    b.p.outputs = {nd(sum), nd(c0, 1)};
    merge_calls(b.p);
    // c0 and c1 are replaced by one call of 2 distinct instances, appended last.
    ASSERT_EQ(b.p.nodes.size(), 3u);
    const IrNode& merged = b.p.nodes[2];
    EXPECT_EQ(merged.kind, OpKind::Call);
    EXPECT_EQ(merged.instances(), 2u);
    // Two distinct instances, (i0) and (i1), times three outputs. The repeated (i0) is kept once.
    EXPECT_EQ(merged.width, 6u);
    std::span<const IrOperand> ops = b.p.operands_of(2);
    // Merged instance 0 is (i0), which came first through c0, and instance 1 is (i1).
    EXPECT_EQ(std::vector<IrOperand>(ops.begin(), ops.end()), (std::vector<IrOperand>{in(0), in(1)}));
    // c2 (now node 0) reads output 2 of c0's instance: merged instance 0.
    EXPECT_EQ(b.p.operands_of(0)[0], nd(2, 2));
    // The sum (node 1) reads c1's output 4 (instance 1 = merged instance 0, output 1).
    EXPECT_EQ(b.p.operands_of(1)[0], nd(2, 1));
    // c0's output 1 becomes merged instance 0's output 1.
    EXPECT_EQ(b.p.outputs[1], nd(2, 1));
}

TEST(MergeCalls, OutputsFollowTheirInstanceToItsMergedPlace) {
    IrBuilder b;
    b.p.bodies.push_back(any_body());
    std::vector<IrOperand> first_args;
    for (std::uint32_t i = 0; i < 5; ++i) first_args.push_back(in(10 + i));
    // Five instances i10..i14 become distinct instances 0 to 4.
    IrNode first = call(5, 1, 3);
    b.p.append(first, first_args);
    // Instances (i12, i7): distinct instances 2 and 5 of the merged call.
    const std::uint32_t second = b.add(call(2, 1, 3), {in(12), in(7)});
    // Output 4 of second is its instance 1 (i7), output 1.
    const std::uint32_t reader = b.op(OpKind::Neg, {nd(second, 4)});
    b.p.outputs = {nd(reader)};
    merge_calls(b.p);
    // After the merge the reader is node 0 and the merged call is node 1. i7 is merged instance 5,
    // so the reader reads 1 + 3 * 5 = 16.
    EXPECT_EQ(b.p.operands_of(0)[0], nd(1, 1 + 3 * 5));
}

TEST(MergeCalls, CallsThatDifferInTheirKeyStayApart) {
    for (int variant = 0; variant < 3; ++variant) {
        IrBuilder b;
        b.p.bodies.push_back(any_body());
        // In variant 0 the first call differs only in add's third argument.
        b.add(call(1, 1, 3), {in(0)}, variant == 0);
        IrNode other = call(1, 1, 3);
        // Variant 1 gives the second call two arguments per instance. Variant 2 gives it list 0.
        if (variant == 1) other.f[2] = 2;
        if (variant == 2) {
            other.list = 0;
            b.p.lists.push_back({0});
        }
        // The operand count follows f[2], so variant 1 passes two copies of in(1).
        b.p.append(other, std::vector<IrOperand>(other.f[2], in(1)));
        merge_calls(b.p);
        // Any one difference in the key keeps both calls, and the first keeps its single instance.
        EXPECT_EQ(b.p.nodes.size(), 2u) << variant;
        EXPECT_EQ(b.p.nodes[0].instances(), 1u) << variant;
    }
}

TEST(MergeCalls, StatefulGroupsJoinTheirProlog) {
    IrBuilder b;
    b.p.bodies.push_back(any_body());
    // A CallProlog node of one instance with two outputs, over one pure argument.
    auto prolog = [&](IrOperand pure_arg) {
        IrNode n = call(1, 1, 2);
        n.kind = OpKind::CallProlog;
        return b.add(n, {pure_arg}, true);
    };
    // A stateful Call whose last operand is the prolog node that holds its state.
    auto stateful = [&](IrOperand arg, std::uint32_t state) {
        IrNode n = call(1, 1, 3);
        n.stateful = true;
        return b.add(n, {arg, nd(state)});
    };
    const std::uint32_t c0 = stateful(in(1), prolog(in(0)));
    const std::uint32_t c1 = stateful(in(2), prolog(in(0)));
    b.p.outputs = {nd(c0), nd(c1, 2)};
    merge_calls(b.p);
    ASSERT_EQ(b.p.nodes.size(), 2u);
    EXPECT_EQ(b.p.nodes[0].kind, OpKind::CallProlog);
    // Both prologs read in(0), yet they join as two instances, one per stateful call. Their width
    // is 2 * 2 = 4.
    EXPECT_EQ(b.p.nodes[0].instances(), 2u);
    EXPECT_EQ(b.p.nodes[0].width, 4u);
    EXPECT_EQ(b.p.nodes[1].kind, OpKind::Call);
    std::span<const IrOperand> ops = b.p.operands_of(1);
    // The merged call lists its instances' arguments, then one state operand, the merged prolog.
    EXPECT_EQ(std::vector<IrOperand>(ops.begin(), ops.end()), (std::vector<IrOperand>{in(1), in(2), nd(0)}));
    // c1's output 2 is merged instance 1, output 2: 1 * 3 + 2 = 5.
    EXPECT_EQ(b.p.outputs[1], nd(1, 5));
}

TEST(MergeCalls, FixedFailureTexts) {
    auto run = [](auto build) {
        IrBuilder b;
        b.p.bodies.push_back(any_body());
        build(b);
        return panic_text([&] { merge_calls(b.p); });
    };
    EXPECT_EQ(run([](IrBuilder& b) {
                  // A call of zero instances.
                  b.add(call(0, 1, 3), {});
                  b.add(call(1, 1, 3), {in(0)});
              }),
              "attempt to divide by zero");
    auto stateful = [](IrNode n) {
        n.stateful = true;
        return n;
    };
    EXPECT_EQ(run([&](IrBuilder& b) {
                  // Stateful calls with no operands at all, so there is no state operand.
                  b.add(stateful(call(1, 1, 3)), {});
                  b.add(stateful(call(1, 1, 3)), {});
              }),
              "a state");
    EXPECT_EQ(run([&](IrBuilder& b) {
                  // The last operand is an input, not a node.
                  b.add(stateful(call(1, 1, 3)), {in(0), in(1)});
                  b.add(stateful(call(1, 1, 3)), {in(0), in(1)});
              }),
              "internal error: entered unreachable code: a stateful call's last operand is its state");
    EXPECT_EQ(run([&](IrBuilder& b) {
                  const std::uint32_t k = b.constant(1.0);
                  // The last operand is a constant node, not a prolog.
                  b.add(stateful(call(1, 1, 3)), {in(0), nd(k)});
                  b.add(stateful(call(1, 1, 3)), {in(1), nd(k)});
              }),
              "internal error: entered unreachable code");
}

// ---------------------------------------------------------------------------
// Stages

struct StageTape {
    testing::TapeBuilder b;
    StageTape() { b.t.bodies.push_back(any_body()); }
    void call(std::initializer_list<ValueRef> args, std::uint32_t k, std::uint32_t dst) {
        // k instances with args.size() / k refs each; that count is also used as the arg stride.
        CallOp c{0, b.refs(args), k, static_cast<std::uint32_t>(args.size() / k),
                 static_cast<std::uint32_t>(args.size() / k), kNone, 3, kNone, 0};
        // dst receives 3 * k values, three per instance.
        b.op(TapeOp::call(c), dst, 3 * k);
    }
};

// Reduces stages to (first, end) pairs for comparison.
std::vector<std::pair<std::uint32_t, std::uint32_t>> spans(const std::vector<Stage>& stages) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const Stage& s : stages) out.emplace_back(s.first, s.end);
    return out;
}

TEST(FormStages, IndependentCallsInARowFormOneStage) {
    StageTape s;
    s.call({I(0)}, 1, 0);
    s.call({I(1), I(2)}, 1, 3);
    // It reads S(0), which the first call wrote, so a new stage starts here and takes in the
    // independent call after it.
    s.call({S(0)}, 1, 6);  // reads the first call's result
    s.call({I(0)}, 1, 9);
    using P = std::pair<std::uint32_t, std::uint32_t>;
    s.b.t.stages = form_stages(s.b.t);
    EXPECT_EQ(spans(s.b.t.stages), (std::vector<P>{{0, 2}, {2, 4}}));
    EXPECT_EQ(s.b.t.stages[0].cost, 2u);
    // Gather offsets are ref counts summed within a stage: call 0 gets 0 and call 1 gets 1, and
    // call 3 gets 1 after call 2's single ref. The 3 returned is stage 0's 1 + 2 refs, the larger
    // of the two stages.
    EXPECT_EQ(assign_gather_offsets(s.b.t), 3u);
    EXPECT_EQ(s.b.t.ops[0].as_call().gather_offset, 0u);
    EXPECT_EQ(s.b.t.ops[1].as_call().gather_offset, 1u);
    EXPECT_EQ(s.b.t.ops[3].as_call().gather_offset, 1u);
}

TEST(FormStages, SingleCallsAndThePrologEnd) {
    StageTape one;
    one.call({I(0)}, 1, 0);
    // A single call of one instance forms no stage.
    EXPECT_TRUE(form_stages(one.b.t).empty());
    StageTape two;
    two.call({I(0), I(1)}, 2, 0);
    // One call of two instances forms a stage by itself.
    EXPECT_EQ(form_stages(two.b.t).size(), 1u);
    StageTape split;
    split.call({I(0)}, 1, 0);
    split.call({I(1)}, 1, 3);
    // The prolog ends between the two calls, and no stage spans that boundary.
    split.b.t.prolog_len = 1;
    EXPECT_TRUE(form_stages(split.b.t).empty());
    StageTape overwrite;
    overwrite.call({I(0)}, 1, 0);
    overwrite.call({I(1)}, 1, 2);  // writes into the first call's block
    // The second call's block at 2..4 overlaps the first call's block at 0..2.
    EXPECT_TRUE(form_stages(overwrite.b.t).empty());

    StageTape bad;
    bad.call({I(0)}, 1, 0);
    bad.b.op(TapeOp::constant(1.0), 3);
    // A stage set by hand over a range that holds the constant op.
    bad.b.t.stages = {Stage{1, 0, 2}};
    EXPECT_EQ(panic_text([&] { (void)assign_gather_offsets(bad.b.t); }),
              "internal error: entered unreachable code: a stage holds calls only");
}

// ---------------------------------------------------------------------------
// Purity of call groups and the caller's prolog

// h(p, q) = exp(p) * q with p a pure parameter: its body keeps exp(p) as the state.
FuncId exp_scale(CallGraph& c) {
    NodeId p = c.g.sym("p"), q = c.g.sym("q");
    // Takes the symbol ids from the nodes with symbol_of instead of counting symbols.
    const SymbolId params[] = {symbol_of(c.g, p), symbol_of(c.g, q)};
    const NodeId outs[] = {c.g.mul(c.g.unary(UnaryKind::Exp, p), q)};
    const FuncId h = c.g.register_func("h", params, outs);
    c.g.func(h).param_kinds[0].tag = 2;
    return h;
}

// Runs only analysis and lowering, so tests see the IR before merge and later phases. The
// lowered-call counter is discarded.
IrProgram lowered(const Graph& g, const std::vector<NodeId>& outputs, const std::vector<SymbolId>& inputs,
                  const std::optional<std::vector<std::uint8_t>>& pure) {
    std::optional<std::span<const std::uint8_t>> flags;
    if (pure) flags = std::span<const std::uint8_t>(*pure);
    CompileAnalysis a = analyze_graph(g, outputs, inputs, flags);
    std::uint8_t calls_lowered = 0;
    return lower_graph(a, g, outputs, calls_lowered);
}

struct PrologCase {
    // Used as the test name suffix.
    const char* name;
    // The call nodes of h (each one instance), the inputs being a0, a1, a2.
    std::function<std::vector<NodeId>(CallGraph&, FuncId)> calls;
    // The caller's pure flags, one per input; nullopt means none.
    std::optional<std::vector<std::uint8_t>> pure;
    // Whether a CallProlog node is expected. The call is stateful exactly when one is.
    bool prolog;
    // Whether the single call node is marked pure.
    bool pure_call;
    // The expected instance count of that call node.
    std::uint32_t instances;
    // h's arguments per instance as values of the inputs x, for the oracle.
    std::function<std::vector<std::pair<double, double>>(const double*)> arguments;
};

class CallPrologs : public ::testing::TestWithParam<PrologCase> {};

TEST_P(CallPrologs, ThePrologRunsOnlyOverPureArgumentsOfEveryInstance) {
    const PrologCase& pc = GetParam();
    CallGraph c;
    const FuncId h = exp_scale(c);
    const std::vector<NodeId> calls = pc.calls(c, h);
    NodeId sum = calls[0];
    // Sums the calls into one root, so all of them are compiled together.
    for (std::size_t i = 1; i < calls.size(); ++i) sum = c.g.add(sum, calls[i]);

    const IrProgram ir = lowered(c.g, {sum}, c.inputs, pc.pure);
    std::vector<const IrNode*> call_nodes, prologs;
    for (const IrNode& n : ir.nodes) {
        if (n.kind == OpKind::Call) call_nodes.push_back(&n);
        if (n.kind == OpKind::CallProlog) prologs.push_back(&n);
    }
    // Lowering already groups the instances into one Call node.
    ASSERT_EQ(call_nodes.size(), 1u) << "the instances form one group";
    ASSERT_EQ(ir.bodies.size(), 1u);
    EXPECT_EQ(ir.bodies[0]->state_len(), 1u) << "the body's prolog keeps exp(p)";
    const IrNode& call = *call_nodes[0];
    EXPECT_EQ(prologs.size(), pc.prolog ? 1u : 0u);
    EXPECT_EQ(call.stateful, pc.prolog);
    EXPECT_EQ(call.pure, pc.pure_call);
    EXPECT_EQ(call.instances(), pc.instances);

    // The same case is then compiled in full and checked against the oracle.
    const Tape t = c.compile({sum}, pc.pure);
    const double x[] = {0.5, 2.0, -3.0};
    double want = 0.0;
    for (auto [p, q] : pc.arguments(x)) want += std::exp(p) * q;
    EXPECT_DOUBLE_EQ(testing::run(t, {x[0], x[1], x[2]})[0], want) << dump_tape(t);
    if (pc.pure_call) {
        // A pure call puts every op in the prolog, so prolog_len equals the op count.
        EXPECT_EQ(t.prolog_len, t.ops.size()) << "a pure call runs in the caller's prolog";
    }
}

// In the first case each instance's p is a0, which is pure, so a prolog runs. In the fourth every
// input is pure, so the whole group is one pure call. In the last there are no flags, so nothing
// is pure.
const PrologCase kPrologCases[] = {
    {"pure_arguments_take_the_prolog",
     [](CallGraph& c, FuncId h) { return std::vector{c.call(h, 0, {c.a[0], c.a[1]}), c.call(h, 0, {c.a[0], c.a[2]})}; },
     std::vector<std::uint8_t>{1, 0, 0}, true, false, 2,
     [](const double* x) { return std::vector<std::pair<double, double>>{{x[0], x[1]}, {x[0], x[2]}}; }},
    // a1 is impure in the caller: the second instance cannot run its prolog
    // early, so neither does the first.
    {"one_impure_pure_flagged_argument_drops_it_for_the_group",
     [](CallGraph& c, FuncId h) { return std::vector{c.call(h, 0, {c.a[0], c.a[1]}), c.call(h, 0, {c.a[1], c.a[2]})}; },
     std::vector<std::uint8_t>{1, 0, 0}, false, false, 2,
     [](const double* x) { return std::vector<std::pair<double, double>>{{x[0], x[1]}, {x[1], x[2]}}; }},
    // Three arguments against two pure flags.
    {"an_argument_count_other_than_the_flags_drops_it",
     [](CallGraph& c, FuncId h) { return std::vector{c.call(h, 0, {c.a[0], c.a[1], c.a[2]})}; },
     std::vector<std::uint8_t>{1, 0, 0}, false, false, 1,
     [](const double* x) { return std::vector<std::pair<double, double>>{{x[0], x[1]}}; }},
    {"an_all_pure_group_is_one_pure_call",
     [](CallGraph& c, FuncId h) { return std::vector{c.call(h, 0, {c.a[0], c.a[1]}), c.call(h, 0, {c.a[1], c.a[2]})}; },
     std::vector<std::uint8_t>{1, 1, 1}, false, true, 2,
     [](const double* x) { return std::vector<std::pair<double, double>>{{x[0], x[1]}, {x[1], x[2]}}; }},
    {"no_pure_flags_no_prolog",
     [](CallGraph& c, FuncId h) { return std::vector{c.call(h, 0, {c.a[0], c.a[1]}), c.call(h, 0, {c.a[0], c.a[2]})}; },
     std::nullopt, false, false, 2,
     [](const double* x) { return std::vector<std::pair<double, double>>{{x[0], x[1]}, {x[0], x[2]}}; }},
};

INSTANTIATE_TEST_SUITE_P(Calls, CallPrologs, ::testing::ValuesIn(kPrologCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Outputs a body does not compute, splicing failures, derivative outputs

// k(x, y) runs g's body (x * y + 1, x - y) for its outputs 0 and 1; its
// output 2 (x) is none of the body's.
TEST(CompileCalls, AnOutputTheBodyDoesNotComputeReadsANewZero) {
    CallGraph c;
    // A helper body computing (x * y + 1, x - y).
    auto body = testing::g_body();
    NodeId x = c.g.sym("x"), y = c.g.sym("y");
    const FuncId k = c.g.add_func(std::make_unique<Func>("k", std::vector{symbol_of(c.g, x), symbol_of(c.g, y)}, body));
    // Outputs 0 and 1 take the body's outputs 0 and 1.
    c.g.func(k).add_output(OutputTag::FixedBody, 0, OutputKey::own());
    c.g.func(k).add_output(OutputTag::FixedBody, 1, OutputKey::own());
    // Output 2 is the node x itself, which the body does not compute.
    c.g.func(k).add_output(OutputTag::Node, raw(x), OutputKey::own());
    const NodeId first = c.call(k, 0, {c.a[0], c.a[1]});
    // zero1 and zero2 read output 2 in two different instances.
    const NodeId zero1 = c.call(k, 2, {c.a[0], c.a[1]});
    const NodeId zero2 = c.call(k, 2, {c.a[1], c.a[2]});
    const NodeId second = c.call(k, 1, {c.a[1], c.a[2]});
    const std::vector<NodeId> outputs{first, zero1, zero2, second};

    const IrProgram ir = lowered(c.g, outputs, c.inputs, std::nullopt);
    std::vector<IrOperand> zeros;
    for (std::uint32_t i = 0; i < ir.nodes.size(); ++i) {
        const IrNode& n = ir.nodes[i];
        // Collects every constant-zero node in the lowered IR.
        if (n.kind == OpKind::Const && n.value() == 0.0) zeros.push_back(IrOperand::node(i));
    }
    ASSERT_EQ(zeros.size(), 2u) << "one constant per call node, not shared";
    // The zeros are IR outputs 1 and 2, in either order.
    EXPECT_TRUE(std::is_permutation(zeros.begin(), zeros.end(), ir.outputs.begin() + 1, ir.outputs.begin() + 3));
    ASSERT_EQ(ir.bodies.size(), 1u);
    // The call uses the given body object as is.
    EXPECT_EQ(ir.bodies[0], body);

    const Tape t = c.compile(outputs);
    const double a[] = {1.5, -2.0, 4.0};
    EXPECT_EQ(testing::run(t, {a[0], a[1], a[2]}), (std::vector<double>{a[0] * a[1] + 1.0, 0.0, 0.0, a[1] - a[2]}));
}

// g2(u) = (f(u, 1)#0 * u, u + 1): a callee with calls, so it is spliced.
TEST(CompileCalls, ACallNodeOutsideItsOutputSetIsFatal) {
    CallGraph c;
    NodeId u = c.g.sym("u");
    const SymbolId params[] = {symbol_of(c.g, u)};
    // g2 has two outputs; the call f(u, 1) in the first makes it a callee with calls.
    const NodeId outs[] = {c.g.mul(c.call(0, {u, c.g.one()}), u), c.g.add(u, c.g.one())};
    const FuncId g2 = c.g.register_func("g2", params, outs);
    const NodeId reads0 = c.call(g2, 0, {c.a[0]});
    const std::vector<NodeId> outputs{reads0};
    CompileAnalysis a = analyze_graph(c.g, outputs, c.inputs, std::nullopt);
    LoweringState state;
    // One operand per position, all default except a0's, which maps to input 0. That is enough to
    // lower the spliced call's argument.
    state.operand_of.assign(a.n_positions(), IrOperand{});
    state.operand_of[a.position(c.a[0])] = IrOperand::input(0);
    BodyTable table;
    const CallSite site = call_site_of(c.g, c.g.node(reads0));
    const std::uint32_t positions[] = {a.position(reads0)};
    // Lowers the site as if its set were {1}, while reads0 reads output 0.
    const std::uint32_t only_output_1[] = {1};
    std::uint8_t calls_lowered = 0;
    const std::string text = panic_text(
        [&] { lower_spliced_call(a, c.g, state, table, site, only_output_1, positions, calls_lowered); });
    // rfind from position 0 checks that the text starts with "in its set".
    EXPECT_EQ(text.rfind("in its set", 0), 0u) << text;
    // The counter is raised before the panic.
    EXPECT_EQ(calls_lowered, 1);
}

// f2(x) = x * x, whose derivative output calls f: the derivative's call does
// not make f2 a callee with calls, so f2 is called, never spliced.
TEST(CompileCalls, ACalleeWithCallsOnlyInADerivativeOutputIsCalled) {
    CallGraph c;
    NodeId x = c.g.sym("x");
    const SymbolId params[] = {symbol_of(c.g, x)};
    const NodeId own[] = {c.g.mul(x, x)};
    const FuncId f2 = c.g.register_func("f2", params, own);
    // Adds a derivative output whose node calls f(x, x).
    const std::uint32_t d = c.g.func(f2).add_output(OutputTag::Node, raw(c.call(0, {x, x})), OutputKey::derivative(0, 0));
    const NodeId call = c.call(f2, d, {c.a[1]});
    const Tape t = c.compile({call});
    // The call inside the derivative output does not count, so f2 has no calls and is not spliced.
    EXPECT_FALSE(c.g.func(f2).has_calls(c.g));
    EXPECT_EQ(c.g.templates().size(), 0u);
    EXPECT_EQ(call_lines(t).size(), 1u) << dump_tape(t);
    ASSERT_EQ(t.bodies.size(), 1u);
    ASSERT_TRUE(t.bodies[0]->tape());
    // f2's compiled body carries f's body for its own call.
    EXPECT_EQ(t.bodies[0]->tape()->bodies.size(), 1u) << "the body of f2 calls f";
    // The derivative output computes f(x, x) output 0, here with x = a1 = 1.5.
    EXPECT_EQ(testing::run(t, {0.0, 1.5, 0.0})[0], f0(1.5, 1.5));
}

// ---------------------------------------------------------------------------
// Call groups: instances, keys and membership

struct ExpectedCallGroup {
    FuncId callee;
    // 1 for calls on inputs, and one more for each call level they read.
    std::uint32_t level;
    // 1 if the group is marked pure, else 0.
    std::uint8_t pure;
    std::vector<std::uint32_t> outputs;  // the output set
    // The call nodes expected to form the group.
    std::vector<NodeId> members;
    // Whether members are recorded in the membership table under the group's index. Otherwise they
    // must read kNoGroup.
    bool entries;
};

struct CallGroupCase {
    const char* name;
    // Returns the compile's outputs and the call groups expected among them.
    std::function<std::pair<std::vector<NodeId>, std::vector<ExpectedCallGroup>>(CallGraph&)> build;
    // The caller's pure flags for the analysis.
    std::optional<std::vector<std::uint8_t>> pure;
};

class CallGroups : public ::testing::TestWithParam<CallGroupCase> {};

TEST_P(CallGroups, KeysAndEntries) {
    const CallGroupCase& gc = GetParam();
    CallGraph c;
    auto [outputs, expected] = gc.build(c);
    std::optional<std::span<const std::uint8_t>> flags;
    if (gc.pure) flags = std::span<const std::uint8_t>(*gc.pure);
    CompileAnalysis a = analyze_graph(c.g, outputs, c.inputs, flags);
    // The call sites give each call's output set and which callees are spliced. Groups are formed
    // from both.
    const CallSites sites = collect_call_sites(a, c.g);
    const Grouping grouping = collect_groups(a, c.g, sites.set_of, sites.splice);

    std::size_t call_groups = 0;
    // Counts only call groups among all groups.
    for (const Group& group : grouping.groups) call_groups += group.key.kind == GroupKind::Calls ? 1 : 0;
    EXPECT_EQ(call_groups, expected.size());
    for (const ExpectedCallGroup& want : expected) {
        std::vector<std::uint32_t> positions;
        for (NodeId m : want.members) positions.push_back(a.position(m));
        // Groups list member positions in ascending order, so the expected positions are sorted
        // before the match.
        std::sort(positions.begin(), positions.end());
        auto found = std::find_if(grouping.groups.begin(), grouping.groups.end(),
                                  [&](const Group& g) { return g.members == positions; });
        ASSERT_NE(found, grouping.groups.end()) << "no group of " << want.members.size() << " members";
        const GroupKey& key = found->key;
        EXPECT_EQ(key.kind, GroupKind::Calls);
        EXPECT_EQ(key.callee, want.callee);
        EXPECT_EQ(key.level, want.level);
        EXPECT_EQ(key.pure, want.pure);
        // key.output_set indexes the sites' table of sets.
        EXPECT_EQ(at(sites.sets, key.output_set), want.outputs);
        const auto index = static_cast<std::uint32_t>(found - grouping.groups.begin());
        // Members read their group's index when entries is set, else kNoGroup.
        for (std::uint32_t p : positions) EXPECT_EQ(grouping.membership[p], want.entries ? index : kNoGroup);
    }
    std::size_t entries = 0;
    for (std::uint32_t m : grouping.membership) entries += m != kNoGroup ? 1 : 0;
    std::size_t want_entries = 0;
    for (const ExpectedCallGroup& want : expected) want_entries += want.entries ? want.members.size() : 0;
    // No position outside the expected groups' entries may have a membership.
    EXPECT_EQ(entries, want_entries);
}

using GroupSetup = std::pair<std::vector<NodeId>, std::vector<ExpectedCallGroup>>;

const CallGroupCase kCallGroupCases[] = {
    {"independent_instances_share_a_group",
     [](CallGraph& c) {
         NodeId p = c.call(0, {c.a[0], c.a[1]}), q = c.call(0, {c.a[1], c.a[2]});
         // Two instances at level 1 with output set {0} form one group with entries.
         return GroupSetup{{c.g.add(p, q)}, {{c.f, 1, 0, {0}, {p, q}, true}}};
     },
     std::nullopt},
    {"one_instance_gets_no_entries_whatever_it_reads",
     [](CallGraph& c) {
         NodeId p0 = c.call(0, {c.a[0], c.a[1]}), p1 = c.call(1, {c.a[0], c.a[1]});
         // p0 and p1 are one instance reading outputs {0, 1}. A single instance gets no entries
         // even with two member nodes.
         return GroupSetup{{p0, p1}, {{c.f, 1, 0, {0, 1}, {p0, p1}, false}}};
     },
     std::nullopt},
    {"output_sets_apart",
     [](CallGraph& c) {
         NodeId p = c.call(0, {c.a[0], c.a[1]});
         NodeId q0 = c.call(0, {c.a[1], c.a[2]}), q1 = c.call(1, {c.a[1], c.a[2]});
         // (a0, a1) reads {0} and (a1, a2) reads {0, 1}, so they form two groups of one instance
         // each.
         return GroupSetup{{p, q0, q1}, {{c.f, 1, 0, {0}, {p}, false}, {c.f, 1, 0, {0, 1}, {q0, q1}, false}}};
     },
     std::nullopt},
    {"a_dependent_instance_is_a_level_higher",
     [](CallGraph& c) {
         NodeId p = c.call(0, {c.a[0], c.a[1]});
         NodeId q = c.call(0, {c.g.unary(UnaryKind::Sin, p), c.a[2]});
         // q reads sin(p), so q's group is at level 2.
         return GroupSetup{{q}, {{c.f, 1, 0, {0}, {p}, false}, {c.f, 2, 0, {0}, {q}, false}}};
     },
     std::nullopt},
    {"purity_apart",
     [](CallGraph& c) {
         NodeId p = c.call(0, {c.a[0], c.a[1]}), q = c.call(0, {c.a[1], c.a[2]}), r = c.call(0, {c.a[1], c.a[0]});
         // With flags {1, 1, 0}, p(a0, a1) and r(a1, a0) are all pure and group together. q reads
         // the impure a2 and stays alone.
         return GroupSetup{{p, q, r}, {{c.f, 1, 1, {0}, {p, r}, true}, {c.f, 1, 0, {0}, {q}, false}}};
     },
     std::vector<std::uint8_t>{1, 1, 0}},
    {"a_spliced_callee_has_no_members",
     [](CallGraph& c) {
         const FuncId g = wrapper(c);
         // g is spliced, so its calls form no call group here.
         return GroupSetup{{c.call(g, 0, {c.a[0]}), c.call(g, 0, {c.a[1]})}, {}};
     },
     std::nullopt},
    {"uneven_argument_counts_have_no_members",
     [](CallGraph& c) {
         // Two and three arguments do not group, so neither call is a member.
         return GroupSetup{{c.call(0, {c.a[0], c.a[1]}), c.call(0, {c.a[1], c.a[2], c.a[0]})}, {}};
     },
     std::nullopt},
};

// Each case's name becomes its test's suffix.
INSTANTIATE_TEST_SUITE_P(Calls, CallGroups, ::testing::ValuesIn(kCallGroupCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto
