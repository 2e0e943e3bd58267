// A warm evaluation allocates nothing: the interpreter, the dense kernels and
// a pooled work vector run on the caller's buffers only. Allocations are
// counted through a malloc hook installed in the sanitizer runtime, per
// thread; without a sanitizer runtime there is none and the tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "semantics/semantics.h"
#include "tape/eval.h"
#include "tape/scratch.h"
#include "tape_builder.h"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

}  // namespace

// The sanitizer runtime's hook installer, absent without a sanitizer. (A
// definition of the runtime's weak __sanitizer_malloc_hook would not do: the
// test binary does not export it, so the runtime never sees it.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

// Called by the sanitizer runtime for every allocation of any thread.
void count_allocation(const volatile void*, std::size_t) {
    if (counting) ++allocations;
}

void ignore_free(const volatile void*) {}

// Installed once, before the first test asks.
const bool g_hook_installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                              __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free) != 0;

namespace kelto {
namespace {

using namespace kelto::testing;

// Allocations made by f on this thread.
template <class F>
std::size_t allocations_of(F&& f) {
    allocations = 0;
    counting = true;
    f();
    counting = false;
    return allocations;
}

bool hook_sees_allocations() {
    return g_hook_installed && allocations_of([] { std::make_unique<std::vector<double>>(3).reset(); }) > 0;
}

// One op of every non-call kind, kernels with epilogue words and a small and a
// blocked solve.
Tape every_kind_tape() {
    TapeBuilder b;
    std::uint32_t s = 0;
    b.op(TapeOp::constant(1.5), s++);                                    // 0
    b.op(TapeOp::binary_ref(OpKind::Add, I(0), S(0)), s++);              // 1
    b.op(TapeOp::binary_ref(OpKind::Mul, S(1), I(1)), s++);              // 2
    b.op(TapeOp::mul_add(S(1), S(2), I(2)), s++);                        // 3
    b.op(TapeOp::binary_ref(OpKind::Sub, S(3), I(9)), s++);              // 4, a missing input
    b.op(TapeOp::neg(S(2)), s++);                                        // 5
    b.op(TapeOp::powi(S(1), -3), s++);                                   // 6
    b.op(TapeOp::unary(UnaryKind::Exp, S(5)), s++);                      // 7
    b.op(TapeOp::binary(BinaryKind::Atan2, S(6), S(7)), s++);            // 8
    b.op(TapeOp::cmp(CmpKind::Lt, S(6), S(7)), s++);                     // 9
    b.op(TapeOp::select(S(9), S(6), S(7)), s++);                         // 10
    std::uint32_t list = b.refs({S(1), I(3), S(6), S(8), I(4), S(10), S(2), I(0), S(3), S(5)});
    b.op(TapeOp::reduce(ReduceKind::Max, list, 10), s++);                // 11
    b.op(TapeOp::dot(list, 5), s++);                                     // 12

    GemvOp gv;
    gv.a = {BlockMode::InputRun, 0};
    gv.x = {BlockMode::PoolList, list};
    gv.addend = AddendMode::WorkRun;
    gv.addend_start = 0;
    gv.rows = 2;
    gv.cols = 2;
    gv.words_start = b.words({1, 2});
    b.op(TapeOp::gemv(gv), s, 2);
    s += 2;

    GemmOp gm;
    gm.a = {BlockMode::WorkRun, 0};
    gm.b = {BlockMode::InputRun, 1};
    gm.addend = AddendMode::EpilogueOnly;
    gm.m = 3;
    gm.k = 2;
    gm.n = 2;
    gm.words_start = b.words({0, epilogue_word_from_output(EpilogueOp::AddendMinusProduct, 0), 3, 2, 1, 0});
    b.op(TapeOp::gemm(gm), s, 6);
    s += 6;

    for (std::uint32_t n : {3u, 70u}) {
        // Diagonally dominant systems read in place from the inputs.
        SolveOp sv;
        sv.n = n;
        sv.nrhs = 2;
        sv.batch = n == 3 ? 5 : 1;
        sv.a = {BlockMode::InputRun, 0};
        sv.b = {BlockMode::InputRun, 0};
        const std::uint32_t width = sv.n * sv.nrhs * sv.batch;
        b.op(TapeOp::solve(sv), s, width);
        b.t.scratch_len = std::max<std::uint64_t>(b.t.scratch_len, solve_workspace_len(n, 2));
        s += width;
    }
    for (std::uint32_t i = 0; i < s; ++i) b.out(S(i));
    b.gather(64);
    return b.t;
}

TEST(WarmEvaluation, InterpreterAndKernelsAllocateNothing) {
    if (!hook_sees_allocations()) GTEST_SKIP() << "no sanitizer allocation hook in this build";
    const Tape t = every_kind_tape();
    std::vector<double> inputs(70 * 70);
    for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i] = (i % 71 == 0) ? 100.0 : 0.01 * double(i % 13);
    std::vector<double> work(t.work_len()), out(t.outputs.size()), first(t.outputs.size());
    t.eval(inputs, work, first);  // the cold run may initialise process-wide state
    EXPECT_EQ(allocations_of([&] { t.eval(inputs, work, out); }), 0u);
    EXPECT_EQ(out.size(), first.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_SAME_DOUBLE(out[i], first[i]);
    EXPECT_EQ(allocations_of([&] { eval_main(t, inputs, work, out); }), 0u);
}

TEST(WarmEvaluation, PooledWorkVectorIsReused) {
    if (!hook_sees_allocations()) GTEST_SKIP() << "no sanitizer allocation hook in this build";
    std::thread([] {
        with_scratch("a test buffer", 100, 0.0, [](std::span<double>) {});
        EXPECT_EQ(allocations_of([] {
                      with_scratch("a test buffer", 100, 0.0, [](std::span<double> v) { v[99] = 1.0; });
                      with_scratch("a test buffer", 40, 0.0, [](std::span<double> v) { v[0] = 1.0; });
                  }),
                  0u);
    }).join();
}

}  // namespace
}  // namespace kelto
