// The compile driver: phase records for an installed observer, the clock, the
// per-thread analysis buffers and the prolog split that pure flags ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "compile/phases.h"
#include "graph/graph.h"
#include "tape/dump.h"

namespace kelto {
namespace {

class Recorder final : public PhaseObserver {
public:
    explicit Recorder(bool on) : on_(on) {}
    void record(std::uint32_t level, std::string_view message) override {
        std::lock_guard<std::mutex> lock(mu_);
        records.emplace_back(std::to_string(level) + " " + std::string(message));
    }
    bool enabled(std::uint32_t level) const override {
        ++asked;
        return on_ && level == 0;
    }
    std::vector<std::string> records;
    mutable int asked = 0;

private:
    bool on_;
    std::mutex mu_;
};

// Each reading steps by `step` (possibly backwards) from 1000.
class SteppingClock final : public PhaseClock {
public:
    explicit SteppingClock(std::int64_t step) : step_(step) {}
    std::uint64_t now() override {
        ++reads;
        now_ += step_;
        return static_cast<std::uint64_t>(now_);
    }
    int reads = 0;

private:
    std::int64_t step_;
    std::int64_t now_ = 1000;
};

// Installs hooks for one test and empties the slots afterwards.
class CompileDriver : public ::testing::Test {
protected:
    void TearDown() override {
        install_phase_observer(nullptr);
        install_phase_clock(nullptr);
    }

    Tape compile_small() {
        NodeId x = g.sym("x");
        NodeId y = g.sym("y");
        NodeId m = g.mul(x, y);
        NodeId out = g.add(m, x);
        std::vector<NodeId> outputs{out};
        std::vector<SymbolId> inputs{SymbolId{0}, SymbolId{1}};
        return compile_tape(g, outputs, inputs);
    }

    Graph g;
};

TEST_F(CompileDriver, ObserverSeesFivePhasesInOrder) {
    auto rec = std::make_shared<Recorder>(true);
    auto clock = std::make_shared<SteppingClock>(7);
    install_phase_observer(rec);
    install_phase_clock(clock);
    compile_small();
    EXPECT_EQ(rec->records, (std::vector<std::string>{"0 tape analyze: 7 ns", "0 tape lower: 7 ns",
                                                      "0 tape fuse: 7 ns", "0 tape schedule: 7 ns",
                                                      "0 tape emit: 7 ns"}));
    EXPECT_EQ(rec->asked, 5);
    EXPECT_EQ(clock->reads, 10);
}

TEST_F(CompileDriver, ClockGoingBackwardsReportsZero) {
    auto rec = std::make_shared<Recorder>(true);
    install_phase_observer(rec);
    install_phase_clock(std::make_shared<SteppingClock>(-5));
    compile_small();
    ASSERT_EQ(rec->records.size(), 5u);
    EXPECT_EQ(rec->records[0], "0 tape analyze: 0 ns");
}

TEST_F(CompileDriver, DisabledObserverNeverReadsTheClock) {
    auto rec = std::make_shared<Recorder>(false);
    auto clock = std::make_shared<SteppingClock>(1);
    install_phase_observer(rec);
    install_phase_clock(clock);
    compile_small();
    EXPECT_TRUE(rec->records.empty());
    EXPECT_EQ(rec->asked, 5);
    EXPECT_EQ(clock->reads, 0);
}

TEST_F(CompileDriver, DefaultHooks) {
    EXPECT_FALSE(phase_observer()->enabled(0));
    EXPECT_FALSE(phase_observer()->enabled(1));
    std::uint64_t a = phase_clock_now();
    std::uint64_t b = phase_clock_now();
    EXPECT_LE(a, b);
    EXPECT_EQ(dump_tape(compile_small()), "    0: s0 <- MulAdd(i0, i1, i0)\noutputs [s0]\n");
}

TEST_F(CompileDriver, InputCountAndNoPrologWithoutFlags) {
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    NodeId e = g.unary(UnaryKind::Exp, x);
    NodeId out = g.mul(e, y);
    std::vector<NodeId> outputs{out};
    std::vector<SymbolId> inputs{SymbolId{0}, SymbolId{1}, SymbolId{7}};
    Tape t = compile_tape(g, outputs, inputs);
    EXPECT_EQ(t.n_inputs, 3u);
    EXPECT_EQ(t.prolog_len, 0u);
    EXPECT_EQ(t.state_len, 0u);
}

// x is pure, y is not. The prolog computes what depends on x and constants
// only; what the main part reads of it, and the outputs it computes, become
// state in slots 0...
TEST_F(CompileDriver, PrologSplitWithPureFlags) {
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    NodeId c = g.constant(3.0);
    NodeId sx = g.unary(UnaryKind::Sin, x);
    NodeId a = g.mul(sx, c);            // pure, read by the main part
    NodeId b = g.mul(a, y);             // impure
    NodeId cx = g.unary(UnaryKind::Cos, x);  // pure output
    NodeId d = g.mul(b, c);             // the constant read again in the main part
    std::vector<NodeId> outputs{d, cx};
    std::vector<SymbolId> inputs{SymbolId{0}, SymbolId{1}};
    std::vector<std::uint8_t> pure{1, 0};
    Tape t = compile_tape(g, outputs, inputs, std::span<const std::uint8_t>(pure));
    EXPECT_EQ(dump_tape(t),
              "    0: s0 <- Unary(Cos, i0)\n    1: s3 <- Unary(Sin, i0)\n    2: s1 <- Const(3)\n"
              "    3: s2 <- Mul(s1, s3)\n---- main ----\n    4: s3 <- Mul(i1, s2)\n    5: s3 <- Mul(s1, s3)\n"
              "outputs [s3, s0]\n");
    EXPECT_EQ(t.prolog_len, 4u);
    EXPECT_EQ(t.state_len, 3u);
}

TEST_F(CompileDriver, EveryNodePureMakesAllProlog) {
    NodeId x = g.sym("x");
    NodeId n = g.neg(x);
    NodeId out = g.unary(UnaryKind::Exp, n);
    std::vector<NodeId> outputs{out};
    std::vector<SymbolId> inputs{SymbolId{0}};
    std::vector<std::uint8_t> pure{1};
    Tape t = compile_tape(g, outputs, inputs, std::span<const std::uint8_t>(pure));
    EXPECT_EQ(t.prolog_len, t.ops.size());
    EXPECT_EQ(t.state_len, 1u);
    // Flags shorter than the inputs: the rest are not pure.
    std::vector<std::uint8_t> none;
    Tape u = compile_tape(g, outputs, inputs, std::span<const std::uint8_t>(none));
    EXPECT_EQ(u.prolog_len, 0u);
}

// v = -v * y + c, `links` times, from x; a constant per link.
NodeId chain(Graph& g, NodeId x, NodeId y, int links) {
    NodeId v = x;
    for (int i = 0; i < links; ++i) v = g.add(g.mul(g.neg(v), y), g.constant(0.5 + i));
    return v;
}

std::string compiled_dump(const Graph& g, std::span<const NodeId> outputs, std::span<const SymbolId> inputs,
                          std::span<const std::uint8_t> pure) {
    return dump_tape(compile_tape(g, outputs, inputs, pure));
}

// The tables lowering, scheduling and emit keep per thread carry nothing from
// one compile into the next: after a larger or a smaller compile on this
// thread, a tape is the one a thread that never compiled makes.
TEST(CompileTables, ReuseLeavesTapesUnchanged) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    std::vector<NodeId> big{chain(g, x, y, 3000), g.mul(x, y)};
    std::vector<NodeId> small{g.add(chain(g, y, x, 7), g.neg(y)), g.constant(2.0)};
    std::vector<SymbolId> inputs{SymbolId{0}, SymbolId{1}};
    std::vector<std::uint8_t> pure{0, 1};
    for (const std::vector<NodeId>* outputs : {&small, &big}) {
        std::string fresh;
        std::thread([&] { fresh = compiled_dump(g, *outputs, inputs, pure); }).join();
        compiled_dump(g, big, inputs, {});
        EXPECT_EQ(compiled_dump(g, *outputs, inputs, pure), fresh);
        compiled_dump(g, small, inputs, {});
        EXPECT_EQ(compiled_dump(g, *outputs, inputs, pure), fresh);
    }
}

TEST(AnalysisBuffers, ReusedPerThreadAndFreshWhenNested) {
    Graph g;
    NodeId x = g.sym("x");
    std::vector<NodeId> outputs{g.neg(x)};
    std::vector<SymbolId> inputs{SymbolId{0}};
    std::uint32_t gen = 0;
    {
        CompileAnalysis a = analyze_graph(g, outputs, inputs, std::nullopt);
        gen = a.buffers().nodes.epoch();
        // An analysis started while this one holds the thread's buffers starts fresh.
        CompileAnalysis nested = analyze_graph(g, outputs, inputs, std::nullopt);
        EXPECT_EQ(nested.buffers().nodes.epoch(), 1u);
        EXPECT_EQ(nested.position(x), 0u);
    }
    // The outer one was dropped last: its buffers wait for the next analysis.
    CompileAnalysis again = analyze_graph(g, outputs, inputs, std::nullopt);
    EXPECT_EQ(again.buffers().nodes.epoch(), gen + 1);
}

TEST(AnalysisBuffers, GivenBackWhenACompileFails) {
    Graph g;
    NodeId x = g.sym("x");
    std::vector<SymbolId> inputs{SymbolId{0}};
    std::uint32_t gen = analyze_graph(g, std::vector<NodeId>{x}, inputs, std::nullopt).buffers().nodes.epoch();
    std::vector<NodeId> bad{NodeId{99}};
    EXPECT_THROW(compile_tape(g, bad, inputs), Panic);
    EXPECT_EQ(analyze_graph(g, std::vector<NodeId>{x}, inputs, std::nullopt).buffers().nodes.epoch(), gen + 2);
}

// A walk that fails after reaching part of its cone leaves no trace in the
// buffers the next analysis takes; a finished one leaves its bit set clear.
TEST(AnalysisBuffers, ConeBitsClearAfterSuccessAndFailure) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId nx = g.neg(x);
    std::vector<SymbolId> inputs{SymbolId{0}};
    auto all_clear = [](const CompileAnalysis& a) {
        const std::vector<std::uint64_t>& bits = a.buffers().cone_bits;
        return std::all_of(bits.begin(), bits.end(), [](std::uint64_t w) { return w == 0; });
    };
    EXPECT_TRUE(all_clear(analyze_graph(g, std::vector<NodeId>{nx}, inputs, std::nullopt)));
    // The last root is walked first: x and its negation are reached, then the
    // bad id fails.
    std::vector<NodeId> bad{NodeId{99}, nx};
    EXPECT_THROW(compile_tape(g, bad, inputs), Panic);
    CompileAnalysis a = analyze_graph(g, std::vector<NodeId>{nx}, inputs, std::nullopt);
    EXPECT_EQ(a.reachable, (std::vector<NodeId>{x, nx}));
    EXPECT_TRUE(all_clear(a));
}

TEST(AnalysisBuffers, GenerationWrapClearsTheStamps) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    std::vector<SymbolId> inputs{SymbolId{0}};
    // Leave node y and symbol y stamped at epoch 1, move to the largest epoch,
    // then wrap.
    auto b = std::make_unique<AnalysisBuffers>();
    b->nodes.reset(g.n_nodes());
    b->symbols.reset(g.n_symbols());
    b->node_pos.assign(g.n_nodes(), kNone);
    b->symbol_input.assign(g.n_symbols(), kNone);
    b->nodes.insert(raw(y));
    b->symbols.insert(1);
    b->symbol_input[1] = 0;
    b->nodes.advance_epoch_to(0xFFFFFFFFu);
    b->symbols.advance_epoch_to(0xFFFFFFFFu);
    recycle_compile_buffers(std::move(b));
    CompileAnalysis a = analyze_graph(g, std::vector<NodeId>{x}, inputs, std::nullopt);
    EXPECT_EQ(a.buffers().nodes.epoch(), 1u);
    EXPECT_EQ(a.reachable, std::vector<NodeId>{x});
    EXPECT_EQ(a.input_of(SymbolId{1}), kNone);
    EXPECT_EQ(a.input_of(SymbolId{0}), 0u);
}

TEST(CompileAnalysisPhase, PurityAndFusionPartners) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    NodeId q = g.sym("q");  // not an input: reads NaN, so pure
    NodeId m = g.mul(x, y);
    NodeId s = g.add(m, q);
    NodeId n = g.neg(x);
    NodeId t = g.add(s, n);
    std::vector<NodeId> outputs{t, y};
    std::vector<SymbolId> inputs{SymbolId{0}, SymbolId{1}};
    std::vector<std::uint8_t> pure{1, 0};
    CompileAnalysis a = analyze_graph(g, outputs, inputs, std::span<const std::uint8_t>(pure));
    EXPECT_EQ(a.reachable, (std::vector<NodeId>{x, y, q, m, s, n, t}));
    EXPECT_EQ(a.pure, (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(a.fuse_into[a.position(m)], a.position(s));
    EXPECT_EQ(a.fuse_into[a.position(n)], a.position(t));
    EXPECT_EQ(a.fuse_into[a.position(s)], kNoPosition);
    EXPECT_TRUE(a.pure_given);
}

}  // namespace
}  // namespace kelto
