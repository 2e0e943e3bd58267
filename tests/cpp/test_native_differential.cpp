// Native code against the interpreter on random tapes: every op kind, several
// chunks, more live values than registers, at points full of NaN, infinities
// and signed zeros; and on random programs that call functions (batched calls,
// prolog and state, calls nested two deep). Results must agree bit for bit
// (any quiet NaN equals any quiet NaN, any signalling NaN any signalling NaN).
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compile/compile.h"
#include "x86/cpu_flags.h"
#include "graph/graph.h"
#include "jit_child.h"
#include "pipeline/native.h"
#include "native_compile.h"
#include "random_tape.h"
#include "tape/compiled_body.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using namespace kelto::testing;

std::vector<double> interpreted(const Tape& tape, const std::vector<double>& inputs) {
    std::vector<double> work(tape.work_len(), 0.0);
    std::vector<double> out(tape.outputs.size());
    tape.eval(inputs, work, out);
    return out;
}

std::vector<double> native(const jit::NativeProgram& p, const std::vector<double>& inputs) {
    std::vector<double> padded = inputs;
    if (padded.size() < p.inputs_needed) padded.resize(p.inputs_needed, std::bit_cast<double>(kQuietNanBits));
    std::vector<double> work(p.work_len(), 0.0);
    std::vector<double> out(p.output_map.size());
    p.run(padded, work, out);
    return out;
}

void expect_same(const std::vector<double>& actual, const std::vector<double>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t j = 0; j < actual.size(); ++j) {
        if (std::isnan(expected[j]) && std::isnan(actual[j])) {
            EXPECT_EQ(is_signalling(actual[j]), is_signalling(expected[j]))
                << what << " output " << j << ": a signalling NaN against a quiet one";
            continue;
        }
        EXPECT_EQ(bits(actual[j]), bits(expected[j])) << what << " output " << j << ": " << actual[j] << " vs "
                                                      << expected[j];
    }
}

// Interpreted and native results at random points, one by one and as one
// eval_many, must be the same bits.
void expect_native_matches(const Tape& tape, std::uint64_t seed, std::size_t n_inputs,
                           std::uint64_t chunk_ops = 1024) {
    auto program = compile_native(tape, chunk_ops);
    ASSERT_TRUE(program);
    std::mt19937_64 rng(seed ^ 0x5EED);
    constexpr int kPoints = 24;
    std::vector<double> all;
    std::vector<double> expected_all;
    for (int p = 0; p < kPoints; ++p) {
        std::vector<double> inputs(n_inputs);
        for (double& x : inputs) x = special_value(rng);
        const std::vector<double> expected = interpreted(tape, inputs);
        expect_same(native(*program, inputs), expected, "run");
        all.insert(all.end(), inputs.begin(), inputs.end());
        expected_all.insert(expected_all.end(), expected.begin(), expected.end());
    }
    std::vector<double> many;
    program->eval_many(all, n_inputs, many);
    expect_same(many, expected_all, "eval_many");
}

struct DiffCase {
    std::uint64_t seed;
    RandomTapeOptions options;
    std::uint64_t chunk_ops = 1024;  // short chunks move many values across chunk boundaries
};

class NativeDifferential : public ::testing::TestWithParam<DiffCase> {};

TEST_P(NativeDifferential, NativeEqualsInterpreterBitForBit) {
    const DiffCase& c = GetParam();
    const Tape tape = random_tape(c.seed, c.options);
    auto program = compile_native(tape, c.chunk_ops);
    ASSERT_TRUE(program);
    EXPECT_GE(program->entry_points.size(), c.options.n_ops / c.chunk_ops);
    expect_native_matches(tape, c.seed, c.options.n_inputs, c.chunk_ops);
}

INSTANTIATE_TEST_SUITE_P(RandomTapes, NativeDifferential,
                         ::testing::Values(DiffCase{1, {}}, DiffCase{2, {}}, DiffCase{3, {}},
                                           DiffCase{4, {4, 20, 3000, 12, true}},
                                           DiffCase{5, {3, 64, 2200, 40, false}},
                                           DiffCase{6, {8, 16, 1500, 16, true}},
                                           DiffCase{7, {5, 40, 1200, 20, true}, 7}));

// Random expressions over a graph, calling registered functions now and then.
class RandomGraph {
public:
    explicit RandomGraph(std::uint64_t seed) : rng_(seed) {}

    Graph g;

    // `n` random nodes appended to `vals`, each call of `callee` (when given)
    // taking `arity` of them as arguments.
    void grow(std::vector<NodeId>& vals, std::size_t n, std::optional<FuncId> callee = {}, std::size_t arity = 0,
              std::size_t outputs = 0) {
        const std::size_t target = vals.size() + n;
        while (vals.size() < target) {
            const std::uint64_t k = rng_() % 100;
            const NodeId a = pick(vals), b = pick(vals);
            if (k < 20) {
                vals.push_back(g.add(a, b));
            } else if (k < 35) {
                vals.push_back(g.mul(a, b));
            } else if (k < 40) {
                vals.push_back(g.neg(a));
            } else if (k < 55) {
                static constexpr UnaryKind kinds[] = {UnaryKind::Sin, UnaryKind::Exp, UnaryKind::Sqrt,
                                                      UnaryKind::Tanh, UnaryKind::Floor, UnaryKind::Ln,
                                                      UnaryKind::Abs, UnaryKind::Erf};
                vals.push_back(g.unary(kinds[rng_() % std::size(kinds)], a));
            } else if (k < 60) {
                vals.push_back(g.binary(rng_() % 2 ? BinaryKind::Atan2 : BinaryKind::Hypot, a, b));
            } else if (k < 65) {
                vals.push_back(g.select(g.cmp(CmpKind::Lt, a, b), pick(vals), pick(vals)));
            } else if (k < 70) {
                vals.push_back(g.reduce(rng_() % 2 ? ReduceKind::Max : ReduceKind::Sum, {a, b, pick(vals)}));
            } else if (k < 75) {
                vals.push_back(g.powi(a, static_cast<std::int64_t>(rng_() % 5) + 2));
            } else if (callee && k < 92) {
                std::vector<NodeId> args;
                for (std::size_t i = 0; i < arity; ++i) args.push_back(pick(vals));
                const PoolRange list = g.intern_list(args);
                for (std::uint32_t o = 0; o < outputs; ++o) vals.push_back(g.call_output(*callee, o, kNoBinding, list));
            } else {
                vals.push_back(g.constant(static_cast<double>(rng_() % 7) - 3.0));
            }
        }
    }

    std::vector<NodeId> choose(const std::vector<NodeId>& vals, std::size_t n) {
        std::vector<NodeId> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(vals[vals.size() - 1 - rng_() % std::min<std::size_t>(vals.size(), 60)]);
        return out;
    }

private:
    NodeId pick(const std::vector<NodeId>& vals) {
        const std::size_t recent = std::min<std::size_t>(vals.size(), 30);
        return rng_() % 5 ? vals[vals.size() - 1 - rng_() % recent] : vals[rng_() % vals.size()];
    }

    std::mt19937_64 rng_;
};

// A program of six inputs calling f(x, y, z) (three outputs, x pure) many
// times; with `pure` its first two inputs are pure, so calls whose x depends
// on them alone split into a prolog and a main part over a state.
struct CallingProgram {
    Tape tape;
    std::size_t n_inputs = 6;
};

CallingProgram calling_program(std::uint64_t seed, bool pure) {
    RandomGraph r(seed);
    Graph& g = r.g;
    std::vector<NodeId> params = {g.sym("x"), g.sym("y"), g.sym("z")};
    std::vector<NodeId> body_vals = params;
    r.grow(body_vals, 50);
    const SymbolId param_ids[] = {SymbolId{0}, SymbolId{1}, SymbolId{2}};
    const std::vector<NodeId> body_outs = r.choose(body_vals, 3);
    const FuncId f = g.register_func("f", param_ids, body_outs);
    g.func(f).param_kinds[0].tag = 2;
    std::vector<NodeId> vals;
    std::vector<SymbolId> inputs;
    for (std::uint32_t i = 0; i < 6; ++i) {
        vals.push_back(g.sym("a" + std::to_string(i)));
        inputs.push_back(SymbolId{3 + i});
    }
    // Calls on the inputs alone are independent of each other: they batch.
    for (std::uint32_t i = 0; i < 40; ++i) {
        const NodeId args[] = {vals[i % 2], g.add(vals[2 + i % 4], g.constant(i)), vals[5]};
        vals.push_back(g.call_output(f, i % 3, kNoBinding, g.intern_list(args)));
    }
    r.grow(vals, 400, f, 3, 3);
    const std::vector<NodeId> outs = r.choose(vals, 16);
    CallingProgram p;
    if (pure) {
        const std::uint8_t flags[] = {1, 1, 0, 0, 0, 0};
        p.tape = compile_tape(g, outs, inputs, flags);
    } else {
        p.tape = compile_tape(g, outs, inputs);
    }
    return p;
}

bool has_op(const Tape& t, OpKind kind) {
    for (const TapeOp& op : t.ops) {
        if (op.kind() == kind) return true;
    }
    return false;
}

class NativeCallDifferential : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NativeCallDifferential, BatchedCallsEqualTheInterpreter) {
    const CallingProgram p = calling_program(GetParam(), false);
    ASSERT_TRUE(has_op(p.tape, OpKind::Call));
    ASSERT_FALSE(p.tape.stages.empty());
    expect_native_matches(p.tape, GetParam(), p.n_inputs);
    // Short chunks end inside groups of batched calls, which keep them whole.
    expect_native_matches(p.tape, GetParam(), p.n_inputs, 7);
}

TEST_P(NativeCallDifferential, PrologAndStateEqualTheInterpreter) {
    const CallingProgram p = calling_program(GetParam(), true);
    ASSERT_TRUE(has_op(p.tape, OpKind::CallProlog));
    ASSERT_GT(p.tape.prolog_len, 0u);
    expect_native_matches(p.tape, GetParam(), p.n_inputs);
}

// The calling program becomes a body of its own, called by an outer tape: a
// single call, a batch staged by the code and a batch large enough to hand
// its argument list to the callee side.
TEST_P(NativeCallDifferential, CallsNestedTwoDeepEqualTheInterpreter) {
    const CallingProgram inner = calling_program(GetParam(), true);
    const std::uint8_t flags[] = {1, 1, 0, 0, 0, 0};
    auto body = std::make_shared<const CompiledBody>(std::make_shared<const Tape>(inner.tape),
                                                     std::vector<std::uint8_t>(std::begin(flags), std::end(flags)),
                                                     inner.tape.outputs.size());
    const auto n_out = static_cast<std::uint32_t>(body->n_outputs());
    TapeBuilder b;
    std::uint32_t slot = 0, gather = 0;
    for (std::uint32_t k : {1u, 3u, 12u}) {
        std::vector<std::uint32_t> args;
        for (std::uint32_t i = 0; i < k; ++i) {
            for (std::uint32_t j = 0; j < 6; ++j) args.push_back(I((i + j) % 6).raw);
        }
        CallOp c{0, b.words(args), k, 6, 6, kNone, n_out, kNone, gather};
        b.op(TapeOp::call(c), slot, k * n_out);
        for (std::uint32_t o = 0; o < k * n_out; o += 5) b.out(S(slot + o));
        slot += k * n_out;
        gather += 6 * k;
    }
    b.gather(gather);
    b.t.n_inputs = 6;
    b.t.scratch_len = body->work_len();
    b.t.bodies.push_back(body);
    b.t.stages = {Stage{0, 1, 3}};
    expect_native_matches(b.t, GetParam(), 6);
}

INSTANTIATE_TEST_SUITE_P(RandomCallingPrograms, NativeCallDifferential, ::testing::Values(11u, 12u, 13u));

// The same comparisons with generated code and dense kernels kept to two
// lanes and SSE2: this binary again, with KELTO_SSE2 set, which both read once
// per process.
TEST(NativeDifferentialChild, TwoLanesAgreeToo) {
    if (std::getenv("KELTO_SSE2") != nullptr) {
        EXPECT_FALSE(jit::cpu_flags().avx);
        EXPECT_FALSE(jit::cpu_flags().sse41);
        GTEST_SKIP() << "this is the child";
    }
    EXPECT_EQ(jit::testing_support::rerun_self(
                  "RandomTapes/NativeDifferential.*:RandomCallingPrograms/NativeCallDifferential.*:"
                  "Edges/NativeOneOp.*:NativeProgram.*",
                  {{"KELTO_SSE2", "1"}}),
              0)
        << "the two-lane run failed";
}

}  // namespace
}  // namespace kelto
