// Variant sets: function bodies specialised per call instance for the
// outcomes of their select conditions.
//
// The unspecialised body is the witness for values: whatever variant an
// instance runs, its outputs equal the base body's bit for bit. Which variant
// ran on which rows is read from native stand-ins that log their calls; the
// background side runs on a spawner whose jobs the tests run by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compile/calls.h"
#include "compile/compile.h"
#include "compile/variant.h"
#include "graph/graph.h"
#include "graph_symbols.h"
#include "jit_child.h"
#include "panic_text.h"
#include "semantics/semantics.h"
#include "tape/compiled_body.h"
#include "tape/dump.h"
#include "tape_builder.h"

namespace kelto {
namespace {

// A quiet NaN, used below both as a select condition and as a stored variant index.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// A function f(p0 .. p{n-1}, x) registered in a graph, the p pure.
struct Fn {
    // The graph owns the function and every node built for it.
    Graph g;
    // The pure parameters' symbol nodes in parameter order. x is registered after them, as the
    // last parameter.
    std::vector<NodeId> p;
    NodeId x{};
    FuncId f{};

    // Creates the symbols p0 to p{n-1} and then x; define lists them as parameters in that order,
    // so x is always the last argument of a row.
    explicit Fn(std::uint32_t n_pure) {
        for (std::uint32_t i = 0; i < n_pure; ++i) p.push_back(g.sym("p" + std::to_string(i)));
        x = g.sym("x");
    }
    // The condition v > 0 that the selects in these tests branch on.
    NodeId gt0(NodeId v) { return g.cmp(CmpKind::Gt, v, g.zero()); }
    NodeId un(UnaryKind k, NodeId v) { return g.unary(k, v); }
    // Registers the function over `outputs`; `pure` marks the p parameters pure.
    void define(std::vector<NodeId> outputs, bool pure = true) {
        std::vector<SymbolId> params;
        for (NodeId s : p) params.push_back(symbol_of(g, s));
        params.push_back(symbol_of(g, x));
        f = g.register_func("f", params, outputs);
        if (pure) {
            // Tag 2 on a parameter kind is how these tests mark a p parameter pure; x is never
            // marked.
            for (std::size_t i = 0; i < p.size(); ++i) g.func(f).param_kinds[i].tag = 2;
        }
    }
    // Asks the function's body cache for output 0, compiled with compile_body. The first test
    // below shows that this gives a VariantSet when a select condition reads only pure parameters,
    // and a plain CompiledBody otherwise.
    std::shared_ptr<const FunctionBody> body() {
        const std::uint32_t outputs[] = {0};
        return g.func(f).body_for_outputs(g, outputs, &compile_body).second;
    }
    // The base body: variant 0 of the set's table, or the compiled body itself when no set was
    // made. It is null if the body is neither.
    std::shared_ptr<const CompiledBody> base() {
        std::shared_ptr<const FunctionBody> b = body();
        if (auto set = std::dynamic_pointer_cast<const VariantSet>(b)) return set->table()->variant(0);
        return std::dynamic_pointer_cast<const CompiledBody>(b);
    }
};

// s = (p0 > 0 ? p0 : 1) in the prolog, s * x in the main part: the then-branch
// keeps the select (the main part must not start reading p0), so its variant
// is no smaller; the else-branch drops the select.
Fn keep_or_drop() {
    Fn fn(1);
    const NodeId s = fn.g.select(fn.gt0(fn.p[0]), fn.p[0], fn.g.one());
    fn.define({fn.g.mul(s, fn.x)});
    return fn;
}

// One select per pure parameter, each choosing between two different
// functions of x.
Fn selects(std::uint32_t n) {
    // Eight unary kinds cycle over the selects, and the offsets i % 8 and (i + 3) % 8 keep each
    // select's two branches different.
    static constexpr UnaryKind kinds[] = {UnaryKind::Sin, UnaryKind::Cos, UnaryKind::Tanh, UnaryKind::Atan,
                                          UnaryKind::Exp, UnaryKind::Sinh, UnaryKind::Cbrt, UnaryKind::Erf};
    Fn fn(n);
    std::vector<NodeId> terms;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Scaling x by 1 + i keeps the terms of different selects apart.
        const NodeId xi = fn.g.mul(fn.x, fn.g.constant(1.0 + i));
        const NodeId t = fn.un(kinds[i % 8], xi);
        const NodeId e = fn.g.add(fn.un(kinds[(i + 3) % 8], xi), fn.g.powi(xi, 3));
        // Each condition p_i > 0 reads only a pure parameter, so n selects give 2^n outcome
        // patterns. The tests below expect 2^2 + 1, 2^3 + 1 and 2^4 + 1 variants, counting the
        // base.
        terms.push_back(fn.g.select(fn.gt0(fn.p[i]), t, e));
    }
    // One summed output, so the result depends on every select.
    fn.define({fn.g.reduce(ReduceKind::Sum, terms)});
    return fn;
}

// What one instance leaves behind: its outputs and its state. For a set, the last value of the
// state holds the chosen variant index.
struct Instance {
    std::vector<double> state, out;
};

// prolog then main of one instance on pure arguments `pure` and the full argument row `args`.
Instance run_instance(const FunctionBody& body, std::span<const double> pure, std::span<const double> args) {
    Instance r;
    // The state is filled with -5.5, which reads as variant 0, so an index slot that the prolog
    // does not write fails the index >= 1 checks below.
    r.state.assign(body.state_len(), -5.5);
    r.out.assign(body.n_outputs(), 0.0);
    std::vector<double> work(body.work_len(), 0.0);
    // The prolog runs first because it fills the state, including the variant index, from the pure
    // arguments, and main then reads that state.
    body.prolog(pure, work, r.state);
    body.main(args, r.state, work, r.out);
    return r;
}

// Runs a body in one call, without the prolog and main split. The tests use it on the base body to
// get the reference outputs.
std::vector<double> eval_whole(const FunctionBody& body, std::span<const double> args) {
    std::vector<double> out(body.n_outputs()), work(body.work_len());
    body.eval_with_work(args, work, out);
    return out;
}

// ---------------------------------------------------------------------------
// Native stand-ins and the fake spawner

struct RunLog {
    struct Entry {
        const Tape* tape;  // the tape compiled, as the variant table holds it
        std::string op;
        // The batch rows the call covered, in the layout's order. It is empty for single-instance
        // calls.
        std::vector<std::uint64_t> rows;
    };
    // Every call made through a LoggingBody, in call order.
    std::vector<Entry> entries;
    // The address of each tape handed to the compiler, one entry per compile.
    std::vector<const Tape*> compiled;

    // The entries for one operation name, kept in call order.
    std::vector<Entry> of(const std::string& op) const {
        std::vector<Entry> r;
        for (const Entry& e : entries) {
            if (e.op == op) r.push_back(e);
        }
        return r;
    }
};

// Runs a copy of the compiled tape interpreted and logs every call.
class LoggingBody final : public FunctionBody {
public:
    // source is the tape's address as the variant table holds it, so entries can be matched with
    // tape_of. log must outlive the body.
    LoggingBody(std::shared_ptr<const CompiledBody> inner, const Tape* source, RunLog* log)
        : inner_(std::move(inner)), source_(source), log_(log) {}

    std::uint64_t n_outputs() const override { return inner_->n_outputs(); }
    std::uint64_t work_len() const override { return inner_->work_len(); }
    void eval_with_work(std::span<const double> args, std::span<double> work, std::span<double> out) const override {
        note("eval", {});
        inner_->eval_with_work(args, work, out);
    }
    std::uint64_t state_len() const override { return inner_->state_len(); }
    std::span<const std::uint8_t> pure_flags() const override { return inner_->pure_flags(); }
    void prolog(std::span<const double> pure_args, std::span<double> work, std::span<double> state) const override {
        note("prolog", {});
        inner_->prolog(pure_args, work, state);
    }
    void main(std::span<const double> args, std::span<const double> state, std::span<double> work,
              std::span<double> out) const override {
        note("main", {});
        inner_->main(args, state, work, out);
    }
    void prolog_batch(std::span<const double> pure_args, std::span<double> states,
                      const BatchLayout& layout) const override {
        note("prolog_batch", rows(layout));
        inner_->prolog_batch(pure_args, states, layout);
    }
    void main_batch(std::span<const double> args, std::span<const double> states, std::span<double> out,
                    const BatchLayout& layout) const override {
        note("main_batch", rows(layout));
        inner_->main_batch(args, states, out, layout);
    }
    // Reports no main-input list, tape or extern cache of its own.
    std::optional<std::vector<std::uint32_t>> main_inputs() const override { return std::nullopt; }
    std::shared_ptr<const Tape> tape() const override { return nullptr; }
    ExternCache* extern_cache() const override { return nullptr; }

private:
    // The row of each instance in the layout, in instance order. With a remap these are the
    // remapped rows, such as {2, 0}.
    static std::vector<std::uint64_t> rows(const BatchLayout& layout) {
        std::vector<std::uint64_t> r;
        for (std::uint64_t i = 0; i < layout.instances(); ++i) r.push_back(layout.row(i));
        return r;
    }
    void note(const char* op, std::vector<std::uint64_t> rows) const {
        log_->entries.push_back({source_, op, std::move(rows)});
    }

    std::shared_ptr<const CompiledBody> inner_;
    const Tape* source_;
    RunLog* log_;
};

struct FakeBackend {
    RunLog log;
    // Jobs handed to the spawner that have not yet run; run_jobs runs them.
    std::vector<std::function<void()>> jobs;

    NativeCompiler compiler(bool background) {
        NativeCompiler c;
        // Records the tape's address. It then wraps an interpreted CompiledBody, built over a copy
        // of the tape, in a LoggingBody tagged with the original address, so log entries name the
        // table's tape.
        c.compile = [this](const Tape& t, std::span<const std::uint8_t> flags, std::uint64_t n_outputs) {
            log.compiled.push_back(&t);
            auto inner = std::make_shared<const CompiledBody>(std::make_shared<const Tape>(t),
                                                              std::vector<std::uint8_t>(flags.begin(), flags.end()),
                                                              n_outputs);
            return std::make_shared<const LoggingBody>(std::move(inner), &t, &log);
        };
        // With background set, jobs queue until run_jobs is called. Without it, no spawner is set.
        if (background) c.spawn = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        c.key = 77;
        return c;
    }
    // A spawner that runs each job before it returns.
    NativeCompiler inline_compiler() {
        NativeCompiler c = compiler(false);
        c.spawn = [](std::function<void()> job) { job(); };
        return c;
    }
    std::size_t run_jobs() {
        std::vector<std::function<void()>> now;
        // Swapping the queue out first means that jobs queued by a running job wait for the next
        // call. Each returned count therefore covers only the jobs that were queued before the
        // call.
        now.swap(jobs);
        for (auto& j : now) j();
        return now.size();
    }
};

// The set's native form built with this compiler, cast back to a VariantSet. It is null if the
// form is not a set.
std::shared_ptr<const VariantSet> native_set(const VariantSet& set, const NativeCompiler& compiler) {
    return std::dynamic_pointer_cast<const VariantSet>(set.native_form(compiler));
}

// The address of variant i's tape in the set's table, which equals Entry::tape for calls that ran
// that variant.
const Tape* tape_of(const VariantSet& set, std::uint64_t i) { return set.table()->variant(i)->tape().get(); }

// ---------------------------------------------------------------------------

TEST(Variants, TheBodyCacheWrapsBodiesWithPurelyResolvableSelects) {
    Fn with = selects(2);
    std::shared_ptr<const FunctionBody> body = with.body();
    auto set = std::dynamic_pointer_cast<const VariantSet>(body);
    ASSERT_TRUE(set);
    // The set's state is the base's state plus one value, the variant index.
    EXPECT_EQ(set->state_len(), set->table()->variant(0)->state_len() + 1);
    EXPECT_EQ(set->n_outputs(), 1u);
    // The tape and main inputs are the base's, but the extern cache is the set's own.
    EXPECT_EQ(set->tape(), set->table()->variant(0)->tape());
    EXPECT_EQ(set->main_inputs(), set->table()->variant(0)->main_inputs());
    EXPECT_NE(set->extern_cache(), set->table()->variant(0)->extern_cache());

    // Without a pure parameter, or without a select, a plain compiled body.
    Fn impure(2);
    // The select reads p0, but passing false leaves no pure parameter to resolve it with.
    impure.define({impure.g.select(impure.gt0(impure.p[0]), impure.x, impure.p[1])}, false);
    EXPECT_TRUE(std::dynamic_pointer_cast<const CompiledBody>(impure.body()));
    Fn plain(1);
    // p0 is pure, but with no select there is nothing to specialise.
    plain.define({plain.g.mul(plain.un(UnaryKind::Exp, plain.p[0]), plain.x)});
    EXPECT_TRUE(std::dynamic_pointer_cast<const CompiledBody>(plain.body()));
}

TEST(Variants, EveryInstanceComputesWhatTheBaseBodyComputes) {
    Fn fn = selects(3);
    auto set = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    ASSERT_TRUE(set);
    const FunctionBody& base = *set->table()->variant(0);
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    // The values are drawn from [-2, 2], so each condition p_i > 0 falls either way with even
    // odds.
    for (int k = 0; k < 200; ++k) {
        const std::vector<double> pure{val(rng), val(rng), val(rng)};
        const std::vector<double> args{pure[0], pure[1], pure[2], val(rng)};
        const Instance r = run_instance(*set, pure, args);
        const std::vector<double> want = eval_whole(base, args);
        EXPECT_SAME_DOUBLE(r.out[0], want[0]);
        // The index names the variant of the instance's pattern; variants are never the base here.
        const double index = r.state.back();
        EXPECT_GE(index, 1.0);
        EXPECT_LT(index, static_cast<double>(set->table()->n_variants()));
    }
    // The 200 draws have by now met all 2^3 = 8 patterns, so eight variants plus the base make 9.
    EXPECT_EQ(set->table()->n_variants(), 9u);
    EXPECT_EQ(set->table()->condition()->gain_percent >= 10, true);
}

TEST(Variants, ThreadsSharingASetAgreeOnItsVariants) {
    Fn fn = selects(4);
    auto set = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    ASSERT_TRUE(set);
    const FunctionBody& base = *set->table()->variant(0);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own seed, so the threads add patterns to the shared table
        // concurrently.
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            std::uniform_real_distribution<double> val(-2.0, 2.0);
            for (int k = 0; k < 100; ++k) {
                const std::vector<double> pure{val(rng), val(rng), val(rng), val(rng)};
                const std::vector<double> args{pure[0], pure[1], pure[2], pure[3], val(rng)};
                const double got = run_instance(*set, pure, args).out[0], want = eval_whole(base, args)[0];
                // The comparison is bitwise, so NaN outputs and signed zeros must match as well.
                if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want)) ++mismatches;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Four selects give 2^4 = 16 recorded patterns, each with its own variant, plus the base.
    EXPECT_EQ(set->table()->n_variants(), 17u);
    // patterns is read under patterns_mutex, and the guard is held until the test ends.
    auto guard = set->table()->patterns_mutex.lock();
    EXPECT_EQ(set->table()->patterns.size(), 16u);
}

// A caller compiled with pure flags runs the body's prolog for a batch of
// instances whose patterns differ, so prolog_batch and main_batch split the
// batch by variant; the same caller without pure flags runs the base whole.
TEST(Variants, ABatchedCallSplitByVariantMatchesTheWholeBody) {
    Fn fn = selects(2);
    Graph& g = fn.g;
    std::vector<NodeId> q, y;
    std::vector<SymbolId> inputs;
    for (int i = 0; i < 2; ++i) {
        q.push_back(g.sym("q" + std::to_string(i)));
        inputs.push_back(symbol_of(g, q.back()));
    }
    for (int i = 0; i < 5; ++i) {
        y.push_back(g.sym("y" + std::to_string(i)));
        inputs.push_back(symbol_of(g, y.back()));
    }
    std::vector<NodeId> outs;
    // Each of the five calls gets a different pair of pure arguments built from q0 and q1. Within
    // one batch, the instances fall on patterns that depend on the signs of q0 and q1.
    const NodeId pure_args[5][2] = {{q[0], q[1]},
                                    {g.neg(q[0]), q[1]},
                                    {q[0], g.neg(q[1])},
                                    {g.mul(q[0], q[1]), q[0]},
                                    {g.neg(q[0]), g.neg(q[1])}};
    for (int i = 0; i < 5; ++i) {
        const NodeId args[] = {pure_args[i][0], pure_args[i][1], y[i]};
        outs.push_back(g.call_output(fn.f, 0, kNoBinding, g.intern_list(args)));
    }
    // Only q0 and q1 are marked pure; each y_i is the x of its own call.
    std::vector<std::uint8_t> flags(inputs.size(), 0);
    flags[0] = flags[1] = 1;
    // split compiles with the pure flags, so the calls go through the body's prolog. whole
    // compiles the same outputs without the flags.
    const Tape split = compile_tape(g, outs, inputs, std::span<const std::uint8_t>(flags));
    const Tape whole = compile_tape(g, outs, inputs);
    // The split tape must batch the five calls into a single CallProlog of body 0.
    ASSERT_NE(dump_tape(split).find("CallProlog(b0, 5 x"), std::string::npos) << dump_tape(split);
    ASSERT_TRUE(std::dynamic_pointer_cast<const VariantSet>(split.bodies.at(0)));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    for (int k = 0; k < 50; ++k) {
        std::vector<double> x(inputs.size());
        for (double& v : x) v = val(rng);
        const std::vector<double> a = testing::run(split, x), b = testing::run(whole, x);
        for (std::size_t o = 0; o < a.size(); ++o) EXPECT_SAME_DOUBLE(a[o], b[o]);
    }
    // Five variants: the base plus the four sign patterns of the two selects.
    EXPECT_EQ(std::dynamic_pointer_cast<const VariantSet>(split.bodies[0])->table()->n_variants(), 5u);
}

TEST(Variants, ADisabledPolicyKeepsEveryInstanceOnTheBase) {
    Fn fn = selects(2);
    auto made = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    // As these tests use them, the policy fields are: at most 64 variants, a 10 percent minimum
    // gain, variants disabled, and interpretation allowed.
    VariantSet set(made->table(), std::nullopt, VariantPolicy{64, 10, false, true});
    const std::vector<double> pure{1.0, -1.0}, args{1.0, -1.0, 0.5};
    const Instance r = run_instance(set, pure, args);
    // Index 0, the base, is written into the state, and no condition is ever built.
    EXPECT_EQ(r.state.back(), 0.0);
    EXPECT_EQ(set.table()->condition(), nullptr);
    EXPECT_SAME_DOUBLE(r.out[0], eval_whole(*set.table()->variant(0), args)[0]);
    // A set without a compiler whose policy refuses interpretation does the same.
    VariantSet uninterpreted(made->table(), std::nullopt, VariantPolicy{64, 10, true, false});
    // Answers 0 without building the condition, as the null check after it shows.
    EXPECT_EQ(uninterpreted.variant_index(pure), 0u);
    EXPECT_EQ(set.table()->condition(), nullptr);
}

TEST(Variants, ABodyWithoutPureConditionsRunsTheBase) {
    Fn fn(1);
    // The select's condition reads x, which is not pure.
    fn.define({fn.g.select(fn.gt0(fn.x), fn.un(UnaryKind::Exp, fn.p[0]), fn.x)});
    std::shared_ptr<const CompiledBody> base = fn.base();
    ASSERT_TRUE(base);
    VariantSet set(base);
    EXPECT_EQ(set.variant_index(std::vector<double>{2.0}), 0u);
    // A condition is built, but it has no program, so every pure row maps to the base.
    ASSERT_NE(set.table()->condition(), nullptr);
    EXPECT_FALSE(set.table()->condition()->program);
}

TEST(Variants, VariantsRunOnlyWhenTheEstimatedGainReachesThePolicy) {
    Fn fn = keep_or_drop();
    auto made = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    const std::vector<double> pure{-1.0};
    // Live nodes: 0, cmp, 1, select, mul; the all-false pattern keeps 1 and mul.
    EXPECT_EQ(made->variant_index(pure), 1u);
    // Of the 5 live nodes, the all-false pattern keeps 2 and drops 3, so the gain is 3/5 = 60
    // percent.
    EXPECT_EQ(made->table()->condition()->gain_percent, 60u);
    // A policy threshold of 60 accepts a 60 percent gain; a threshold of 61 refuses it, and the
    // pattern runs the base.
    VariantSet at(made->table(), std::nullopt, VariantPolicy{64, 60, true, true});
    EXPECT_EQ(at.variant_index(pure), 1u);
    VariantSet above(made->table(), std::nullopt, VariantPolicy{64, 61, true, true});
    EXPECT_EQ(above.variant_index(pure), 0u);
}

TEST(Variants, APatternWhoseVariantIsNoSmallerStaysOnTheBase) {
    Fn fn = keep_or_drop();
    auto set = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    // p0 = 2 and p0 = 3 give the same all-true pattern. Its variant keeps the select and is no
    // smaller, so the pattern is recorded once, with index 0 and no new variant.
    EXPECT_EQ(set->variant_index(std::vector<double>{2.0}), 0u);
    EXPECT_EQ(set->variant_index(std::vector<double>{3.0}), 0u);
    EXPECT_EQ(set->table()->n_variants(), 1u);
    {
        auto guard = set->table()->patterns_mutex.lock();
        ASSERT_EQ(set->table()->patterns.size(), 1u);
        const VariantTable::PatternEntry& e = set->table()->patterns.begin()->second;
        // The single pattern entry is settled rather than pending, and it points at the base.
        EXPECT_FALSE(e.pending);
        EXPECT_EQ(e.index, 0u);
    }
    // The else pattern does shrink the body, so it gets variant 1.
    EXPECT_EQ(set->variant_index(std::vector<double>{-2.0}), 1u);
    const std::vector<double> args{2.0, 0.75};
    const Instance r = run_instance(*set, std::span<const double>(args).first(1), args);
    // p0 = 2 > 0 selects p0, so the base gives 2 * 0.75 = 1.5.
    EXPECT_EQ(r.out[0], 1.5);
}

TEST(Variants, NanConditionsTakeTheThenBranchAndNegativeZeroTheElseBranch) {
    Fn fn(1);
    fn.define({fn.g.select(fn.p[0], fn.un(UnaryKind::Sin, fn.x), fn.un(UnaryKind::Cos, fn.x))});
    auto set = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    ASSERT_TRUE(set);
    const std::uint32_t then = set->variant_index(std::vector<double>{1.0});
    const std::uint32_t other = set->variant_index(std::vector<double>{0.0});
    EXPECT_NE(then, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(then, other);
    // A NaN condition takes the same pattern as 1.0, and -0.0 takes the same pattern as 0.0.
    EXPECT_EQ(set->variant_index(std::vector<double>{kNan}), then);
    EXPECT_EQ(set->variant_index(std::vector<double>{-0.0}), other);
    // An empty pure list panics, because one value is required per pure argument.
    EXPECT_EQ(panic_text([&] { (void)set->variant_index({}); }), "one value per pure argument");
    const double x = 0.3;
    // Each run must equal sin(x) or cos(x) exactly, according to the pattern its condition chose.
    EXPECT_SAME_DOUBLE(run_instance(*set, std::vector<double>{kNan}, std::vector<double>{kNan, x}).out[0],
                       unary_eval(UnaryKind::Sin, x));
    EXPECT_SAME_DOUBLE(run_instance(*set, std::vector<double>{-0.0}, std::vector<double>{-0.0, x}).out[0],
                       unary_eval(UnaryKind::Cos, x));
}

class RecordingObserver final : public PhaseObserver {
public:
    // Records each message with its level. When throws is set, it fails through fatal instead,
    // which raises a panic from inside the set's call.
    void record(std::uint32_t level, std::string_view message) override {
        if (throws) fatal("observer failed");
        records.emplace_back(level, std::string(message));
    }
    // enabled reports false for every level, yet the limit message below still arrives through
    // record.
    bool enabled(std::uint32_t) const override { return false; }
    std::vector<std::pair<std::uint32_t, std::string>> records;
    bool throws = false;
};

// Installs the observer for a single test and removes it on exit, so later tests see no observer.
struct ObserverScope {
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    ObserverScope() { install_phase_observer(observer); }
    ~ObserverScope() { install_phase_observer(nullptr); }
};

TEST(Variants, ABodyKeepsSixtyFourVariantsAndSaysSoOnce) {
    ObserverScope scope;
    Fn fn = selects(7);
    auto set = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    ASSERT_TRUE(set);
    std::vector<std::uint32_t> indices;
    for (std::uint32_t k = 0; k < 70; ++k) {
        std::vector<double> pure;
        // Bit b of k sets the sign of p_b; for example, k = 5 gives +, -, +, -, -, -, -.
        for (std::uint32_t b = 0; b < 7; ++b) pure.push_back((k >> b) & 1 ? 1.0 : -1.0);
        indices.push_back(set->variant_index(pure));
    }
    // 64 is the base plus 63 patterns, although seven selects offer 128 patterns.
    EXPECT_EQ(set->table()->n_variants(), 64u);
    // Patterns k = 0 to 62 get indices 1 to 63 in the order they are first seen. Patterns k = 63
    // to 69 find the table full and run the base.
    for (std::uint32_t k = 0; k < 63; ++k) EXPECT_EQ(indices[k], k + 1);
    for (std::uint32_t k = 63; k < 70; ++k) EXPECT_EQ(indices[k], 0u);
    // The limit is reported once, at level 1.
    ASSERT_EQ(scope.observer->records.size(), 1u);
    EXPECT_EQ(scope.observer->records[0],
              std::make_pair(1u, std::string("kelto: a body keeps 64 variants; later patterns run it whole")));
    // A pattern seen before keeps its index; the limit is not reported again.
    std::vector<double> first(7, -1.0);
    EXPECT_EQ(set->variant_index(first), 1u);
    EXPECT_EQ(scope.observer->records.size(), 1u);
}

TEST(Variants, AFailureWhileThePatternLockIsHeldPoisonsIt) {
    ObserverScope scope;
    scope.observer->throws = true;
    Fn fn = selects(1);
    auto made = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    // With room for the base only, the first new pattern reports the limit under the lock.
    VariantSet set(made->table(), std::nullopt, VariantPolicy{1, 10, true, true});
    // The observer's panic escapes while the pattern lock is held.
    EXPECT_EQ(panic_text([&] { (void)set.variant_index(std::vector<double>{1.0}); }), "observer failed");
    // The lock belongs to the shared table, so the original set's next lookup fails on the
    // poisoned lock with this unwrap panic.
    EXPECT_EQ(panic_text([&] { (void)made->variant_index(std::vector<double>{-1.0}); }),
              "called `Result::unwrap()` on an `Err` value");
}

TEST(Variants, StateValuesNameVariantsBySaturatingTruncation) {
    // 2^64 as a double.
    const double two64 = 18446744073709551616.0;
    // Truncation toward zero: NaN, negative values and anything below 1 give 0, 2.7 gives 2, and
    // values at or above 2^64, including infinity, saturate at the largest 64-bit value.
    EXPECT_EQ(variant_of_state(kNan), 0u);
    EXPECT_EQ(variant_of_state(-1.0), 0u);
    EXPECT_EQ(variant_of_state(-0.0), 0u);
    EXPECT_EQ(variant_of_state(-std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(variant_of_state(0.5), 0u);
    EXPECT_EQ(variant_of_state(2.7), 2u);
    EXPECT_EQ(variant_of_state(4294967296.5), 4294967296u);
    EXPECT_EQ(variant_of_state(two64 / 2), std::uint64_t{1} << 63);
    EXPECT_EQ(variant_of_state(two64), ~std::uint64_t{0});
    EXPECT_EQ(variant_of_state(std::numeric_limits<double>::infinity()), ~std::uint64_t{0});
}

TEST(Variants, MainRunsTheVariantItsStateNames) {
    Fn fn = selects(2);
    auto made = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    // Looking up all four sign patterns fills the table with four variants before the native form
    // is built.
    for (double a : {1.0, -1.0}) {
        for (double b : {1.0, -1.0}) (void)made->variant_index(std::vector<double>{a, b});
    }
    ASSERT_EQ(made->table()->n_variants(), 5u);
    FakeBackend backend;
    auto set = native_set(*made, backend.compiler(false));
    // The forms of the variants built so far are compiled with the set.
    EXPECT_EQ(backend.log.compiled.size(), 6u);  // five variants and the condition
    const std::vector<double> args{1.0, 1.0, 0.5};
    std::vector<double> state(set->state_len(), 0.0), work(set->work_len()), out(1);
    auto ran = [&](double index) {
        backend.log.entries.clear();
        // The index goes in the last state value, which is where main reads it.
        state.back() = index;
        set->main(args, state, work, out);
        EXPECT_EQ(backend.log.entries.size(), 1u);
        return backend.log.entries.empty() ? nullptr : backend.log.entries[0].tape;
    };
    // 2.7 truncates to variant 2, while -1 and NaN name the base.
    EXPECT_EQ(ran(2.7), tape_of(*set, 2));
    EXPECT_EQ(ran(-1.0), tape_of(*set, 0));
    EXPECT_EQ(ran(kNan), tape_of(*set, 0));
    // 64 is one past the last index that a 64-variant policy allows, and 1e300 saturates far
    // beyond it. Both panic instead of running a variant.
    EXPECT_EQ(panic_text([&] { ran(64.0); }), "a state laid out under another variant policy");
    EXPECT_EQ(panic_text([&] { ran(1e300); }), "a state laid out under another variant policy");
}

TEST(Variants, ABatchRunsEachVariantOnceWithItsOwnRows) {
    Fn fn = keep_or_drop();
    auto made = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    FakeBackend backend;
    auto set = native_set(*made, backend.compiler(false));
    const std::uint64_t ss = set->state_len();
    // p = -1, 1, -1 choose variants 1, 0, 1.
    const std::vector<double> pure{-1.0, 1.0, -1.0};
    std::vector<double> states(3 * ss, -9.0);
    // The layout has no remap and three instances, with one pure value per instance and ss state
    // values each. The main layout below takes two arguments per instance.
    set->prolog_batch(pure, states, BatchLayout{std::nullopt, 3, 1, ss});
    const std::vector<RunLog::Entry> prologs = backend.log.of("prolog_batch");
    // One call per variant, in index order: variant 0 on row 1, then variant 1 on rows 0 and 2.
    ASSERT_EQ(prologs.size(), 2u);
    EXPECT_EQ(prologs[0].tape, tape_of(*set, 0));
    EXPECT_EQ(prologs[0].rows, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(prologs[1].tape, tape_of(*set, 1));
    EXPECT_EQ(prologs[1].rows, (std::vector<std::uint64_t>{0, 2}));
    // The last value of each state records its instance's variant.
    EXPECT_EQ(states[0 * ss + ss - 1], 1.0);
    EXPECT_EQ(states[1 * ss + ss - 1], 0.0);
    EXPECT_EQ(states[2 * ss + ss - 1], 1.0);

    // The main part groups by the stored indices the same way.
    const std::vector<double> args{-1.0, 2.0, 1.0, 3.0, -1.0, 4.0};
    std::vector<double> out(3);
    set->main_batch(args, states, out, BatchLayout{std::nullopt, 3, 2, ss});
    const std::vector<RunLog::Entry> mains = backend.log.of("main_batch");
    ASSERT_EQ(mains.size(), 2u);
    EXPECT_EQ(mains[0].tape, tape_of(*set, 0));
    EXPECT_EQ(mains[0].rows, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(mains[1].rows, (std::vector<std::uint64_t>{0, 2}));
    // Row 0 has p = -1 and x = 2, so s = 1 and the output is 2. Row 1 has p = 1 and x = 3, so s =
    // 1 and the output is 3. Row 2 has p = -1 and x = 4, so the output is 4.
    EXPECT_EQ(out, (std::vector<double>{2.0, 3.0, 4.0}));

    // One variant for every instance: one call with the caller's layout.
    backend.log.entries.clear();
    // Rows 2 and 0 both hold p = -1, so a single variant serves them and the layout passes through
    // unchanged, rows 2 then 0.
    const std::uint32_t remap[] = {2, 0};
    set->prolog_batch(pure, states, BatchLayout{remap, 0, 1, ss});
    ASSERT_EQ(backend.log.of("prolog_batch").size(), 1u);
    EXPECT_EQ(backend.log.of("prolog_batch")[0].rows, (std::vector<std::uint64_t>{2, 0}));

    // A stored index the policy does not allow stops the batch.
    states[1 * ss + ss - 1] = 70.0;
    // 64 is the policy's limit, and 70 lies past it.
    EXPECT_EQ(panic_text([&] { set->main_batch(args, states, out, BatchLayout{std::nullopt, 3, 2, ss}); }),
              "index out of bounds: the len is 64 but the index is 70");
}

// The index a state carries is clamped to 32 bits. When every instance names
// the same index the variant lookup refuses one past the policy; when they
// differ, the grouping does, before any variant runs.
TEST(Variants, ABatchRefusesIndicesThePolicyDoesNotAllow) {
    Fn fn = keep_or_drop();
    auto made = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    ASSERT_EQ(made->variant_index(std::vector<double>{-1.0}), 1u);
    FakeBackend backend;
    auto set = native_set(*made, backend.compiler(false));
    const std::uint64_t ss = set->state_len();
    // Two state values per instance, the second of which is the index.
    ASSERT_EQ(ss, 2u);
    struct Case {
        double index[3];
        const char* failure;  // null: the batch runs
        std::size_t groups;
    };
    // When indices are mixed, grouping fails on the index clamped to 32 bits: 1e300 and 2^32 both
    // give 4294967295. When all indices are the same out-of-range value, the lookup of that one
    // variant fails. NaN, -1 and 0.5 all give 0, so they form one group. 1.7 and 1.0 give 1, which
    // together with 0.0 makes two groups.
    const Case cases[] = {
        {{1.0, 70.0, 1.0}, "index out of bounds: the len is 64 but the index is 70", 0},
        {{0.0, 1.0, 1e300}, "index out of bounds: the len is 64 but the index is 4294967295", 0},
        {{4294967296.0, 0.0, 0.0}, "index out of bounds: the len is 64 but the index is 4294967295", 0},
        {{70.0, 70.0, 70.0}, "a state laid out under another variant policy", 0},
        {{1e300, 4294967296.0, 1e300}, "a state laid out under another variant policy", 0},
        {{kNan, -1.0, 0.5}, nullptr, 1},
        {{1.7, 0.0, 1.0}, nullptr, 2},
    };
    const std::vector<double> args{-1.0, 2.0, -1.0, 3.0, -1.0, 4.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index[0]);
        // Each state has two values, and only the second one, the index, varies by case.
        std::vector<double> states{1.0, c.index[0], 1.0, c.index[1], 1.0, c.index[2]};
        std::vector<double> out(3, -7.0);
        backend.log.entries.clear();
        const std::string failure =
            panic_text([&] { set->main_batch(args, states, out, BatchLayout{std::nullopt, 3, 2, ss}); });
        EXPECT_EQ(failure, c.failure != nullptr ? c.failure : "<no panic>");
        EXPECT_EQ(backend.log.of("main_batch").size(), c.groups);
        if (c.failure != nullptr) {
            // A refused batch writes no output.
            EXPECT_EQ(out, std::vector<double>(3, -7.0));
        } else {
            // With p = -1 the select yields 1 on every path, so each output is its x: 2, 3 and 4.
            EXPECT_EQ(out, (std::vector<double>{2.0, 3.0, 4.0}));
        }
    }
}

// A job that runs inside the spawner's call finds the pattern lock free: the
// pattern is marked pending first, then handed over.
TEST(Variants, ASpawnerMayRunEachJobAtOnce) {
    // The watchdog bounds the test at 30 seconds, so a deadlock on the pattern lock fails the test
    // instead of hanging it.
    jit::testing_support::Watchdog watchdog(std::chrono::seconds(30));
    Fn fn = keep_or_drop();
    auto made = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    FakeBackend backend;
    auto set = native_set(*made, backend.inline_compiler());
    const std::vector<double> pure{-1.0};
    // The condition, then the condition's native form and the pattern's
    // variant, then the variant's native form; each answer is the one of the
    // background path, whose work is now done.
    EXPECT_EQ(set->variant_index(pure), 0u);
    ASSERT_NE(set->table()->condition(), nullptr);
    EXPECT_EQ(set->variant_index(pure), 0u);
    // Variant 1 is now in the table, and its pattern entry is settled.
    EXPECT_EQ(set->table()->n_variants(), 2u);
    {
        auto guard = set->table()->patterns_mutex.lock();
        ASSERT_EQ(set->table()->patterns.size(), 1u);
        const VariantTable::PatternEntry& e = set->table()->patterns.begin()->second;
        EXPECT_FALSE(e.pending);
        EXPECT_EQ(e.index, 1u);
    }
    // The third lookup answers 1, once the variant's native form exists.
    EXPECT_EQ(set->variant_index(pure), 1u);
    // Four jobs, one for each step listed above.
    EXPECT_EQ(set->jobs_finished(), 4u);
    // The other pattern's variant is no smaller: recorded as the base.
    EXPECT_EQ(set->variant_index(std::vector<double>{2.0}), 0u);
    EXPECT_EQ(set->variant_index(std::vector<double>{2.0}), 0u);
    // The two lookups for p0 = 2 add a single job between them.
    EXPECT_EQ(set->jobs_finished(), 5u);
    const std::vector<double> args{-1.0, 0.5};
    // With p0 = -1, variant 1 gives 1 * 0.5 = 0.5. With p0 = 2 the base runs and gives 2 * 0.5 =
    // 1.0.
    EXPECT_EQ(run_instance(*set, pure, args).out[0], 0.5);
    EXPECT_EQ(run_instance(*set, std::vector<double>{2.0}, std::vector<double>{2.0, 0.5}).out[0], 1.0);
}

TEST(Variants, ANativeFormLooksUpPatternsTheInterpretedSetAdded) {
    Fn fn = keep_or_drop();
    auto made = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    EXPECT_EQ(made->variant_index(std::vector<double>{-1.0}), 1u);
    FakeBackend backend;
    const NativeCompiler compiler = backend.compiler(false);
    auto set = native_set(*made, compiler);
    // The native form shares the table. The pattern that the interpreted set added is therefore
    // already there, with index 1 and no new variant.
    EXPECT_EQ(set->table(), made->table());
    EXPECT_EQ(set->variant_index(std::vector<double>{-1.0}), 1u);
    EXPECT_EQ(set->table()->n_variants(), 2u);
    // The form a set hands out for a key is cached in the set's own cache.
    NativeBuild built = set->extern_cache()->get_or_compile(5, set, compiler, CompileConfig{});
    EXPECT_TRUE(std::dynamic_pointer_cast<const VariantSet>(built.body));
    // A policy carried by the compiler replaces the set's own.
    NativeCompiler limited = compiler;
    // With variants disabled by the compiler's policy, the same pattern now answers 0.
    limited.variant_policy = VariantPolicy{64, 10, false, true};
    EXPECT_EQ(native_set(*made, limited)->variant_index(std::vector<double>{-1.0}), 0u);
}

TEST(Variants, BackgroundJobsFillInWhatTheSetAnswersZeroForMeanwhile) {
    Fn fn = keep_or_drop();
    auto made = std::dynamic_pointer_cast<const VariantSet>(fn.body());
    FakeBackend backend;
    auto set = native_set(*made, backend.compiler(true));
    EXPECT_EQ(backend.log.compiled.size(), 1u);  // the base, on the constructing thread
    const std::vector<double> pure{-1.0};

    // No condition yet: one job builds it, however often asked.
    EXPECT_EQ(set->variant_index(pure), 0u);
    EXPECT_EQ(set->variant_index(pure), 0u);
    EXPECT_EQ(backend.run_jobs(), 1u);
    ASSERT_NE(set->table()->condition(), nullptr);
    EXPECT_EQ(set->jobs_finished(), 1u);

    // Then the condition's native form and the pattern's variant, in the background.
    EXPECT_EQ(set->variant_index(pure), 0u);
    EXPECT_EQ(set->variant_index(pure), 0u);  // pending
    EXPECT_EQ(backend.run_jobs(), 2u);
    EXPECT_EQ(set->table()->n_variants(), 2u);

    // Then the variant's native form.
    EXPECT_EQ(set->variant_index(pure), 0u);
    EXPECT_EQ(backend.run_jobs(), 1u);
    // Four jobs in all, the same four as with the spawner that runs each job at once.
    EXPECT_EQ(set->jobs_finished(), 4u);
    backend.log.entries.clear();
    // With every job done, the pattern gets its variant without queuing a new job.
    EXPECT_EQ(set->variant_index(pure), 1u);
    // The pattern now comes from the condition's native form.
    ASSERT_EQ(backend.log.entries.size(), 1u);
    // The single logged call is an eval of the condition's native form; the lookup runs no
    // variant.
    EXPECT_EQ(backend.log.entries[0].op, "eval");
    EXPECT_EQ(backend.run_jobs(), 0u);

    const std::vector<double> args{-1.0, 0.5};
    // With p0 = -1, variant 1 gives 1 * 0.5 = 0.5, which is the base's answer too.
    EXPECT_EQ(run_instance(*set, pure, args).out[0], 0.5);
}

}  // namespace
}  // namespace kelto
