// Calls of callee bodies from generated code: staged and listed arguments,
// groups of batched calls, native callee bodies shared through the extern
// cache, and failures of callees parked by the call callbacks and raised by
// the runner.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "x86/cpu_flags.h"
#include "compile/compile.h"
#include "compile/variant.h"
#include "graph/graph.h"
#include "graph_symbols.h"
#include "host/host.h"
#include "pipeline/native.h"
#include "runtime/native_body.h"
#include "panic_text.h"
#include "semantics/semantics.h"
#include "tape/call.h"
#include "tape/compiled_body.h"
#include "tape/cost.h"
#include "tape_builder.h"
#include "threads/thread_pool.h"

namespace kelto {
namespace {

using namespace kelto::testing;

// Evaluates as the body it wraps; fails with "a callee refuses a negative
// argument" when its first argument is negative.
// A stateless body that evaluates as the body it wraps; what a subclass adds
// goes around eval_with_work.
class WrappingBody : public FunctionBody {
public:
    explicit WrappingBody(std::shared_ptr<const FunctionBody> inner) : inner_(std::move(inner)) {}

    std::uint64_t n_outputs() const override { return inner_->n_outputs(); }
    std::uint64_t work_len() const override { return inner_->work_len(); }
    void eval_with_work(std::span<const double> a, std::span<double> w, std::span<double> o) const override {
        inner_->eval_with_work(a, w, o);
    }
    std::uint64_t state_len() const override { return 0; }
    std::span<const std::uint8_t> pure_flags() const override { return {}; }
    void prolog(std::span<const double>, std::span<double>, std::span<double>) const override {}
    void main(std::span<const double> a, std::span<const double>, std::span<double> w,
              std::span<double> o) const override {
        eval_with_work(a, w, o);
    }
    std::optional<std::vector<std::uint32_t>> main_inputs() const override { return std::nullopt; }
    std::shared_ptr<const Tape> tape() const override { return nullptr; }
    ExternCache* extern_cache() const override { return nullptr; }

private:
    std::shared_ptr<const FunctionBody> inner_;
};

class PickyBody final : public WrappingBody {
public:
    using WrappingBody::WrappingBody;
    mutable std::atomic<int> calls{0};

    void eval_with_work(std::span<const double> a, std::span<double> w, std::span<double> o) const override {
        ++calls;
        if (a[0] < 0) fatal("a callee refuses a negative argument");
        WrappingBody::eval_with_work(a, w, o);
    }
};

// A tape that computes s0 = i0 + i1 and s1 = i0 * i1, then calls body 0 on K
// instances whose arguments cycle through s0, s1, i0, i1 (so both values
// computed just before the call and inputs are read), as `groups` calls of a
// stage when groups > 1. Every output of every instance is a tape output.
Tape call_tape(std::shared_ptr<const FunctionBody> body, std::uint32_t k, std::uint32_t groups = 1) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), 0);
    b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(1)), 1);
    const ValueRef cycle[] = {S(0), S(1), I(0), I(1)};
    const auto n_out = static_cast<std::uint32_t>(body->n_outputs());
    std::uint32_t slot = 2, gather = 0, arg = 0;
    for (std::uint32_t g = 0; g < groups; ++g) {
        std::vector<std::uint32_t> args;
        for (std::uint32_t i = 0; i < 2 * k; ++i) args.push_back(cycle[arg++ % 4].raw);
        CallOp c{0, b.words(args), k, 2, 2, kNone, n_out, kNone, gather};
        b.op(TapeOp::call(c), slot, k * n_out);
        for (std::uint32_t o = 0; o < k * n_out; ++o) b.out(S(slot + o));
        slot += k * n_out;
        gather += 2 * k;
    }
    if (groups > 1) b.t.stages = {Stage{0, 2, 2 + groups}};
    b.gather(gather);
    b.t.n_inputs = 2;
    b.t.scratch_len = body->work_len();
    b.t.bodies.push_back(std::move(body));
    return std::move(b.t);
}

std::unique_ptr<jit::NativeProgram> compile(const Tape& tape) {
    jit::CompileResult r = jit::compile_native_program(tape, jit::CompileConfig::for_programs());
    if (!r.ok()) {
        ADD_FAILURE() << r.error().debug_text();
        return nullptr;
    }
    return std::move(r.value());
}

std::vector<double> native(const jit::NativeProgram& p, const std::vector<double>& inputs) {
    std::vector<double> work(p.work_len(), 0.0), out(p.output_map.size());
    p.run(inputs, work, out);
    return out;
}

struct CallCase {
    const char* name;
    std::uint32_t instances;
    std::uint32_t groups;
    bool listed;  // arguments handed to the callee side as a list
};

class NativeCalls : public ::testing::TestWithParam<CallCase> {};

TEST_P(NativeCalls, ResultsAndDescriptorsMatchTheInterpreter) {
    const CallCase& c = GetParam();
    const Tape tape = call_tape(g_body(), c.instances, c.groups);
    auto program = compile(tape);
    ASSERT_TRUE(program);
    for (const std::vector<double>& x : {std::vector<double>{0.5, -3.0}, std::vector<double>{NAN, 2.0}}) {
        const std::vector<double> want = run(tape, x), got = native(*program, x);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t j = 0; j < got.size(); ++j) EXPECT_SAME_DOUBLE(got[j], want[j]);
    }
    ASSERT_EQ(program->chunk_descriptors.size(), 1u);
    const auto& calls = program->chunk_descriptors[0].first;
    ASSERT_EQ(calls.size(), c.groups);
    for (const jit::CallDescriptor& d : calls) {
        EXPECT_EQ(d.instances, c.instances);
        EXPECT_EQ(d.refs_per_instance, 2u);
        EXPECT_EQ(d.inputs_len, c.instances > 1 ? 2u : 0u);  // one instance reads s0 and s1 only
        EXPECT_EQ(d.arg_refs != 0, c.listed);
        EXPECT_EQ(d.positions, 0u);
        EXPECT_EQ(d.values_len, tape.n_slots);
    }
    // The callee is the body's native form, cached in the body's extern cache.
    ASSERT_EQ(program->callees.size(), 1u);
    EXPECT_NE(dynamic_cast<const jit::NativeBody*>(program->callees[0].get()), nullptr);
    EXPECT_EQ(tape.bodies[0]->extern_cache()->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NativeCalls,
    ::testing::Values(CallCase{"one_instance", 1, 1, false}, CallCase{"staged_62_references", 31, 1, false},
                      CallCase{"listed_64_references", 32, 1, true}, CallCase{"group_of_three", 2, 3, false},
                      CallCase{"listed_group", 40, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A point's estimated cost counts a call by its callee's ops per instance,
// so that a few points of a program calling a large body go to the worker
// pool rather than stay on the calling thread.
TEST(NativeCalls, APointCostsWhatItsCalleesDo) {
    auto body = g_body();
    const std::uint64_t body_ops = body->tape()->ops.size();
    for (std::uint32_t k : {1u, 10u, 300u}) {
        auto program = compile(call_tape(body, k));
        ASSERT_TRUE(program);
        // The Add and the Mul, then the call: its own share and k instances.
        EXPECT_EQ(program->point_cost, 2 + kCallOpCost + k * body_ops) << k;
    }
}

// Callee tapes over inputs i0 ... for the cost cases; each leaves its one
// output in the last slot it writes.
struct CalleeCase {
    const char* name;
    std::uint32_t n_inputs;
    std::uint32_t host_ops;  // ops that cost more than an inline op
    Tape (*tape)();
};

// Five steps of v <- sin(v * i1 + i0).
Tape sine_chain() {
    TapeBuilder b;
    ValueRef v = I(0);
    for (std::uint32_t s = 0; s < 5; ++s) {
        b.op(TapeOp::mul_add(v, I(1), I(0)), 2 * s);
        b.op(TapeOp::unary(UnaryKind::Sin, S(2 * s)), 2 * s + 1);
        v = S(2 * s + 1);
    }
    b.out(v);
    b.t.n_inputs = 2;
    return std::move(b.t);
}

// Functions of every cost class through the host: exp, erf, lgamma, tgamma,
// atan2, pow, fmod and hypot, then sqrt inline.
Tape host_functions() {
    TapeBuilder b;
    b.op(TapeOp::unary(UnaryKind::Exp, I(0)), 0);
    b.op(TapeOp::unary(UnaryKind::Erf, S(0)), 1);
    b.op(TapeOp::unary(UnaryKind::Lgamma, S(1)), 2);
    b.op(TapeOp::unary(UnaryKind::Tgamma, S(2)), 3);
    b.op(TapeOp::binary(BinaryKind::Atan2, S(3), I(1)), 4);
    b.op(TapeOp::binary(BinaryKind::Powf, S(4), I(1)), 5);
    b.op(TapeOp::binary(BinaryKind::Mod, S(5), I(1)), 6);
    b.op(TapeOp::binary(BinaryKind::Hypot, S(6), I(0)), 7);
    b.op(TapeOp::unary(UnaryKind::Sqrt, S(7)), 8);
    b.out(S(8));
    b.t.n_inputs = 2;
    return std::move(b.t);
}

// Powers multiplied out and through the host, a maximum through the host, a
// sum and a dot product.
Tape powers_and_lists() {
    TapeBuilder b;
    b.op(TapeOp::powi(I(0), 3), 0);
    b.op(TapeOp::powi(I(1), 101), 1);
    b.op(TapeOp::reduce(ReduceKind::Max, b.refs({S(0), S(1), I(0), I(1)}), 4), 2);
    b.op(TapeOp::reduce(ReduceKind::Sum, b.refs({S(2), S(1), I(0)}), 3), 3);
    b.op(TapeOp::dot(b.refs({S(3), S(2), I(0), I(1)}), 2), 4);
    b.out(S(4));
    b.t.n_inputs = 2;
    return std::move(b.t);
}

// An 8 x 8 matrix-vector product of inputs i0 ... i63 and i64 ... i71, summed.
Tape matrix_vector() {
    TapeBuilder b;
    GemvOp g;
    g.a = BlockOperand{BlockMode::InputRun, 0};
    g.x = BlockOperand{BlockMode::InputRun, 64};
    g.rows = 8;
    g.cols = 8;
    b.op(TapeOp::gemv(g), 0, 8);
    b.op(TapeOp::reduce(ReduceKind::Sum, b.refs({S(0), S(1), S(2), S(3), S(4), S(5), S(6), S(7)}), 8), 8);
    b.out(S(8));
    b.t.n_inputs = 72;
    return std::move(b.t);
}

// Two instances of the sine chain on (i0, i1) and (i1, i0), multiplied: a
// callee's own calls count as the caller's do.
Tape nested_call() {
    auto inner = std::make_shared<const CompiledBody>(std::make_shared<const Tape>(sine_chain()),
                                                      std::vector<std::uint8_t>{}, 1);
    TapeBuilder b;
    CallOp c{0, b.refs({I(0), I(1), I(1), I(0)}), 2, 2, 2, kNone, 1, kNone, 0};
    b.op(TapeOp::call(c), 0, 2);
    b.op(TapeOp::binary_ref(OpKind::Mul, S(0), S(1)), 2);
    b.out(S(2));
    b.gather(4);
    b.t.n_inputs = 2;
    b.t.scratch_len = inner->work_len();
    b.t.bodies.push_back(std::move(inner));
    return std::move(b.t);
}

class CallCosts : public ::testing::TestWithParam<std::tuple<CalleeCase, std::uint32_t>> {};

// A call's share of a point is its own and its instances times what the
// callee's ops cost as the ops of a program; host functions, reductions,
// dense kernels and nested calls weighed alike on both sides. The
// interpreter's cost of the call (what the parallel hook is given) is the
// instances' share, walked over the tape instead of the lowered program.
TEST_P(CallCosts, ACallCostsItsInstancesTimesItsCalleesOpsInline) {
    const auto& [c, k] = GetParam();
    const std::shared_ptr<const Tape> callee = std::make_shared<const Tape>(c.tape());
    auto inline_program = compile(*callee);
    ASSERT_TRUE(inline_program);
    const std::uint64_t per_instance = inline_program->point_cost;
    // An op through the host weighs more than an inline op.
    EXPECT_GE(per_instance, callee->ops.size() + c.host_ops) << per_instance;

    auto body = std::make_shared<const CompiledBody>(callee, std::vector<std::uint8_t>{}, 1);
    EXPECT_EQ(body->cost(CallMode::Eval), per_instance);
    TapeBuilder b;
    std::vector<std::uint32_t> args;
    for (std::uint32_t j = 0; j < k; ++j) {
        for (std::uint32_t i = 0; i < c.n_inputs; ++i) args.push_back(I(i).raw);
    }
    CallOp call{0, b.words(args), k, c.n_inputs, c.n_inputs, kNone, 1, kNone, 0};
    b.op(TapeOp::call(call), 0, k);
    for (std::uint32_t j = 0; j < k; ++j) b.out(S(j));
    b.gather(std::uint64_t(k) * c.n_inputs);
    b.t.n_inputs = c.n_inputs;
    b.t.scratch_len = body->work_len();
    b.t.bodies.push_back(body);
    auto caller = compile(b.t);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->point_cost, kCallOpCost + k * per_instance);
    const std::optional<CallFootprint> f = call_footprint(b.t, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cost, k * per_instance);
}

constexpr CalleeCase kCalleeCases[] = {
    {"sine_chain", 2, 5, sine_chain},
    {"host_functions", 2, 8, host_functions},
    {"powers_and_lists", 2, 2, powers_and_lists},
    {"matrix_vector", 72, 1, matrix_vector},
    {"nested_call", 2, 1, nested_call},
};

INSTANTIATE_TEST_SUITE_P(Callees, CallCosts,
                         ::testing::Combine(::testing::ValuesIn(kCalleeCases), ::testing::Values(1u, 3u, 40u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_x" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(NativeCalls, CallersShareOneNativeFormOfACallee) {
    auto body = g_body();
    const Tape a = call_tape(body, 1), b = call_tape(body, 4);
    auto pa = compile(a), pb = compile(b);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->callees[0], pb->callees[0]);
    EXPECT_EQ(body->extern_cache()->size(), 1u);
    // Another configuration is another form.
    jit::CompileConfig other = jit::CompileConfig::for_programs();
    other.chunk_ops = 7;
    jit::CompileResult pc = jit::compile_native_program(a, other);
    ASSERT_TRUE(pc.ok());
    EXPECT_NE(pc.value()->callees[0], pa->callees[0]);
    EXPECT_EQ(body->extern_cache()->size(), 2u);
}

TEST(NativeCalls, TheCompilerHandleFilesVariantsWithoutTheBackgroundTerm) {
    const jit::CompileConfig config = jit::CompileConfig::for_programs();
    const NativeCompiler compiler = jit::native_compiler(config);
    EXPECT_EQ(compiler.key, (1024ull << 32) ^ 65537ull);
    EXPECT_TRUE(static_cast<bool>(compiler.spawn));
    jit::CompileConfig quiet = config;
    quiet.background_compile = 0;
    EXPECT_FALSE(static_cast<bool>(jit::native_compiler(quiet).spawn));
    // The compile function owns its config: it outlives the handle it came from.
    auto compile_body = [&] { return jit::native_compiler(config).compile; }();
    auto native = compile_body(*g_body()->tape(), {}, 2);
    ASSERT_TRUE(native);
    std::vector<double> out(2);
    native->eval(std::vector<double>{3.0, 4.0}, out);
    EXPECT_EQ(out, (std::vector<double>{13.0, -1.0}));
}

TEST(NativeCalls, SpawnedJobsCompileBodiesOnTheCompilePool) {
    std::promise<std::pair<std::string, std::vector<double>>> done;
    {
        // The job keeps what it compiles and the compile function alive by
        // itself: the handle and the body are gone before it runs.
        const NativeCompiler compiler = jit::native_compiler(jit::CompileConfig::for_programs());
        std::shared_ptr<const Tape> tape = g_body()->tape();
        compiler.spawn([tape, compile = compiler.compile, &done] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::shared_ptr<const FunctionBody> body = compile(*tape, {}, 2);
            std::vector<double> out(2);
            if (body) body->eval(std::vector<double>{3.0, 4.0}, out);
            done.set_value({name, out});
        });
    }
    auto [name, out] = done.get_future().get();
    EXPECT_EQ(name.rfind("kelto-jit-", 0), 0u) << name;
    EXPECT_NE(name, "kelto-jit-queue");
    EXPECT_EQ(out, (std::vector<double>{13.0, -1.0}));
}

// A callee failing inside generated code: the chunk finishes, the runner
// raises the callee's own failure, and the program evaluates again afterwards.
struct FailCase {
    const char* name;
    std::uint32_t instances;
    std::uint32_t groups;
    double x0;               // first input of the failing run (the second is 2)
    int calls_when_failing;  // callee calls made by a failing run
};

class NativeCallFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(NativeCallFailures, TheRunnerRaisesTheCalleesFailure) {
    const FailCase& c = GetParam();
    auto picky = std::make_shared<const PickyBody>(g_body());
    const Tape tape = call_tape(picky, c.instances, c.groups);
    auto program = compile(tape);
    ASSERT_TRUE(program);
    EXPECT_EQ(program->callees[0], tape.bodies[0]);  // a body without tape or cache is its own native form
    const std::string want = panic_text([&] { (void)run(tape, {c.x0, 2.0}); });
    EXPECT_EQ(want, "a callee refuses a negative argument");
    picky->calls = 0;
    EXPECT_EQ(panic_text([&] { (void)native(*program, {c.x0, 2.0}); }), want);
    EXPECT_EQ(picky->calls.load(), c.calls_when_failing);
    EXPECT_EQ(jit::take_host_error(), nullptr);  // the runner took it
    EXPECT_EQ(native(*program, {3.0, 2.0}), run(tape, {3.0, 2.0}));
    // A batch of points stops at the failing one, on whichever thread ran it:
    // a small one runs on the calling thread, a large one on the worker pool.
    std::vector<double> many;
    EXPECT_EQ(panic_text([&] { program->eval_many(std::vector<double>{3.0, 2.0, c.x0, 2.0}, 2, many); }), want);
    std::vector<double> large;
    for (int i = 0; i < 100000; ++i) large.insert(large.end(), {3.0, 2.0});
    large[2 * 77777] = c.x0;
    EXPECT_EQ(panic_text([&] { program->eval_many(large, 2, many); }), want);
    program->eval_many(std::vector<double>{3.0, 2.0, 3.0, 2.0}, 2, many);
    const std::vector<double> one = run(tape, {3.0, 2.0});
    EXPECT_EQ(std::vector<double>(many.begin(), many.begin() + one.size()), one);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NativeCallFailures,
    // A single call fails at its one instance (s0 = -3). With x0 = -1 the
    // first row (s0 = 1) runs and the second (i0 = -1) fails; the later calls
    // of a group do not run.
    ::testing::Values(FailCase{"single_call", 1, 1, -5.0, 1}, FailCase{"group", 2, 3, -1.0, 2},
                      FailCase{"batch", 2, 1, -1.0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeCallFailures, TheFirstParkedFailureWins) {
    jit::stash_host_error(std::make_exception_ptr(std::runtime_error("first")));
    jit::stash_host_error(std::make_exception_ptr(std::runtime_error("second")));
    std::exception_ptr e = jit::take_host_error();
    ASSERT_NE(e, nullptr);
    try {
        std::rethrow_exception(e);
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "first");
    }
    EXPECT_EQ(jit::take_host_error(), nullptr);
}

// Names of this process's threads.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

// h(p, x) with p pure: a long chain of x when p > 0, else x + 1. A caller
// with a pure first input calls it on p = a0 and p = -a0, so one batch holds
// instances of both patterns.
Tape program_calling_variants() {
    Graph g;
    const NodeId p = g.sym("p"), x = g.sym("x");
    NodeId chain = x;
    for (int i = 0; i < 24; ++i) chain = g.add(g.unary(UnaryKind::Sin, g.mul(chain, x)), g.constant(0.25 * i));
    const NodeId h_out[] = {g.select(g.cmp(CmpKind::Gt, p, g.zero()), chain, g.add(x, g.one()))};
    const SymbolId params[] = {symbol_of(g, p), symbol_of(g, x)};
    const FuncId h = g.register_func("h", params, h_out);
    g.func(h).param_kinds[0].tag = 2;
    const NodeId a0 = g.sym("a0"), a1 = g.sym("a1");
    const NodeId first[] = {a0, a1}, second[] = {g.neg(a0), g.mul(a1, a1)};
    const NodeId outs[] = {g.call_output(h, 0, kNoBinding, g.intern_list(first)),
                           g.call_output(h, 0, kNoBinding, g.intern_list(second))};
    const SymbolId inputs[] = {symbol_of(g, a0), symbol_of(g, a1)};
    const std::uint8_t pure[] = {1, 0};
    return compile_tape(g, outs, inputs, pure);
}

// Variants of a native callee compile on the compile queue; the caller's
// results are the interpreter's before, while and after they become ready.
// The interpreter runs a second compile of the same program: its variant set
// would otherwise build the shared table's condition and variants itself.
TEST(NativeVariants, BackgroundVariantsKeepResultsAndRunOnTheQueue) {
    const Tape tape = program_calling_variants(), oracle = program_calling_variants();
    ASSERT_EQ(tape.bodies.size(), 1u);
    ASSERT_TRUE(std::dynamic_pointer_cast<const VariantSet>(tape.bodies[0]));
    auto program = compile(tape);
    ASSERT_TRUE(program);
    auto native_set = std::dynamic_pointer_cast<const VariantSet>(program->callees[0]);
    ASSERT_TRUE(native_set);
    EXPECT_NE(native_set, tape.bodies[0]);
    EXPECT_EQ(native_set->table(), std::dynamic_pointer_cast<const VariantSet>(tape.bodies[0])->table());

    const std::vector<std::vector<double>> points = {{1.5, 0.3}, {-1.5, 0.7}, {0.0, -0.2}, {NAN, 2.0}};
    auto check_all = [&] {
        for (const std::vector<double>& x : points) {
            const std::vector<double> want = run(oracle, x), got = native(*program, x);
            for (std::size_t j = 0; j < got.size(); ++j) EXPECT_SAME_DOUBLE(got[j], want[j]);
        }
    };
    std::set<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each evaluation may queue the next jobs: the condition, its native form,
    // the variant of each of the two patterns, the variants' native forms.
    while (native_set->jobs_finished() < 6 && std::chrono::steady_clock::now() < deadline) {
        check_all();
        const std::set<std::string> now = thread_names();
        seen.insert(now.begin(), now.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(native_set->jobs_finished(), 6u);
    EXPECT_TRUE(seen.count("kelto-jit-queue")) << "no queue thread seen";
    EXPECT_TRUE(seen.count("kelto-jit-0")) << "no compile pool thread seen";
    EXPECT_EQ(native_set->table()->n_variants(), 3u);
    // Both patterns now run their own native variants.
    EXPECT_NE(native_set->variant_index(std::vector<double>{1.5}), 0u);
    EXPECT_NE(native_set->variant_index(std::vector<double>{-1.5}), 0u);
    check_all();
}

TEST(NativeBody, OperationsMatchTheCompiledBody) {
    auto body = g_body();
    jit::NativeResult<std::shared_ptr<const FunctionBody>> built =
        jit::compile_native_body(*body->tape(), {}, 2, jit::CompileConfig::for_programs());
    ASSERT_TRUE(built.ok());
    const FunctionBody& native = *built.value();
    EXPECT_EQ(native.n_outputs(), 2u);
    EXPECT_EQ(native.tape(), nullptr);
    EXPECT_EQ(native.extern_cache(), nullptr);
    EXPECT_FALSE(native.main_inputs().has_value());
    const std::vector<double> args{1.5, -2.0, 0.0, 4.0, NAN, 1.0};
    std::vector<double> want(6), got(6);
    body->eval_batch(args, 3, 2, want);
    native.eval_batch(args, 3, 2, got);
    for (std::size_t j = 0; j < 6; ++j) EXPECT_SAME_DOUBLE(got[j], want[j]);
    std::vector<double> work(native.work_len() - 1);  // one short of the program: no argument area
    EXPECT_NE(panic_text([&] { native.eval_with_work(std::vector<double>{1, 2}, work, got); }).find("range end index"),
              std::string::npos);
}

TEST(NativeBody, PrologFillsPureArgumentsAndMainFinishes) {
    // h(p, q) = p * p + q with p pure: the prolog keeps p * p as the state.
    const Tape tape = square_prolog_tape();
    const std::uint8_t flags[] = {1, 0};
    jit::NativeResult<std::shared_ptr<const FunctionBody>> built =
        jit::compile_native_body(tape, flags, 1, jit::CompileConfig::for_programs());
    ASSERT_TRUE(built.ok());
    const FunctionBody& h = *built.value();
    EXPECT_EQ(h.state_len(), 1u);
    std::vector<double> work(h.work_len()), state{-1.0, 99.0}, out(1);
    h.prolog(std::vector<double>{3.0, 7.0}, work, state);
    EXPECT_EQ(state, (std::vector<double>{9.0, 99.0}));
    h.main(std::vector<double>{3.0, 0.5}, state, work, out);
    EXPECT_EQ(out[0], 9.5);
    EXPECT_EQ(panic_text([&] { h.prolog(std::vector<double>{}, work, state); }), "one value per pure argument");
    std::vector<double> short_work(h.work_len() - 3);
    EXPECT_EQ(panic_text([&] { h.prolog(std::vector<double>{3.0}, short_work, state); }), "mid > len");
}

// The work buffer is the one-lane program's work, then the argument area of
// the prolog: one value per pure flag, none for a body without pure arguments.
TEST(NativeBody, WorkIsTheProgramsThenOneValuePerPureFlag) {
    struct Case {
        const char* name;
        Tape tape;
        std::vector<std::uint8_t> flags;
    };
    const Case cases[] = {
        {"two inputs, no pure flags", Tape(*g_body()->tape()), {}},
        {"two inputs, one pure", square_prolog_tape(), {1, 0}},
        {"two inputs, none pure", square_prolog_tape(), {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jit::NativeResult<std::shared_ptr<const FunctionBody>> built =
            jit::compile_native_body(c.tape, c.flags, c.tape.outputs.size(), jit::CompileConfig::for_programs());
        ASSERT_TRUE(built.ok());
        auto native = std::dynamic_pointer_cast<const jit::NativeBody>(built.value());
        ASSERT_TRUE(native);
        EXPECT_EQ(native->work_len(), native->program().work_len() + c.flags.size());
        // The interpreted body of the same tape and flags runs in a buffer of
        // its own size and computes the same outputs from the native one's.
        const CompiledBody interpreted(std::make_shared<const Tape>(c.tape), c.flags, c.tape.outputs.size());
        const std::vector<double> args{1.25, -3.0};
        std::vector<double> work(native->work_len(), 0.0), got(native->n_outputs()), want(native->n_outputs());
        native->eval_with_work(args, work, got);
        interpreted.eval(args, want);
        for (std::size_t j = 0; j < got.size(); ++j) EXPECT_SAME_DOUBLE(got[j], want[j]);
    }
}

TEST(NativeBody, PureSlotsCountThePureArguments) {
    const std::uint8_t flags[] = {0, 1, 0, 1, 1};
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
        {0, ~std::uint64_t{0}}, {1, 0}, {0, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(jit::pure_slot_list(flags), want);
}

// ---------------------------------------------------------------------------
// Chunks keep a group of batched calls whole

struct ChunkCase {
    const char* name;
    std::uint64_t chunk_ops;
    bool op_after_group;
    std::vector<std::size_t> calls_per_chunk;
};

class NativeCallChunks : public ::testing::TestWithParam<ChunkCase> {};

// Ops 0 and 1 compute the arguments, ops 2 to 4 are one stage of three calls,
// and op 5 (when present) reads the first call's result.
TEST_P(NativeCallChunks, AGroupEndsItsChunk) {
    const ChunkCase& c = GetParam();
    Tape tape = call_tape(g_body(), 2, 3);
    if (c.op_after_group) {
        tape.ops.push_back(TapeOp::binary_ref(OpKind::Add, S(2), I(0)));
        tape.dst.push_back(tape.n_slots);
        tape.outputs.push_back(S(tape.n_slots));
        ++tape.n_slots;
    }
    jit::CompileConfig config = jit::CompileConfig::for_programs();
    config.chunk_ops = c.chunk_ops;
    jit::CompileResult r = jit::compile_native_program(tape, config);
    ASSERT_TRUE(r.ok()) << r.error().debug_text();
    const jit::NativeProgram& program = *r.value();
    std::vector<std::size_t> calls;
    for (const auto& [call_descriptors, kernels] : program.chunk_descriptors) calls.push_back(call_descriptors.size());
    EXPECT_EQ(calls, c.calls_per_chunk);
    EXPECT_EQ(program.entry_points.size(), c.calls_per_chunk.size());
    for (const std::vector<double>& x : {std::vector<double>{0.5, -3.0}, std::vector<double>{2.0, 7.0}}) {
        EXPECT_EQ(native(program, x), run(tape, x));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, NativeCallChunks,
    ::testing::Values(ChunkCase{"zero_counts_as_one", 0, false, {0, 0, 3}},
                      ChunkCase{"one", 1, false, {0, 0, 3}}, ChunkCase{"two", 2, false, {0, 3}},
                      ChunkCase{"limit_inside_the_group", 3, false, {3}},
                      ChunkCase{"next_chunk_starts_after_the_group", 3, true, {3, 0}},
                      ChunkCase{"limit_at_the_last_member", 5, true, {3, 0}},
                      ChunkCase{"limit_past_the_group", 6, true, {3}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures of executable memory end a whole compile

// Which of the installing thread's calls fail, counted from 0 (-1: none).
struct FaultPlan {
    int fail_map = -1;
    int fail_protect = -1;
    int fail_maps_below = 0;  // the first maps fail
};
FaultPlan map_fails(int n) { return FaultPlan{n, -1, 0}; }
FaultPlan protect_fails(int n) { return FaultPlan{-1, n, 0}; }
FaultPlan first_maps_fail(int n) { return FaultPlan{-1, -1, n}; }

// The calls of the installing thread; calls of other threads (compile jobs of
// earlier tests) go to the system uncounted.
struct MemoryCalls {
    FaultPlan plan;
    int maps = 0, protects = 0, unmaps = 0;
};
MemoryCalls faults;
std::atomic<std::thread::id> counting_thread;

bool counted_here() { return std::this_thread::get_id() == counting_thread.load(); }

void* faulty_map(std::size_t size) {
    if (counted_here()) {
        const int n = faults.maps++;
        if (n == faults.plan.fail_map || n < faults.plan.fail_maps_below) return nullptr;
    }
    return jit::system_memory_ops().map_rw(size);
}
bool faulty_protect(void* address, std::size_t size) {
    if (counted_here() && faults.protects++ == faults.plan.fail_protect) return false;
    return jit::system_memory_ops().protect_rx(address, size);
}
void counted_unmap(void* address, std::size_t size) {
    if (counted_here()) ++faults.unmaps;
    jit::system_memory_ops().unmap(address, size);
}
const jit::MemoryOps kFaultyOps{faulty_map, faulty_protect, counted_unmap};

// Installs the faulty table for its lifetime, counting from zero. Blocks
// mapped meanwhile unmap through it later too, uncounted.
class FaultyMemory {
public:
    explicit FaultyMemory(FaultPlan plan) {
        faults = MemoryCalls{plan};
        counting_thread = std::this_thread::get_id();
        previous_ = jit::replace_memory_ops(&kFaultyOps);
    }
    ~FaultyMemory() {
        jit::replace_memory_ops(previous_);
        counting_thread = std::thread::id();
    }

private:
    const jit::MemoryOps* previous_;
};

// Without lane programs or background jobs every body and the program map
// their code once each, in tape order, the program last.
jit::CompileConfig one_lane_config() {
    jit::CompileConfig config = jit::CompileConfig::for_programs();
    config.background_compile = 0;
    config.lane_mode = 2;
    return config;
}

// One call of each body on (i0, i1); every output is a tape output.
Tape calls_of(std::vector<std::shared_ptr<const FunctionBody>> bodies) {
    TapeBuilder b;
    std::uint32_t slot = 0;
    for (std::uint32_t k = 0; k < bodies.size(); ++k) {
        const auto n_out = static_cast<std::uint32_t>(bodies[k]->n_outputs());
        CallOp c{k, b.refs({I(0), I(1)}), 1, 2, 2, kNone, n_out, kNone, 0};
        b.op(TapeOp::call(c), slot, n_out);
        for (std::uint32_t o = 0; o < n_out; ++o) b.out(S(slot + o));
        slot += n_out;
        b.t.scratch_len = std::max(b.t.scratch_len, bodies[k]->work_len());
    }
    b.gather(2);
    b.t.n_inputs = 2;
    b.t.bodies = std::move(bodies);
    return std::move(b.t);
}

constexpr const char* kMapText = "Codegen(\"mmap of executable memory failed\")";
constexpr const char* kProtectText = "Codegen(\"mprotect of the code to read and execute failed\")";

struct CompileFailureCase {
    const char* name;
    std::uint32_t callees;
    FaultPlan plan;
    const char* text;
    int maps;                         // maps the failing compile asked for
    int unmaps;                       // blocks it gave back
    std::vector<std::size_t> cached;  // native forms in each callee's extern cache afterwards
};

class NativeCompileFailures : public ::testing::TestWithParam<CompileFailureCase> {};

TEST_P(NativeCompileFailures, EndTheCompileWithTheError) {
    const CompileFailureCase& c = GetParam();
    std::vector<std::shared_ptr<const FunctionBody>> bodies;
    for (std::uint32_t k = 0; k < c.callees; ++k) bodies.push_back(g_body());
    Tape tape = c.callees == 0 ? square_prolog_tape() : calls_of(bodies);
    {
        FaultyMemory memory(c.plan);
        jit::CompileResult r = jit::compile_native_program(tape, one_lane_config());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, jit::NativeError::Kind::Codegen);
        EXPECT_EQ(r.error().debug_text(), c.text);
        EXPECT_EQ(faults.maps, c.maps) << "bodies after a failing one are never asked";
        EXPECT_EQ(faults.unmaps, c.unmaps);
    }
    std::vector<std::size_t> cached;
    for (const auto& body : bodies) cached.push_back(body->extern_cache()->size());
    EXPECT_EQ(cached, c.cached) << "a failed callee compile leaves no trace in its cache";
    // With the system's memory again the same tape compiles.
    jit::CompileResult again = jit::compile_native_program(tape, one_lane_config());
    ASSERT_TRUE(again.ok()) << again.error().debug_text();
    EXPECT_EQ(native(*again.value(), {3.0, 4.0}), run(tape, {3.0, 4.0}));
}

INSTANTIATE_TEST_SUITE_P(
    Memory, NativeCompileFailures,
    ::testing::Values(
        CompileFailureCase{"program_map", 0, map_fails(0), kMapText, 1, 0, {}},
        CompileFailureCase{"program_protect", 0, protect_fails(0), kProtectText, 1, 1, {}},
        CompileFailureCase{"callee_map", 1, map_fails(0), kMapText, 1, 0, {0}},
        CompileFailureCase{"callee_protect", 1, protect_fails(0), kProtectText, 1, 1, {0}},
        // The callee's native form is built and kept; the program's own code fails.
        CompileFailureCase{"program_after_its_callee", 1, map_fails(1), kMapText, 2, 0, {1}},
        CompileFailureCase{"second_of_three_callees", 3, protect_fails(1), kProtectText, 2, 1, {1, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lane programs that cannot get executable memory are left out; the body
// keeps its one-lane program and the caller compiles.
TEST(NativeCompileFailures, FailedLaneProgramsAreDroppedWithoutATrace) {
    const int lane_widths = jit::cpu_flags().avx ? 2 : 1;
    const Tape tape = calls_of({g_body()});
    jit::CompileConfig config = one_lane_config();
    config.lane_mode = 1;
    FaultyMemory memory(first_maps_fail(lane_widths));
    jit::CompileResult r = jit::compile_native_program(tape, config);
    ASSERT_TRUE(r.ok()) << r.error().debug_text();
    EXPECT_EQ(faults.maps, lane_widths + 2);
    auto body = std::dynamic_pointer_cast<const jit::NativeBody>(r.value()->callees[0]);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->lane_programs().empty());
    EXPECT_EQ(native(*r.value(), {3.0, 4.0}), run(tape, {3.0, 4.0}));
}

// ---------------------------------------------------------------------------
// eval_batch of a native body on the worker pool

// Evaluates as the body it wraps and notes the threads it runs on. With
// `meet` set, the first caller waits (at most a minute) until a call from a
// second thread has begun.
class ThreadNotingBody final : public WrappingBody {
public:
    using WrappingBody::WrappingBody;
    bool meet = false;

    std::set<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    void eval_with_work(std::span<const double> a, std::span<double> w, std::span<double> o) const override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
            met_.notify_all();
            if (meet) met_.wait_for(lock, std::chrono::minutes(1), [&] { return threads_.size() >= 2; });
        }
        WrappingBody::eval_with_work(a, w, o);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable met_;
    mutable std::set<std::thread::id> threads_;
};

struct EvalBatchCase {
    const char* name;
    std::uint64_t rows;
    std::int64_t threshold_offset;  // the threshold is tape ops x rows + this
    bool parallel;
};

class NativeEvalBatch : public ::testing::TestWithParam<EvalBatchCase> {};

// A native body whose tape calls g once: eval_batch over rows of three values
// (g reads the first two). Run from a worker of a pool of two, so that the
// other worker is free to take tasks.
TEST_P(NativeEvalBatch, ParallelFromTheThresholdOn) {
    const EvalBatchCase& c = GetParam();
    auto noting = std::make_shared<ThreadNotingBody>(g_body());
    noting->meet = c.parallel;
    const Tape tape = calls_of({noting});
    jit::CompileConfig config = one_lane_config();
    config.batch_threshold = tape.ops.size() * c.rows + c.threshold_offset;
    jit::NativeResult<std::shared_ptr<const FunctionBody>> built = jit::compile_native_body(tape, {}, 2, config);
    ASSERT_TRUE(built.ok()) << built.error().debug_text();
    const FunctionBody& body = *built.value();

    std::vector<double> args;
    for (std::uint64_t r = 0; r < c.rows; ++r) args.insert(args.end(), {0.5 * r - 3.0, 1.25 - r, -999.0});
    std::vector<double> out(2 * c.rows, -777.0);
    jit::ThreadPool pool(2, [](std::size_t i) { return "kelto-batch-" + std::to_string(i); });
    std::thread::id caller;
    pool.run_on_worker([&] {
        caller = std::this_thread::get_id();
        body.eval_batch(args, c.rows, 3, out);
    });
    for (std::uint64_t r = 0; r < c.rows; ++r) {
        const double x = args[3 * r], y = args[3 * r + 1];
        EXPECT_EQ(out[2 * r], x * y + 1.0) << r;
        EXPECT_EQ(out[2 * r + 1], x - y) << r;
    }
    const std::set<std::thread::id> threads = noting->threads();
    if (c.parallel) {
        EXPECT_GE(threads.size(), 2u) << "the rows were not spread over the pool";
    } else {
        EXPECT_EQ(threads, std::set<std::thread::id>{caller});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, NativeEvalBatch,
    ::testing::Values(EvalBatchCase{"one_row_never", 1, -1, false}, EvalBatchCase{"below_the_threshold", 8, 1, false},
                      EvalBatchCase{"at_the_threshold", 8, 0, true},
                      // 37 rows over 2 threads: tasks of 4 rows, the last of 1.
                      EvalBatchCase{"uneven_tasks", 37, -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// eval_many pads short vectors

// A program that reads inputs 2 and 3 evaluated on vectors of 2 values:
// every vector is padded with NaN up to the 4 inputs it needs.
TEST(NativeEvalMany, VectorsShorterThanTheInputsReadNaN) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), 0);
    b.op(TapeOp::binary_ref(OpKind::Mul, I(2), I(0)), 1);
    b.out(S(0)).out(S(1)).out(I(3)).out(I(1));
    b.t.n_inputs = 4;
    auto program = compile(b.t);
    ASSERT_TRUE(program);
    ASSERT_EQ(program->inputs_needed, 4u);
    // Small batches run on the calling thread, the last on the worker pool.
    for (std::size_t n : {1ul, 3ul, 1000ul, 100000ul}) {
        std::vector<double> values;
        for (std::size_t i = 0; i < n; ++i) values.insert(values.end(), {1.5 * i, 2.0 - i});
        values.push_back(5.0);  // a partial vector, ignored
        std::vector<double> out{-1.0};
        program->eval_many(values, 2, out);
        ASSERT_EQ(out.size(), 4 * n);
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(::testing::Message() << n << " vectors, vector " << i);
            EXPECT_EQ(out[4 * i], 1.5 * i + (2.0 - i));
            EXPECT_TRUE(std::isnan(out[4 * i + 1]));
            EXPECT_EQ(bits(out[4 * i + 2]), kQuietNanBits) << "an output naming a padded input";
            EXPECT_EQ(out[4 * i + 3], 2.0 - i);
        }
    }
}

}  // namespace
}  // namespace kelto
