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
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "compile/compile.h"
#include "compile/variant.h"
#include "graph/graph.h"
#include "graph_symbols.h"
#include "host/host.h"
#include "pipeline/native.h"
#include "runtime/native_body.h"
#include "panic_text.h"
#include "tape/compiled_body.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using namespace kelto::testing;

// g(x, y) = (x * y + 1, x - y) as an interpreted body.
std::shared_ptr<const CompiledBody> g_body() {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(1)), 0);
    b.op(TapeOp::constant(1.0), 1);
    b.op(TapeOp::binary_ref(OpKind::Add, S(0), S(1)), 2);
    b.op(TapeOp::binary_ref(OpKind::Sub, I(0), I(1)), 3);
    b.out(S(2)).out(S(3));
    b.t.n_inputs = 2;
    return std::make_shared<const CompiledBody>(std::make_shared<const Tape>(std::move(b.t)),
                                                std::vector<std::uint8_t>{}, 2);
}

// Evaluates as the body it wraps; fails with "a callee refuses a negative
// argument" when its first argument is negative.
class PickyBody final : public FunctionBody {
public:
    explicit PickyBody(std::shared_ptr<const FunctionBody> inner) : inner_(std::move(inner)) {}
    mutable std::atomic<int> calls{0};

    std::uint64_t n_outputs() const override { return inner_->n_outputs(); }
    std::uint64_t work_len() const override { return inner_->work_len(); }
    void eval_with_work(std::span<const double> a, std::span<double> w, std::span<double> o) const override {
        ++calls;
        if (a[0] < 0) fatal("a callee refuses a negative argument");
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
    // A batch of points stops at the failing one, on whichever thread ran it.
    std::vector<double> many;
    EXPECT_EQ(panic_text([&] { program->eval_many(std::vector<double>{3.0, 2.0, c.x0, 2.0}, 2, many); }), want);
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
    std::vector<double> work(native.work_len() - 3);  // one short of the program, past the two arguments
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

TEST(NativeBody, PureSlotsCountThePureArguments) {
    const std::uint8_t flags[] = {0, 1, 0, 1, 1};
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
        {0, ~std::uint64_t{0}}, {1, 0}, {0, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(jit::pure_slot_list(flags), want);
}

}  // namespace
}  // namespace kelto
