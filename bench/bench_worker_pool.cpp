// The worker pool's overhead: 10^5 empty tasks through one parallel loop,
// against a plain loop calling the same task on one thread; the same beside
// a one-thread pool, and a queued job round trip.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "threads/background.h"
#include "threads/thread_pool.h"
#include "bench_timing.h"

using namespace kelto;
using namespace kelto::jit;

namespace {

constexpr std::uint64_t kTasks = 100000;
constexpr int kReps = 20;

// Calls through a TaskRef, as the pool does; noipa keeps the call from being
// specialised and folded away.
__attribute__((noipa)) void plain_loop(std::uint64_t n, TaskRef task) {
    for (std::uint64_t i = 0; i < n; ++i) task(i);
}

template <class F>
double best_of(F f) {
    return bench::best_of(kReps, f);
}

}  // namespace

int main() {
    std::atomic<std::uint64_t> sink{0};
    auto empty = [&](std::uint64_t i) {
        if (i == kTasks) sink.fetch_add(1, std::memory_order_relaxed);
    };
    ThreadPool& pool = worker_pool();
    ThreadPool single(1, [](std::size_t) { return std::string("bench-single"); });
    pool.run(kTasks, empty);  // start the workers before measuring

    const double plain = best_of([&] { plain_loop(kTasks, empty); });
    const double wide = best_of([&] { pool.run(kTasks, empty); });
    const double one = best_of([&] { single.run(kTasks, empty); });
    const double round_trip = best_of([&] { pool.run_on_worker([] {}); });

    std::printf("worker pool overhead, %llu empty tasks, best of %d\n", static_cast<unsigned long long>(kTasks), kReps);
    std::printf("%-28s %12s %12s %8s\n", "", "total us", "ns/task", "ratio");
    auto row = [&](const char* name, double s) {
        std::printf("%-28s %12.1f %12.3f %8.2f\n", name, s * 1e6, s * 1e9 / kTasks, s / plain);
    };
    row("plain loop", plain);
    char name[64];
    std::snprintf(name, sizeof name, "worker pool (%llu threads)", static_cast<unsigned long long>(pool.thread_count()));
    row(name, wide);
    row("pool of 1 thread", one);
    std::printf("ratio = time / plain loop time\n");
    std::printf("one job on a worker and back: %.1f us (sink %llu)\n", round_trip * 1e6,
                static_cast<unsigned long long>(sink.load()));
    return 0;
}
