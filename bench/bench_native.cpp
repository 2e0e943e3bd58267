// Native compile time over chains of 10^3 to 10^6 ops: microseconds and code
// bytes per op, and the growth of the compile time per tenfold length (ideal
// 10x); then one evaluation natively against the interpreter on each chain.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "pipeline/native.h"
#include "tape/tape.h"
#include "bench_timing.h"

namespace {

using namespace kelto;
using bench::Clock;

// x <- x * 1.0001 + input, with a sine every tenth op; four slots in turn.
Tape chain(std::uint32_t n_ops) {
    Tape t;
    // Slots 0 to 3 take turns holding the running value, and slot 4 holds the constant multiplier,
    // so n_slots is 5.
    t.n_slots = 5;
    t.n_inputs = 2;
    t.ops.push_back(TapeOp::constant(1.0001));
    t.dst.push_back(4);
    std::uint32_t x = 0;
    // Op 1 sets slot 0 to input 0 plus input 1, so the loop starts at i = 2 and the tape holds
    // n_ops ops.
    t.ops.push_back(TapeOp::binary_ref(OpKind::Add, ValueRef::input(0), ValueRef::input(1)));
    t.dst.push_back(x);
    for (std::uint32_t i = 2; i < n_ops; ++i) {
        // Each op writes the next slot of the four, with 3 wrapping to 0, so no op writes the slot
        // it reads.
        const std::uint32_t y = (x + 1) % 4;
        // The multiple-of-ten test comes first, so i = 10 or 20 takes the sine; other even i
        // multiply by slot 4, and odd i add input 1.
        if (i % 10 == 0) {
            t.ops.push_back(TapeOp::unary(UnaryKind::Sin, ValueRef::slot(x)));
        } else if (i % 2 == 0) {
            t.ops.push_back(TapeOp::binary_ref(OpKind::Mul, ValueRef::slot(x), ValueRef::slot(4)));
        } else {
            t.ops.push_back(TapeOp::binary_ref(OpKind::Add, ValueRef::slot(x), ValueRef::input(1)));
        }
        t.dst.push_back(y);
        x = y;
    }
    t.outputs.push_back(ValueRef::slot(x));
    return t;
}

using bench::seconds_since;

}  // namespace

int main() {
    std::printf("%10s %12s %12s %10s %12s\n", "ops", "us/op", "bytes/op", "growth", "native/interp");
    double previous = 0.0;
    for (std::uint32_t n : {1000u, 10000u, 100000u, 1000000u}) {
        const Tape t = chain(n);
        // Starts huge so the first timed compile replaces it, and keeps the fastest of the
        // repetitions.
        double best = 1e30;
        std::unique_ptr<jit::NativeProgram> program;
        const int reps = n >= 1000000 ? 2 : 5;
        for (int r = 0; r < reps; ++r) {
            const auto t0 = Clock::now();
            jit::CompileResult c = jit::compile_native_program(t, jit::CompileConfig::for_programs());
            best = std::min(best, seconds_since(t0));
            // Only the last compiled program survives the loop and is used for the evaluation
            // timings.
            program = std::move(c.value());
        }
        const std::vector<double> in = {0.5, 0.25};
        // The buffer is sized for the larger of the two work lengths, so both the native program
        // and the interpreter can use it.
        std::vector<double> work(std::max<std::uint64_t>(program->work_len(), t.work_len())), out(1);
        auto time_eval = [&](auto&& f) {
            double b = 1e30;
            for (int r = 0; r < 5; ++r) {
                const auto t0 = Clock::now();
                f();
                b = std::min(b, seconds_since(t0));
            }
            return b;
        };
        const double native = time_eval([&] { program->run(in, work, out); });
        const double interp = time_eval([&] { t.eval(in, work, out); });
        // Growth is this compile time over the previous tenfold-shorter chain's, as for example
        // 11.2x, and the first row prints "-".
        std::printf("%10u %12.3f %12.2f %10s %12.3f\n", n, best * 1e6 / n, double(program->code->length()) / n,
                    previous > 0 ? (std::to_string(best / previous).substr(0, 5) + "x").c_str() : "-",
                    native / interp);
        previous = best;
    }
    return 0;
}
