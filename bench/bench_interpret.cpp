// Interpreter cost per scalar op against the same arithmetic as a plain loop.
//
// Each tape repeats a four-op cycle (Mul, Add, Sub, MulAdd) through the slots,
// a chain whose values stay bounded; the baseline computes the same chain over
// an array of the same length in the same binary.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tape/tape.h"

namespace {

using kelto::OpKind;
using kelto::Tape;
using kelto::TapeOp;
using kelto::ValueRef;

// Input 5, which is 3.0 in main, seeds the chain; inputs 0 to 4 are the operands of the cycle.
constexpr std::uint32_t kSeedInput = 5;

// Op i writes slot i and reads slot i - 1, so the slot count and the work length grow with n_ops.
// With main's inputs the first cycle gives 3 → 1.5 → 2.5 → 2.25 → 2.1875. Each full cycle maps x
// to 0.375x + 1.0625, which settles near 1.7, so the values stay bounded.
Tape chain_tape(std::uint32_t n_ops) {
    Tape t;
    auto in = [](std::uint32_t i) { return ValueRef::input(i); };
    auto slot = [](std::uint32_t s) { return ValueRef::slot(s); };
    for (std::uint32_t i = 0; i < n_ops; ++i) {
        ValueRef prev = i == 0 ? in(kSeedInput) : slot(i - 1);
        switch (i % 4) {
            case 0: t.ops.push_back(TapeOp::binary_ref(OpKind::Mul, prev, in(0))); break;
            case 1: t.ops.push_back(TapeOp::binary_ref(OpKind::Add, prev, in(1))); break;
            case 2: t.ops.push_back(TapeOp::binary_ref(OpKind::Sub, prev, in(2))); break;
            default: t.ops.push_back(TapeOp::mul_add(prev, in(3), in(4))); break;
        }
        t.dst.push_back(i);
    }
    t.n_slots = n_ops;
    t.outputs.push_back(ValueRef::slot(n_ops - 1));
    // Six inputs cover indices 0 to 5, including the seed.
    t.n_inputs = 6;
    return t;
}

// The same chain written out by hand.
__attribute__((noinline)) double chain_loop(const double* in, double* w, std::uint32_t n_ops) {
    double prev = in[kSeedInput];
    std::uint32_t i = 0;
    // The loop is unrolled by the four-op cycle. The remainder switch below runs only when n_ops
    // is not a multiple of 4, and none of main's sizes trigger it.
    for (; i + 4 <= n_ops; i += 4) {
        w[i] = prev * in[0];
        w[i + 1] = w[i] + in[1];
        w[i + 2] = w[i + 1] - in[2];
        // The exact equality check in main needs this to give the same bits as the tape's MulAdd.
        w[i + 3] = (w[i + 2] * in[3]) + in[4];
        prev = w[i + 3];
    }
    for (; i < n_ops; ++i) {
        switch (i % 4) {
            case 0: w[i] = prev * in[0]; break;
            case 1: w[i] = prev + in[1]; break;
            case 2: w[i] = prev - in[2]; break;
            default: w[i] = (prev * in[3]) + in[4]; break;
        }
        prev = w[i];
    }
    return prev;
}

template <class F>
double best_ns_per_op(std::uint32_t n_ops, F&& run_once) {
    const std::uint64_t target_ops = 20'000'000;
    // Each trial runs about 20M ops, for example 200000 reps at 100 ops or 200 reps at 100000 ops.
    // The max keeps reps at least 1 above 20M ops.
    const std::uint64_t reps = std::max<std::uint64_t>(1, target_ops / n_ops);
    double best = 1e300;
    for (int trial = 0; trial < 5; ++trial) {
        auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t r = 0; r < reps; ++r) run_once();
        auto t1 = std::chrono::steady_clock::now();
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        // The result is the time per op of the fastest of the 5 trials.
        best = std::min(best, ns / static_cast<double>(reps * n_ops));
    }
    return best;
}

}  // namespace

int main() {
    const std::vector<double> inputs = {0.5, 1.0, 0.25, 0.75, 0.5, 3.0};
    std::printf("%10s %14s %14s %8s\n", "ops", "interp ns/op", "loop ns/op", "ratio");
    for (std::uint32_t n_ops : {100u, 1'000u, 10'000u, 100'000u}) {
        Tape tape = chain_tape(n_ops);
        std::vector<double> work(tape.work_len());
        std::vector<double> out(1);
        std::vector<double> loop_work(n_ops);
        // The volatile store keeps every result observed, so neither the interpreter run nor the
        // loop can be dropped.
        volatile double sink = 0.0;

        double interp = best_ns_per_op(n_ops, [&] {
            tape.eval(inputs, work, out);
            sink = out[0];
        });
        double loop = best_ns_per_op(n_ops, [&] { sink = chain_loop(inputs.data(), loop_work.data(), n_ops); });

        // Both must have computed the same chain.
        if (out[0] != chain_loop(inputs.data(), loop_work.data(), n_ops)) {
            std::printf("mismatch at %u ops\n", n_ops);
            return 1;
        }
        // A ratio above 1 means the interpreter spends that many times the loop's time per op.
        std::printf("%10u %14.3f %14.3f %8.2f\n", n_ops, interp, loop, interp / loop);
        (void)sink;
    }
    return 0;
}
