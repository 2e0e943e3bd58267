// Lane programs: two- and four-lane code against the interpreter and the
// one-lane program, lane by lane and bit for bit; their cost model and
// batch plans; the instruction forms objdump sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "x86/cpu_flags.h"
#include "jit_child.h"
#include "jit_disassembly.h"
#include "lane_programs.h"
#include "codegen/lane_emit.h"
#include "runtime/lanes.h"
#include "pipeline/native.h"
#include "random_tape.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using namespace kelto::testing;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> interpreted(const Tape& tape, std::span<const double> inputs) {
    std::vector<double> work(tape.work_len(), 0.0);
    std::vector<double> out(tape.outputs.size());
    tape.eval(inputs, work, out);
    return out;
}

std::vector<double> one_lane(const Tape& tape, std::span<const double> inputs) {
    jit::CompileResult r = jit::compile_native_program(tape, jit::CompileConfig::for_programs());
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    const jit::NativeProgram& p = *r.value();
    std::vector<double> padded(inputs.begin(), inputs.end());
    if (padded.size() < p.inputs_needed) padded.resize(p.inputs_needed, kQNan);
    std::vector<double> work(p.work_len(), 0.0), out(p.output_map.size());
    p.run(padded, work, out);
    return out;
}

// Lane by lane: each point's outputs against the interpreter and the one-lane
// program on that point alone (NaN as EXPECT_SAME_DOUBLE compares them).
void expect_lanes_agree(const Tape& tape, std::uint64_t lanes, const std::vector<double>& points, std::uint64_t d) {
    const jit::LaneProgram p = lane_program(tape, lanes);
    ASSERT_TRUE(p.native_program);
    ASSERT_EQ(p.lanes(), lanes);
    const std::uint64_t m = tape.outputs.size();
    const std::uint64_t n = points.size() / d;
    const std::vector<double> got = run_eval(p, points, d, m);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::span<const double> point(points.data() + i * d, d);
        const std::vector<double> want = interpreted(tape, point);
        const std::vector<double> single = one_lane(tape, point);
        for (std::uint64_t j = 0; j < m; ++j) {
            SCOPED_TRACE(::testing::Message() << lanes << " lanes, point " << i << ", output " << j);
            EXPECT_SAME_DOUBLE(got[i * m + j], want[j]);
            EXPECT_SAME_DOUBLE(single[j], want[j]);
        }
    }
}

struct LaneDiffCase {
    std::uint64_t seed;
    RandomTapeOptions options;
    std::uint64_t points;
};

class LaneDifferential : public ::testing::TestWithParam<LaneDiffCase> {};

TEST_P(LaneDifferential, EveryLaneEqualsTheInterpreterBitForBit) {
    const LaneDiffCase& c = GetParam();
    const Tape tape = random_tape(c.seed, c.options);
    std::mt19937_64 rng(c.seed ^ 0x1A4E);
    std::vector<double> points(c.points * c.options.n_inputs);
    for (double& x : points) x = special_value(rng);
    for (std::uint64_t lanes : lane_counts()) expect_lanes_agree(tape, lanes, points, c.options.n_inputs);
}

// Point counts that leave partial groups of every size.
INSTANTIATE_TEST_SUITE_P(RandomTapes, LaneDifferential,
                         ::testing::Values(LaneDiffCase{11, {6, 48, 1500, 20, false}, 27},
                                           LaneDiffCase{12, {4, 20, 2600, 12, false}, 9},
                                           LaneDiffCase{13, {3, 64, 1200, 40, false}, 6},
                                           LaneDiffCase{14, {8, 16, 800, 16, false}, 1},
                                           LaneDiffCase{15, {5, 24, 400, 8, false}, 3}));

// One op of every kind the lanes hold, each lane on its own inputs: signed
// zeros, NaN (quiet and signalling), infinities, the clamps of exp and ln,
// ordinary numbers.
std::vector<double> edge_points(std::uint64_t d, std::uint64_t n) {
    static const double kValues[] = {-0.0, 0.0, kNan, kInf, -kInf, 81.0, 1e-31, -2.5, 2.5, 0.5, -3.0, 7.25, 1.0,
                                     std::bit_cast<double>(0x7FF0000000000BADull),
                                     std::bit_cast<double>(0xFFF5555555555555ull)};
    std::vector<double> out;
    for (std::uint64_t i = 0; i < n * d; ++i) out.push_back(kValues[(i * 5 + i / d) % std::size(kValues)]);
    return out;
}

struct OpCase {
    std::string name;
    Tape tape;
};

std::vector<OpCase> one_op_cases() {
    std::vector<OpCase> cases;
    auto add = [&](std::string name, auto build) {
        TapeBuilder b;
        build(b);
        b.out(S(0)).out(I(1));
        cases.push_back({std::move(name), std::move(b.t)});
    };
    add("const", [](TapeBuilder& b) { b.op(TapeOp::constant(-0.0), 0); });
    add("add", [](TapeBuilder& b) { b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), 0); });
    add("sub", [](TapeBuilder& b) { b.op(TapeOp::binary_ref(OpKind::Sub, I(0), I(1)), 0); });
    add("mul", [](TapeBuilder& b) { b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(1)), 0); });
    add("muladd", [](TapeBuilder& b) { b.op(TapeOp::mul_add(I(0), I(1), I(2)), 0); });
    add("neg", [](TapeBuilder& b) { b.op(TapeOp::neg(I(0)), 0); });
    for (std::int32_t n : {-65, -64, -3, -1, 0, 1, 2, 3, 13, 64, 65}) {
        add("powi" + std::to_string(n), [n](TapeBuilder& b) { b.op(TapeOp::powi(I(0), n), 0); });
    }
    for (std::uint32_t k = 0; k < kUnaryKindCount; ++k) {
        add("unary" + std::to_string(k),
            [k](TapeBuilder& b) { b.op(TapeOp::unary(static_cast<UnaryKind>(k), I(0)), 0); });
    }
    for (std::uint32_t k = 0; k < kBinaryKindCount; ++k) {
        add("binary" + std::to_string(k),
            [k](TapeBuilder& b) { b.op(TapeOp::binary(static_cast<BinaryKind>(k), I(0), I(1)), 0); });
    }
    for (std::uint32_t k = 0; k < kCmpKindCount; ++k) {
        add("cmp" + std::to_string(k),
            [k](TapeBuilder& b) { b.op(TapeOp::cmp(static_cast<CmpKind>(k), I(0), I(1)), 0); });
    }
    add("select", [](TapeBuilder& b) { b.op(TapeOp::select(I(0), I(1), I(2)), 0); });
    for (std::uint32_t k = 0; k < kReduceKindCount; ++k) {
        for (std::uint32_t n : {0u, 1u, 3u, 4u, 5u, 8u, 9u}) {
            add("reduce" + std::to_string(k) + "_" + std::to_string(n), [k, n](TapeBuilder& b) {
                std::vector<std::uint32_t> refs;
                for (std::uint32_t i = 0; i < n; ++i) refs.push_back(I(i % 3).raw);
                b.op(TapeOp::reduce(static_cast<ReduceKind>(k), b.words(refs), n), 0).gather(n);
            });
        }
    }
    for (std::uint32_t n : {0u, 1u, 3u, 4u, 6u, 9u}) {
        add("dot" + std::to_string(n), [n](TapeBuilder& b) {
            std::vector<std::uint32_t> refs;
            for (std::uint32_t i = 0; i < 2 * n; ++i) refs.push_back(I((i * 7 + 1) % 3).raw);
            b.op(TapeOp::dot(b.words(refs), n), 0).gather(2 * n);
        });
    }
    return cases;
}

TEST(LaneOps, EveryKindAgreesLaneByLane) {
    for (const OpCase& c : one_op_cases()) {
        SCOPED_TRACE(c.name);
        // Fifteen points: every edge value in every input, and whole groups
        // and a partial one in either width.
        for (std::uint64_t lanes : lane_counts()) expect_lanes_agree(c.tape, lanes, edge_points(3, 15), 3);
    }
}

// A value computed before a host call and read after it: two-lane code keeps
// it in a register that survives the call, four-lane code stores and reloads it.
TEST(LaneOps, ValuesLiveAcrossHostCalls) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(1)), 0)
        .op(TapeOp::binary_ref(OpKind::Add, I(0), I(2)), 1)
        .op(TapeOp::unary(UnaryKind::Exp, S(0)), 2)
        .op(TapeOp::binary(BinaryKind::Atan2, S(1), S(2)), 3)
        .op(TapeOp::binary_ref(OpKind::Sub, S(0), S(1)), 4)
        .op(TapeOp::binary_ref(OpKind::Mul, S(4), S(3)), 5);
    b.out(S(5)).out(S(0)).out(S(1));
    for (std::uint64_t lanes : lane_counts()) expect_lanes_agree(b.t, lanes, edge_points(3, 7), 3);
}

// rand_uniform of the value with bits u, written out: the splitmix64
// finaliser of u plus the golden gamma, its top 53 bits times 2^-53.
std::uint64_t hashed_uniform(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return bits(static_cast<double>(z >> 11) * 0x1p-53);
}

constexpr std::uint64_t kQuietBit = 0x0008000000000000ull;
constexpr std::uint64_t kSignBit = 0x8000000000000000ull;

struct NanCase {
    const char* name;
    void (*build)(TapeBuilder&);  // writes slot 0 from inputs 0 (the NaN), 1 (1.0) and 2 (2.0)
    std::uint64_t (*want)(std::uint64_t);  // slot 0 from the NaN's bits
};

std::uint64_t quieted_bits(std::uint64_t s) { return s | kQuietBit; }
std::uint64_t copied_bits(std::uint64_t s) { return s; }

void list_op(TapeBuilder& b, ReduceKind kind, std::vector<std::uint32_t> refs) {
    const auto n = static_cast<std::uint32_t>(refs.size());
    b.op(TapeOp::reduce(kind, b.words(refs), n), 0).gather(n);
}

const NanCase kNanCases[] = {
    {"floor", [](TapeBuilder& b) { b.op(TapeOp::unary(UnaryKind::Floor, I(0)), 0); }, quieted_bits},
    {"ceil", [](TapeBuilder& b) { b.op(TapeOp::unary(UnaryKind::Ceil, I(0)), 0); }, quieted_bits},
    {"trunc", [](TapeBuilder& b) { b.op(TapeOp::unary(UnaryKind::Trunc, I(0)), 0); }, quieted_bits},
    {"round", [](TapeBuilder& b) { b.op(TapeOp::unary(UnaryKind::Round, I(0)), 0); }, quieted_bits},
    {"sqrt", [](TapeBuilder& b) { b.op(TapeOp::unary(UnaryKind::Sqrt, I(0)), 0); }, quieted_bits},
    {"exp", [](TapeBuilder& b) { b.op(TapeOp::unary(UnaryKind::Exp, I(0)), 0); }, quieted_bits},
    {"digamma", [](TapeBuilder& b) { b.op(TapeOp::unary(UnaryKind::Digamma, I(0)), 0); }, quieted_bits},
    {"abs", [](TapeBuilder& b) { b.op(TapeOp::unary(UnaryKind::Abs, I(0)), 0); },
     [](std::uint64_t s) { return s & ~kSignBit; }},
    {"neg", [](TapeBuilder& b) { b.op(TapeOp::neg(I(0)), 0); }, [](std::uint64_t s) { return s ^ kSignBit; }},
    {"sign", [](TapeBuilder& b) { b.op(TapeOp::unary(UnaryKind::Sign, I(0)), 0); }, copied_bits},
    {"powi_1", [](TapeBuilder& b) { b.op(TapeOp::powi(I(0), 1), 0); }, quieted_bits},
    {"powi_2", [](TapeBuilder& b) { b.op(TapeOp::powi(I(0), 2), 0); }, quieted_bits},
    {"powi_m1", [](TapeBuilder& b) { b.op(TapeOp::powi(I(0), -1), 0); }, quieted_bits},
    {"powi_65", [](TapeBuilder& b) { b.op(TapeOp::powi(I(0), 65), 0); }, quieted_bits},
    {"powi_0", [](TapeBuilder& b) { b.op(TapeOp::powi(I(0), 0), 0); }, [](std::uint64_t) { return bits(1.0); }},
    {"add", [](TapeBuilder& b) { b.op(TapeOp::binary_ref(OpKind::Add, I(2), I(0)), 0); }, quieted_bits},
    {"muladd", [](TapeBuilder& b) { b.op(TapeOp::mul_add(I(0), I(2), I(1)), 0); }, quieted_bits},
    {"sum_1", [](TapeBuilder& b) { list_op(b, ReduceKind::Sum, {I(0).raw}); }, quieted_bits},
    {"product_1", [](TapeBuilder& b) { list_op(b, ReduceKind::Product, {I(0).raw}); }, quieted_bits},
    {"product_5",
     [](TapeBuilder& b) { list_op(b, ReduceKind::Product, {I(1).raw, I(0).raw, I(2).raw, I(1).raw, I(2).raw}); },
     quieted_bits},
    {"min_1", [](TapeBuilder& b) { list_op(b, ReduceKind::Min, {I(0).raw}); }, copied_bits},
    {"dot_1", [](TapeBuilder& b) { b.op(TapeOp::dot(b.words({I(0).raw, I(2).raw}), 1), 0).gather(2); },
     quieted_bits},
    {"select", [](TapeBuilder& b) { b.op(TapeOp::select(I(1), I(0), I(2)), 0); }, copied_bits},
    {"hypot", [](TapeBuilder& b) { b.op(TapeOp::binary(BinaryKind::Hypot, I(0), I(2)), 0); },
     [](std::uint64_t s) { return (s & ~kSignBit) | kQuietBit; }},
    // pow(1, y) is 1 for a quiet NaN y but NaN for a signalling one.
    {"powf_one_ceil",
     [](TapeBuilder& b) {
         b.op(TapeOp::unary(UnaryKind::Ceil, I(0)), 1).op(TapeOp::binary(BinaryKind::Powf, I(1), S(1)), 0);
     },
     [](std::uint64_t) { return bits(1.0); }},
    {"rand_uniform_floor",
     [](TapeBuilder& b) {
         b.op(TapeOp::unary(UnaryKind::Floor, I(0)), 1).op(TapeOp::unary(UnaryKind::RandUniform, S(1)), 0);
     },
     [](std::uint64_t) { return hashed_uniform(0x7FF8000000000000ull); }},  // every NaN hashes as the quiet one
};

// Signalling NaNs of either sign with a payload, one op at a time: the
// interpreter, one lane and every lane of two and four give the same bits, and
// those follow the rule that an operation returns a signalling NaN quieted
// (abs, neg, sign, select, min and max hand it on as a copy).
TEST(LaneOps, SignallingNansComeOutAlikeInEveryWidth) {
    const std::uint64_t signalling[] = {0x7FF4000000000123ull, 0xFFF0000000C0FFEEull};
    constexpr std::uint64_t d = 3, n = 5;  // whole groups and a partial one in either width
    std::vector<double> points;
    for (std::uint64_t i = 0; i < n; ++i) {
        points.insert(points.end(), {std::bit_cast<double>(signalling[i % 2]), 1.0, 2.0});
    }
    for (const NanCase& c : kNanCases) {
        SCOPED_TRACE(c.name);
        TapeBuilder b;
        c.build(b);
        b.out(S(0));
        std::vector<std::vector<double>> lanes_out;
        for (std::uint64_t lanes : lane_counts()) lanes_out.push_back(run_eval(lane_program(b.t, lanes), points, d, 1));
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::span<const double> point(points.data() + i * d, d);
            const std::uint64_t want = c.want(signalling[i % 2]);
            EXPECT_EQ(bits(interpreted(b.t, point)[0]), want) << "interpreted, point " << i;
            EXPECT_EQ(bits(one_lane(b.t, point)[0]), want) << "one lane, point " << i;
            for (std::size_t w = 0; w < lanes_out.size(); ++w) {
                EXPECT_EQ(bits(lanes_out[w][i]), want) << lane_counts()[w] << " lanes, point " << i;
            }
        }
    }
}

// A prolog run leaves the state, a main run starts from it: split in two
// with every slot kept as state, the lanes give the whole evaluation.
TEST(LaneRuns, PrologThenMainEqualsEval) {
    Tape tape = random_tape(21, {5, 24, 900, 10, false});
    tape.prolog_len = 450;
    tape.state_len = tape.n_slots;
    const std::uint64_t d = 5, n = 11, m = tape.outputs.size(), s = tape.state_len;
    std::mt19937_64 rng(77);
    std::vector<double> points(n * d);
    for (double& x : points) x = special_value(rng);
    const std::vector<std::uint8_t> flags(d, 1);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pure;
    for (std::uint64_t i = 0; i < d; ++i) pure.emplace_back(1, i);
    for (std::uint64_t lanes : lane_counts()) {
        SCOPED_TRACE(lanes);
        const jit::LaneProgram p = lane_program(tape, lanes);
        ASSERT_TRUE(p.native_program);
        EXPECT_GT(p.native_program->prolog_chunks, 0u);
        std::vector<double> states(n * s, -1.0), out(n * m, -777.0);
        const BatchLayout layout{std::nullopt, n, d, s};
        const jit::LaneBody body{pure, d, m};
        jit::run_lanes(p, CallMode::Prolog, 0, n, layout,
                       {points, std::nullopt, std::span<double>(states), std::nullopt}, body);
        jit::run_lanes(p, CallMode::Main, 0, n, layout,
                       {points, std::span<const double>(states), std::nullopt, std::span<double>(out)}, body);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::vector<double> want = interpreted(tape, std::span<const double>(points).subspan(i * d, d));
            for (std::uint64_t j = 0; j < m; ++j) EXPECT_SAME_DOUBLE(out[i * m + j], want[j]);
        }
    }
}

// A prolog reads its inputs from the pure arguments only: an impure
// argument's input is NaN, and a remap picks the rows.
TEST(LaneRuns, PrologReadsPureArgumentsThroughTheirPlaces) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(2)), 0).op(TapeOp::binary_ref(OpKind::Mul, I(1), I(1)), 1);
    b.t.prolog_len = 2;
    b.t.state_len = 2;
    b.out(S(0)).out(S(1));
    // Arguments (pure, impure, pure): pure rows hold two values each.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> pure = {{1, 0}, {0, 0}, {1, 1}};
    const std::vector<double> pure_rows = {1.0, 10.0, 2.0, 20.0, 3.0, 30.0};
    const std::vector<std::uint32_t> remap = {2, 0, 1};
    for (std::uint64_t lanes : lane_counts()) {
        const jit::LaneProgram p = lane_program(b.t, lanes);
        ASSERT_TRUE(p.native_program);
        std::vector<double> states(6, -1.0);
        const BatchLayout layout{std::span<const std::uint32_t>(remap), 0, 2, 2};
        jit::run_lanes(p, CallMode::Prolog, 0, 3, layout,
                       {pure_rows, std::nullopt, std::span<double>(states), std::nullopt}, {pure, 3, 2});
        for (std::uint64_t row = 0; row < 3; ++row) {
            EXPECT_EQ(states[2 * row], pure_rows[2 * row] + pure_rows[2 * row + 1]);
            EXPECT_TRUE(std::isnan(states[2 * row + 1]));
        }
    }
}

// The unused lanes of a partial group compute the group's last row again and
// write nothing: rows past the batch keep their sentinels.
TEST(LaneRuns, PartialGroupsWriteOnlyTheirRows) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(0)), 0).out(S(0)).out(I(5));
    const std::vector<double> args = {1.0, 2.0, 3.0, 4.0, 5.0};
    for (std::uint64_t lanes : lane_counts()) {
        const jit::LaneProgram p = lane_program(b.t, lanes);
        ASSERT_TRUE(p.native_program);
        std::vector<double> out(10, -777.0);
        jit::run_lanes(p, CallMode::Eval, 1, 4, BatchLayout{std::nullopt, 5, 1, 0},
                       {args, std::nullopt, std::nullopt, std::span<double>(out)}, {{}, 1, 2});
        const std::vector<double> want = {-777.0, -777.0, 4.0, kNan, 9.0, kNan, 16.0, kNan, -777.0, -777.0};
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_SAME_DOUBLE(out[i], want[i]);
    }
}

// ---- Compilation and costs ----------------------------------------------------

TEST(LanePrograms, CallsAndKernelsHaveNoLaneForm) {
    TapeBuilder b;
    GemvOp g = input_gemv_8x2();
    b.op(TapeOp::gemv(g), 0, 8).out(S(0));
    jit::CompileResult r = jit::compile_lane_program(b.t, jit::lane_program_config(), 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug_text(), "Unsupported");
    EXPECT_TRUE(jit::compile_lane_programs(b.t).empty());
    // Seven rows become dot products, which the lanes hold.
    g.rows = 7;
    TapeBuilder small;
    small.op(TapeOp::gemv(g), 0, 7).out(S(0)).out(S(6)).gather(16);
    for (std::uint64_t lanes : lane_counts()) expect_lanes_agree(small.t, lanes, edge_points(16, 5), 16);
}

TEST(LanePrograms, FourLanesFirstWhereAvxAllows) {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), 0).out(S(0));
    const auto programs = jit::compile_lane_programs(b.t);
    ASSERT_EQ(programs.size(), jit::cpu_flags().avx ? 2u : 1u);
    EXPECT_EQ(programs.back()->lanes, 2u);
    if (programs.size() == 2) {
        EXPECT_EQ(programs.front()->lanes, 4u);
    }
    EXPECT_EQ(programs.back()->layout.slots_len, 2u);
}

TEST(LanePrograms, LaneModesDecideWhatIsBuilt) {
    TapeBuilder b;
    for (std::uint32_t i = 0; i < 20; ++i) b.op(TapeOp::binary_ref(OpKind::Mul, I(0), S(i == 0 ? 0 : i - 1)), i);
    b.out(S(19));
    constexpr std::uint64_t kU = jit::kUnmeasuredThreshold;
    struct Case {
        std::uint8_t lane_mode;
        bool built;                    // every lane width this processor runs, else none
        jit::LaneThresholds measured;  // prolog, main, eval
    };
    // Mode 0 measures the one-lane op counts (no prolog, 20 main ops) and keeps
    // the cheaper programs; mode 1 keeps every program unmeasured; mode 2 builds none.
    const Case cases[] = {
        {2, false, {kU, kU, kU}},
        {1, true, {kU, kU, kU}},
        {0, true, {0, 20, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "lane_mode " << int(c.lane_mode));
        jit::CompileConfig config = jit::lane_program_config();
        config.lane_mode = c.lane_mode;
        jit::LaneThresholds t{1, 2, 3};  // stale: the build replaces all three
        const auto programs = jit::build_lane_programs(b.t, 1, config, t);
        EXPECT_EQ(programs.size(), c.built ? lane_counts().size() : 0u);
        EXPECT_EQ(t.prolog, c.measured.prolog);
        EXPECT_EQ(t.main, c.measured.main);
        EXPECT_EQ(t.eval, c.measured.eval);
        // 20 inline ops for all lanes plus 2 per lane for one input and one output.
        if (!programs.empty()) {
            EXPECT_EQ(programs.back().eval_cost, 20u + 2u * 4u);
        }
    }
}

struct CostCase {
    std::uint64_t lanes, P, Hp, M, Hm, pi, mi, S, n_out;
    std::uint64_t prolog_cost, main_cost, eval_cost;
    bool kept;
};

class LaneCosts : public ::testing::TestWithParam<CostCase> {};

TEST_P(LaneCosts, CostsAndKeeping) {
    const CostCase& c = GetParam();
    auto p = std::make_unique<jit::NativeProgram>();
    p->lanes = c.lanes;
    p->prolog_ops = c.P;
    p->prolog_host_ops = c.Hp;
    p->main_ops = c.M;
    p->main_host_ops = c.Hm;
    for (std::uint32_t i = 0; i < c.pi; ++i) p->prolog_input_ids.push_back(2 * i);
    for (std::uint32_t i = 0; i < c.mi; ++i) p->main_input_ids.push_back(i);
    jit::LaneThresholds t;
    std::vector<jit::LaneProgram> programs;
    programs.push_back(jit::to_lane_program(std::move(p), c.S, c.n_out, jit::lane_program_config(), t));
    const jit::LaneProgram& lp = programs.back();
    EXPECT_EQ(lp.prolog_cost, c.prolog_cost);
    EXPECT_EQ(lp.main_cost, c.main_cost);
    EXPECT_EQ(lp.eval_cost, c.eval_cost);
    EXPECT_EQ(t.prolog, c.P);
    EXPECT_EQ(t.main, c.M);
    EXPECT_EQ(t.eval, c.P + c.M);
    std::vector<std::uint32_t> all = lp.all_input_ids;
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(jit::keep_cheaper_lane_programs(std::move(programs), t).size(), c.kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedCosts, LaneCosts,
    ::testing::Values(
        // 34 < 40: kept on its prolog (main 60 < 80, eval 78 < 120 too).
        CostCase{4, 10, 0, 20, 0, 2, 3, 1, 1, 34, 60, 78, true},
        // 22 against 2, 8 against 0, 22 against 2: dropped.
        CostCase{2, 1, 1, 0, 0, 1, 0, 1, 1, 22, 8, 22, false},
        // Host calls cost 7 per lane: 4 inline + 4 x (2 x 3 + 7 x 6) against 4 x 10.
        CostCase{4, 0, 0, 10, 6, 0, 2, 0, 1, 0, 196, 196, false},
        // Only the main part beats one lane: 56 < 80, while 54 is not below 6 nor 94 below 86.
        CostCase{2, 3, 3, 40, 0, 1, 1, 2, 1, 54, 56, 94, true}));

// ---- Plans -------------------------------------------------------------------

struct PlanCase {
    const char* name;
    std::vector<jit::LaneOffer> offers;
    std::uint64_t threshold, instances;
    std::vector<jit::LaneRun> runs;
    std::uint64_t one_lane_from;
};

class LanePlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LanePlans, CheapestCover) {
    const PlanCase& c = GetParam();
    const jit::LanePlan plan = jit::plan_lanes(c.offers, c.threshold, c.instances);
    ASSERT_EQ(plan.runs.size(), c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan.runs[i].program, c.runs[i].program);
        EXPECT_EQ(plan.runs[i].first, c.runs[i].first);
        EXPECT_EQ(plan.runs[i].end, c.runs[i].end);
    }
    EXPECT_EQ(plan.one_lane_from, c.one_lane_from);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedCovers, LanePlans,
    ::testing::Values(
        // 7 = 4 + 3: a partial four-lane group (10) beats 2 lanes + 1 (13) and 3 x 5.
        PlanCase{"partial_four", {{10, 4}, {8, 2}}, 5, 7, {{0, 0, 4}, {0, 4, 7}}, 7},
        // Leftover 3: a two-lane group and one instance (5 + 3) against three
        // instances (9) and a partial four-lane group (11); the one-lane instance is last.
        PlanCase{"two_then_one", {{11, 4}, {5, 2}}, 3, 7, {{0, 0, 4}, {1, 4, 6}}, 6},
        // A partial two-lane group costs what one instance does: the tie goes to one lane.
        PlanCase{"tie_one_lane", {{4, 2}}, 4, 3, {{0, 0, 2}}, 2},
        // Equal covers by two programs: the earlier one.
        PlanCase{"tie_earlier", {{8, 4}, {8, 2}}, 5, 6, {{0, 0, 4}, {0, 4, 6}}, 6},
        // 40 is not below 4 x 10: everything one lane.
        PlanCase{"none_qualifies", {{40, 4}}, 10, 9, {}, 0},
        // Fewer instances than lanes: one partial group.
        PlanCase{"fewer_than_lanes", {{10, 4}}, 5, 3, {{0, 0, 3}}, 3},
        // The four-lane program does not qualify, the two-lane one runs the groups.
        PlanCase{"two_lanes_first", {{50, 4}, {6, 2}}, 5, 5, {{1, 0, 4}}, 4},
        PlanCase{"empty_batch", {{10, 4}}, 5, 0, {}, 0}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// ---- Instruction forms ---------------------------------------------------------

std::vector<jit::testing_support::Decoded> lane_chunk(const Tape& tape, std::uint64_t lanes) {
    const jit::LoweredTape ir = jit::lower_tape(tape);
    const jit::LiveEnds ends = jit::live_ends(ir, tape.n_slots, tape.outputs);
    jit::WorkLayout layout;
    layout.slots_len = tape.n_slots * lanes;
    layout.aux_end = layout.slots_len + 3 * lanes;
    layout.work_len = layout.aux_end;
    const jit::ChunkCode code = lanes == 4 ? jit::emit_chunk_x4(ir, 0, ir.ops.size(), layout, ends)
                                           : jit::emit_chunk_x2(ir, 0, ir.ops.size(), layout, ends);
    return jit::testing_support::disassemble(code.code);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

Tape exp_tape() {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), I(1)), 0)
        .op(TapeOp::unary(UnaryKind::Exp, S(0)), 1)
        .op(TapeOp::binary_ref(OpKind::Mul, S(1), S(0)), 2)
        .out(S(2));
    return b.t;
}

TEST(LaneForms, FourLanesClearUpperHalvesBeforeEveryLanesCall) {
    if (!jit::cpu_flags().avx) GTEST_SKIP() << "no AVX";
    const auto code = lane_chunk(exp_tape(), 4);
    // Between the argument moves and each call (through a register loaded
    // with the function's address) nothing but vzeroupper touches a vector.
    int calls = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (!starts_with(code[i].text, "call")) continue;
        ++calls;
        std::size_t k = i;
        while (k > 0 && starts_with(code[k - 1].text, "mov") && code[k - 1].text.find("%r") != std::string::npos &&
               code[k - 1].text.find("mm") == std::string::npos) {
            --k;
        }
        ASSERT_GT(k, 0u);
        EXPECT_EQ(code[k - 1].text, "vzeroupper");
    }
    EXPECT_EQ(calls, 4);
    auto has = [&](const char* prefix) {
        return std::any_of(code.begin(), code.end(), [&](const auto& d) { return starts_with(d.text, prefix); });
    };
    EXPECT_TRUE(has("vaddpd"));
    EXPECT_TRUE(has("vmovupd"));
    EXPECT_TRUE(has("vmovsd"));
}

TEST(LaneForms, TwoLanesCallOncePerLaneWithoutVzeroupper) {
    const auto code = lane_chunk(exp_tape(), 2);
    int calls = 0;
    for (const auto& d : code) {
        if (starts_with(d.text, "call")) ++calls;
        EXPECT_NE(d.text, "vzeroupper");
        EXPECT_EQ(d.text.find("ymm"), std::string::npos) << d.text;
    }
    EXPECT_EQ(calls, 2);
    auto has = [&](const char* prefix) {
        return std::any_of(code.begin(), code.end(), [&](const auto& d) { return starts_with(d.text, prefix); });
    };
    // Loads and stores keep their legacy encodings; arithmetic is VEX.128 with AVX.
    EXPECT_TRUE(has("movupd"));
    EXPECT_TRUE(has(jit::cpu_flags().avx ? "vaddpd" : "addpd"));
    EXPECT_TRUE(has(jit::cpu_flags().avx ? "vmulpd" : "mulpd"));
}

// The same comparisons with generated code kept to SSE2: this binary again
// with KELTO_SSE2 set, which CpuFlags read once per process. Only two-lane
// programs are built there.
TEST(LaneChild, Sse2LanesAgreeToo) {
    if (std::getenv("KELTO_SSE2") != nullptr) {
        EXPECT_FALSE(jit::cpu_flags().avx);
        EXPECT_EQ(lane_counts().size(), 1u);
        GTEST_SKIP() << "this is the child";
    }
    EXPECT_EQ(jit::testing_support::rerun_self(
                  "RandomTapes/LaneDifferential.*:LaneOps.*:LaneRuns.*:LanePrograms.*:LaneForms.*:LaneChild.*",
                  {{"KELTO_SSE2", "1"}}),
              0)
        << "the SSE2 run failed";
}

}  // namespace
}  // namespace kelto
