// Batches of one body's points on its four-lane, two-lane and one-lane
// programs: time per point as a ratio to one lane, and whether the lane cost
// model picks the fastest form. One body is arithmetic only; the others call
// the host from a share of their ops, which the model charges 7 per lane
// against 1 for one lane.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "x86/cpu_flags.h"
#include "runtime/lanes.h"
#include "pipeline/native.h"
#include "runtime/native_body.h"
#include "tape/tape.h"
#include "bench_timing.h"

namespace {

using namespace kelto;
using bench::Clock;

// Four inputs per point; a batch stores them contiguously, row by row.
constexpr std::uint32_t kInputs = 4;
// Every op writes one of these 24 slots, so later ops overwrite earlier values.
constexpr std::uint32_t kSlots = 24;

// `n_ops` ops over 24 slots: products, sums, fused-looking multiply-adds
// (two roundings), square roots, absolute values, comparisons, selections,
// small powers and dot products; every `host_every`-th op (0: none) a sine
// or an exponential instead.
Tape body(std::uint32_t n_ops, std::uint32_t host_every, std::uint64_t seed) {
    // A fixed seed gives the same tape each run, so runs can be compared.
    std::mt19937_64 rng(seed);
    // It picks uniformly from 0 to n-1 and is used for slots, inputs and the op kind.
    auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
    Tape t;
    t.n_slots = kSlots;
    t.n_inputs = kInputs;
    auto push = [&](TapeOp op, std::uint32_t dst) {
        t.ops.push_back(op);
        t.dst.push_back(dst);
    };
    // Before any random read, each slot gets the sum of two adjacent inputs, for example slot 5 =
    // in1 + in2. measure_batches treats these 24 ops as the prolog.
    for (std::uint32_t s = 0; s < kSlots; ++s) {
        push(TapeOp::binary_ref(OpKind::Add, ValueRef::input(s % kInputs), ValueRef::input((s + 1) % kInputs)), s);
    }
    auto slot = [&] { return ValueRef::slot(pick(kSlots)); };
    for (std::uint32_t i = 0; i < n_ops; ++i) {
        const std::uint32_t d = pick(kSlots);
        // i = 0 is always a host op. The sine goes on even i and the arctangent on odd i, so every
        // = 40, 20, 12, 8 or 6 gives only sines, while every = 3 gives sin at 0, atan at 3, sin at
        // 6.
        if (host_every != 0 && i % host_every == 0) {
            push(TapeOp::unary(i % 2 == 0 ? UnaryKind::Sin : UnaryKind::Atan, slot()), d);
            continue;
        }
        // The ten kinds are equally likely; 9 falls to the dot product.
        switch (pick(10)) {
            case 0: push(TapeOp::binary_ref(OpKind::Mul, slot(), slot()), d); break;
            case 1: push(TapeOp::binary_ref(OpKind::Add, slot(), slot()), d); break;
            case 2: push(TapeOp::mul_add(slot(), slot(), slot()), d); break;
            case 3: push(TapeOp::binary_ref(OpKind::Sub, slot(), ValueRef::input(pick(kInputs))), d); break;
            case 4: push(TapeOp::unary(UnaryKind::Sqrt, slot()), d); break;
            case 5: push(TapeOp::unary(UnaryKind::Abs, slot()), d); break;
            case 6: push(TapeOp::cmp(CmpKind::Lt, slot(), slot()), d); break;
            case 7: push(TapeOp::select(slot(), slot(), slot()), d); break;
            case 8: push(TapeOp::powi(slot(), 3), d); break;
            default: {
                // The dot product's operands are 8 slot refs appended to the pool at start;
                // gather_len is raised to at least 8.
                const auto start = static_cast<std::uint32_t>(t.pool.size());
                for (int k = 0; k < 8; ++k) t.pool.push_back(slot().raw);
                t.gather_len = std::max<std::uint64_t>(t.gather_len, 8);
                push(TapeOp::dot(start, 4), d);
                break;
            }
        }
        // Keep magnitudes bounded so no lane runs on subnormals or infinities.
        if (i % 4 == 3) push(TapeOp::unary(UnaryKind::Trunc, ValueRef::slot(d)), d);
    }
    // Two outputs, slots 0 and 1, so each point writes m = 2 values.
    t.outputs = {ValueRef::slot(0), ValueRef::slot(1)};
    return t;
}

using bench::best_of;
using bench::seconds_since;

void measure(const char* name, const Tape& tape, std::uint64_t points) {
    const jit::CompileConfig config = jit::lane_program_config();
    jit::CompileResult one = jit::compile_native_program(tape, config);
    if (!one.ok()) {
        std::printf("%s: %s\n", name, one.error().debug_text().c_str());
        return;
    }
    jit::LaneThresholds thresholds;
    std::vector<jit::LaneProgram> lanes;
    for (auto& p : jit::compile_lane_programs(tape)) {
        // Each lane program is built with the tape's state length, the output count and the same
        // thresholds object that plan_lanes reads later through thresholds.eval.
        lanes.push_back(jit::to_lane_program(std::move(p), tape.state_len, tape.outputs.size(), config, thresholds));
    }
    const std::uint64_t m = tape.outputs.size();
    std::mt19937_64 rng(5);
    std::vector<double> args(points * kInputs);
    // Arguments are uniform in [-2, 2].
    for (double& x : args) x = std::uniform_real_distribution<double>(-2.0, 2.0)(rng);
    std::vector<double> out(points * m);

    const jit::NativeProgram& p1 = *one.value();
    std::vector<double> work(p1.work_len());
    // The baseline runs the one-lane program once per point on that point's 4 arguments and 2
    // outputs, and keeps the best of 9.
    const double t1 = best_of(9, [&] {
        for (std::uint64_t i = 0; i < points; ++i) {
            p1.run(std::span<const double>(args).subspan(i * kInputs, kInputs), work,
                   std::span<double>(out).subspan(i * m, m));
        }
    });
    // main_host_ops is the one-lane program's count of host ops, printed beside the total op
    // count.
    std::printf("%-22s ops %5zu host %4llu | 1 lane %8.1f ns/pt", name, tape.ops.size(),
                static_cast<unsigned long long>(p1.main_host_ops), t1 * 1e9 / double(points));
    std::uint64_t fastest = 1;
    double fastest_time = t1;
    for (const jit::LaneProgram& lp : lanes) {
        // Each row has kInputs arguments and no state.
        const BatchLayout layout{std::nullopt, points, kInputs, 0};
        const double t = best_of(9, [&] {
            jit::run_lanes(lp, CallMode::Eval, 0, points, layout,
                           {args, std::nullopt, std::nullopt, std::span<double>(out)}, {{}, kInputs, m});
        });
        // Ratios above 1 mean the lane program is faster than one lane.
        std::printf(" | %llu lanes %5.2fx", static_cast<unsigned long long>(lp.lanes()), t1 / t);
        if (t < fastest_time) {
            fastest_time = t;
            fastest = lp.lanes();
        }
    }
    const std::vector<jit::LaneOffer> offers = jit::lane_offers(lanes, CallMode::Eval);
    const jit::LanePlan plan = jit::plan_lanes(offers, thresholds.eval, points);
    // The model's choice is the lane count of the program in the plan's first run, or 1 when the
    // plan has no runs.
    const std::uint64_t picked = plan.runs.empty() ? 1 : offers[plan.runs.front().program].lanes;
    std::printf(" | model picks %llu, fastest %llu: %s\n", static_cast<unsigned long long>(picked),
                static_cast<unsigned long long>(fastest), picked == fastest ? "right" : "WRONG");
}

// The same body as a callee with a prolog and a main part (every argument
// pure): batches of main calls as call ops run them, on a body that keeps
// only the four-lane program, only the two-lane one, none, and on the body
// the model configures.
void measure_batches(const char* name, Tape tape, std::uint64_t rows) {
    // The first 24 ops, the slot fills, become the prolog, and all 24 slots form each row's state.
    tape.prolog_len = kSlots;
    tape.state_len = kSlots;
    const std::vector<std::uint8_t> flags(kInputs, 1);
    const std::uint64_t m = tape.outputs.size();
    const CompileConfig config = jit::lane_program_config();
    // Only lane programs whose count equals keep_lanes are kept. The body is built with default
    // LaneThresholds, so each timing uses one fixed form.
    auto make_body = [&](std::uint64_t keep_lanes) {
        jit::LaneThresholds t;
        std::vector<jit::LaneProgram> lanes;
        for (auto& p : jit::compile_lane_programs(tape)) {
            if (p->lanes != keep_lanes) continue;
            lanes.push_back(jit::to_lane_program(std::move(p), tape.state_len, m, config, t));
        }
        jit::CompileResult program = jit::compile_native_program(tape, config);
        return std::make_shared<const jit::NativeBody>(std::nullopt, std::move(program.value()), flags, m,
                                                       std::move(lanes), jit::LaneThresholds{});
    };
    // Built through compile_native_body, this is the body whose lane programs and thresholds the
    // model chooses; it is only planned, not timed.
    auto measured = jit::compile_native_body(tape, flags, m, CompileConfig::for_programs());
    std::mt19937_64 rng(8);
    std::vector<double> args(rows * kInputs);
    for (double& x : args) x = std::uniform_real_distribution<double>(-2.0, 2.0)(rng);
    std::vector<double> states(rows * kSlots), out(rows * m);
    const BatchLayout layout{std::nullopt, rows, kInputs, kSlots};
    // The prolog runs once, outside the timing, to fill states; only main_batch is timed, best of
    // 9.
    auto time_main = [&](const FunctionBody& body) {
        body.prolog_batch(args, states, layout);
        return best_of(9, [&] { body.main_batch(args, states, out, layout); });
    };
    const double t1 = time_main(*make_body(1));
    std::printf("%-22s main batch of %llu | 1 lane %8.1f ns/call", name, static_cast<unsigned long long>(rows),
                t1 * 1e9 / double(rows));
    std::uint64_t fastest = 1;
    double fastest_time = t1;
    for (std::uint64_t lanes : {4u, 2u}) {
        // Four lanes are measured only with AVX.
        if (lanes == 4 && !jit::cpu_flags().avx) continue;
        const double t = time_main(*make_body(lanes));
        std::printf(" | %llu lanes %5.2fx", static_cast<unsigned long long>(lanes), t1 / t);
        if (t < fastest_time) {
            fastest_time = t;
            fastest = lanes;
        }
    }
    std::uint64_t picked = 1;
    if (measured.ok()) {
        // The reference dynamic_cast throws std::bad_cast if the body is not a NativeBody.
        const auto& body = dynamic_cast<const jit::NativeBody&>(*measured.value());
        const auto offers = jit::lane_offers(body.lane_programs(), CallMode::Main);
        const jit::LanePlan plan = jit::plan_lanes(offers, body.lane_thresholds().main, rows);
        // picked stays 1 if compiling failed or the plan has no runs.
        if (!plan.runs.empty()) picked = offers[plan.runs.front().program].lanes;
    }
    std::printf(" | model picks %llu, fastest %llu: %s\n", static_cast<unsigned long long>(picked),
                static_cast<unsigned long long>(fastest), picked == fastest ? "right" : "WRONG");
}

}  // namespace

int main() {
    std::printf("lane programs against one lane on %s (ratios: one-lane time / lane time)\n",
                jit::cpu_flags().avx ? "AVX" : "SSE2");
    // 4099 = 4 · 1024 + 3, which leaves 3 points over for four lanes and 1 for two.
    constexpr std::uint64_t kPoints = 4099;  // not a multiple of the lane counts
    measure("arithmetic", body(400, 0, 1), kPoints);
    std::uint64_t seed = 2;
    // Each host share gets its own seed, from 2 upward, so the bodies differ as well as their host
    // shares.
    for (std::uint32_t every : {40u, 20u, 12u, 8u, 6u, 3u, 1u}) {
        const std::string name = "host 1 op in " + std::to_string(every);
        measure(name.c_str(), body(400, every, seed++), kPoints);
    }
    std::printf("\nbatched calls of a callee body (main part over a state)\n");
    // 1023 = 4 · 255 + 3 rows, which also leaves a remainder for the lane programs.
    measure_batches("arithmetic", body(400, 0, 1), 1023);
    measure_batches("host 1 op in 12", body(400, 12, 4), 1023);
    measure_batches("host 1 op in 3", body(400, 3, 7), 1023);
    return 0;
}
