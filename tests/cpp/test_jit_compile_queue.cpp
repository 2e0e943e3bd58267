// The background compile queue: jobs in submission order, one at a time, on
// compile-pool workers whose pool is the job's current pool; a failing job
// reported and followed by the next; the thread names; a one-thread compile
// pool running a job's parallel work; the queue in a child made by fork.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threads/background.h"
#include "base/fatal.h"
#include "jit_child.h"

namespace kelto::jit {
namespace {

using testing_support::run_in_child;
using testing_support::thread_names;
using testing_support::Watchdog;

std::string own_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Submits a job that fulfils the returned future, and waits for it.
void drain() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    submit_compile_job([done] { done->set_value(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(CompilePool, HalfTheProcessorsAtLeastOne) {
    const std::size_t cases[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {9, 4}, {64, 32}};
    for (const auto& c : cases) EXPECT_EQ(compile_pool_threads(c[0]), c[1]) << c[0];
    EXPECT_EQ(compile_thread_name(0), "kelto-jit-0");
    EXPECT_EQ(compile_thread_name(12), "kelto-jit-12");
}

TEST(CompileQueue, JobsRunInOrderOneAtATimeOnCompileWorkers) {
    Watchdog watchdog;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    std::atomic<int> foreign{0};
    const std::thread::id submitter = std::this_thread::get_id();
    for (int i = 0; i < 40; ++i) {
        submit_compile_job([&, i] {
            if (running.fetch_add(1) != 0) overlap.fetch_add(1);
            const bool on_compile_worker = ThreadPool::current() == &compile_pool() &&
                                           &current_pool() == &compile_pool() &&
                                           own_thread_name().rfind("kelto-jit-", 0) == 0 &&
                                           std::this_thread::get_id() != submitter;
            if (!on_compile_worker) foreign.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            running.fetch_sub(1);
        });
    }
    drain();
    std::vector<int> want(40);
    for (int i = 0; i < 40; ++i) want[i] = i;
    EXPECT_EQ(order, want);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(foreign.load(), 0);

    const std::multiset<std::string> names = thread_names();
    EXPECT_EQ(names.count("kelto-jit-queue"), 1u);
    for (std::size_t i = 0; i < compile_pool().thread_count(); ++i) {
        EXPECT_EQ(names.count(compile_thread_name(i)), 1u) << i;
    }
    EXPECT_EQ(compile_pool().thread_count(), compile_pool_threads(available_processors()));
}

TEST(CompileQueue, JobSubmittedFromAJobRunsAfterIt) {
    Watchdog watchdog;
    std::mutex mutex;
    std::vector<std::string> events;
    auto note = [&](std::string e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
    };
    auto inner_done = std::make_shared<std::promise<void>>();
    std::future<void> f = inner_done->get_future();
    submit_compile_job([&, inner_done] {
        note("outer begins");
        submit_compile_job([&, inner_done] {
            note("inner");
            inner_done->set_value();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        note("outer ends");
    });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(events, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

TEST(CompileQueue, ParallelWorkOfAJobUsesTheCompilePool) {
    Watchdog watchdog;
    std::atomic<std::uint64_t> sum{0};
    std::atomic<int> outside{0};
    submit_compile_job([&] {
        ThreadPool& pool = current_pool();
        pool.run(200, [&](std::uint64_t i) {
            if (&current_pool() != &compile_pool()) outside.fetch_add(1);
            current_pool().run(50, [&](std::uint64_t j) { sum.fetch_add(i * 50 + j); });
        });
    });
    drain();
    EXPECT_EQ(sum.load(), 10000ull * 9999 / 2);
    EXPECT_EQ(outside.load(), 0);
}

// In a child: stderr goes to a file, failing jobs of three kinds are followed
// by a good one, and each failure left one line.
TEST(CompileQueue, FailingJobIsReportedAndTheQueueGoesOn) {
    const std::string path = ::testing::TempDir() + "kelto_queue_stderr_" + std::to_string(getpid());
    int code = run_in_child([&]() -> int {
        if (std::freopen(path.c_str(), "w", stderr) == nullptr) return 10;
        submit_compile_job([] { fatal("the job's own failure"); });
        submit_compile_job([] { throw std::runtime_error("a library failure"); });
        submit_compile_job([] { throw 42; });
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> f = done->get_future();
        submit_compile_job([done] { done->set_value(); });
        return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? 0 : 11;
    });
    EXPECT_EQ(code, 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path.c_str());
    const std::string log = text.str();
    for (const char* what : {"the job's own failure", "a library failure", "an exception of unknown type"}) {
        const std::string line = std::string("thread 'kelto-jit-queue': a background compile job failed (") + what +
                                 "); the queue goes on with the next job\n";
        EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
    }
}

// With one processor the compile pool has one worker, which runs the job and
// its parallel work; the queue also comes back in a child after the parent
// has used it.
TEST(CompileQueue, OneWorkerPoolInAChildAfterFork) {
    Watchdog watchdog;
    drain();  // the parent's queue, thread and pool exist
    int code = run_in_child([]() -> int {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) return 10;
        std::atomic<std::uint64_t> sum{0};
        std::string worker;
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> f = done->get_future();
        submit_compile_job([&, done] {
            worker = own_thread_name();
            current_pool().run(100, [&](std::uint64_t i) {
                current_pool().run(10, [&](std::uint64_t j) { sum.fetch_add(i * 10 + j); });
            });
            done->set_value();
        });
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return 11;
        if (compile_pool().thread_count() != 1) return 12;
        if (worker != "kelto-jit-0") return 13;
        if (sum.load() != 1000ull * 999 / 2) return 14;
        if (thread_names().count("kelto-jit-queue") != 1) return 15;
        return 0;
    });
    EXPECT_EQ(code, 0);
    drain();  // and the parent's still runs
}

}  // namespace
}  // namespace kelto::jit
