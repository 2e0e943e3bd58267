// The work-stealing pools: loops nested inside loops and inside a job on
// pools of 1, 2 and 8 threads, where a loop runs (on the caller alone when
// spreading would not pay, else on at most the pool's thread count, the
// caller included), failures reaching the caller, workers going to sleep,
// thread names, the thread count setting, and the process-wide pool in a
// child made by fork.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "jit_child.h"
#include "threads/thread_pool.h"

namespace kelto::jit {
namespace {

using testing_support::run_in_child;
using testing_support::thread_names;
using testing_support::Watchdog;

std::string test_name(std::size_t i) { return "kelto-test-" + std::to_string(i); }

// A positive count up to the processors is taken as it is; a larger one, however
// long it is written, gives the processors, and so does anything else.
TEST(WorkerCount, SettingOrProcessors) {
    struct Case {
        const char* setting;
        std::size_t processors, want;
    };
    const Case cases[] = {
        {nullptr, 8, 8},   {"", 8, 8},        {"3", 8, 3},       {"12", 2, 2},      {"1", 8, 1},
        {"0", 8, 8},       {"000", 8, 8},     {"-2", 8, 8},      {"+2", 8, 8},      {"2x", 8, 8},
        {" 2", 8, 8},      {"abc", 6, 6},     {"4.0", 6, 6},     {nullptr, 0, 1},   {"8", 8, 8},
        {"9", 8, 8},       {"007", 8, 7},     {"99999", 1, 1},   {"2147483648", 8, 8}, {"5", 0, 1},
        {"18446744073709551610", 8, 8},       {"18446744073709551615", 8, 8},
        {"18446744073709551616", 8, 8},       {"1000000000000000000000000000000", 6, 6},
        {"99999999999999999999999999999999999999999999999999", 3, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(worker_count_for(c.setting, c.processors), c.want) << (c.setting ? c.setting : "<unset>");
    }
}

class PoolOf : public ::testing::TestWithParam<std::size_t> {};

// Three levels of loops on one pool: each index of each level runs exactly once.
TEST_P(PoolOf, NestedLoopsRunEveryIndexOnce) {
    Watchdog watchdog;
    ThreadPool pool(GetParam(), test_name);
    EXPECT_EQ(pool.thread_count(), GetParam());
    constexpr std::uint64_t kOuter = 40, kInner = 50, kLeaf = 3;
    std::vector<std::atomic<int>> hits(kOuter * kInner * kLeaf);
    pool.run(kOuter, [&](std::uint64_t i) {
        pool.run(kInner, [&](std::uint64_t j) {
            pool.run(kLeaf, [&](std::uint64_t k) { hits[(i * kInner + j) * kLeaf + k].fetch_add(1); });
        });
    });
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

// The compile queue's shape: a job on the pool's only worker runs parallel
// work on the same pool and waits for it.
TEST_P(PoolOf, JobOnAWorkerRunsLoopsOnItsOwnPool) {
    Watchdog watchdog;
    ThreadPool pool(GetParam(), test_name);
    std::atomic<std::uint64_t> sum{0};
    ThreadPool* inside = nullptr;
    pool.run_on_worker([&] {
        inside = ThreadPool::current();
        pool.run(1000, [&](std::uint64_t i) {
            pool.run(10, [&](std::uint64_t j) { sum.fetch_add(i * 10 + j); });
        });
    });
    EXPECT_EQ(inside, &pool);
    EXPECT_EQ(sum.load(), 10000ull * 9999 / 2);
}

// Work that would not pay for waking a worker runs on the calling thread, in
// index order; a pool of one thread runs every loop that way, whatever its
// cost, since the caller is one of its threads.
TEST_P(PoolOf, SmallLoopsRunOnTheCallerInOrder) {
    Watchdog watchdog;
    ThreadPool pool(GetParam(), test_name);
    struct Case {
        const char* name;
        LoopCost cost;
        bool on_caller;
    };
    const Case cases[] = {
        {"cheap", LoopCost{ThreadPool::kSpreadAwakeNs - 1, 0}, true},
        {"cheap, one index a draw", LoopCost{1000, 1}, true},
        {"unknown cost", LoopCost{}, GetParam() == 1},
    };
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<std::uint64_t> order;
        std::set<std::thread::id> threads;
        pool.run(200, [&](std::uint64_t i) {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        }, c.cost);
        ASSERT_EQ(order.size(), 200u) << c.name;
        std::vector<std::uint64_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        for (std::uint64_t i = 0; i < 200; ++i) ASSERT_EQ(sorted[i], i) << c.name;
        if (c.on_caller) {
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()}) << c.name;
            EXPECT_EQ(order, sorted) << c.name;
        }
    }
}

// Given the tasks' work in one go, a loop left to the caller makes that one
// call instead of the tasks; a spread loop runs the tasks and not it.
TEST_P(PoolOf, ALoopLeftToTheCallerRunsItsWorkInOneGo) {
    Watchdog watchdog;
    ThreadPool pool(GetParam(), test_name);
    // A cheap loop never spreads; one of unknown cost always does on a pool
    // of more than one thread.
    for (const auto& [cost, spread] : {std::pair{LoopCost{100, 0}, false}, std::pair{LoopCost{}, GetParam() > 1}}) {
        EXPECT_EQ(pool.spreads(50, cost), spread);
        std::atomic<std::uint64_t> tasks{0};
        std::vector<std::uint64_t> wholes;
        pool.run(50, [&](std::uint64_t) { tasks.fetch_add(1); }, cost,
                 [&](std::uint64_t n) { wholes.push_back(n); });
        EXPECT_EQ(tasks.load(), spread ? 50u : 0u);
        EXPECT_EQ(wholes, spread ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{50});
    }
}

// A loop worth spreading runs on more than one thread and on at most the
// pool's thread count, the caller counted (so a pool of one thread runs it on
// the caller): each task waits until a second thread has taken part, and
// lasts long enough for every worker to join.
TEST_P(PoolOf, LargeLoopsSpreadOverAtMostThePoolsThreads) {
    Watchdog watchdog;
    ThreadPool pool(GetParam(), test_name);
    const bool spread = GetParam() > 1;
    std::mutex mutex;
    std::condition_variable met;
    std::set<std::thread::id> threads;
    pool.run(16 * GetParam(), [&](std::uint64_t) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            met.notify_all();
            if (spread) met.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() >= 2; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    if (spread) {
        EXPECT_GE(threads.size(), 2u);
        EXPECT_LE(threads.size(), GetParam());
    } else {
        EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
}

// A spread loop engages workers in proportion to its work: one per
// kShareNs, at least one, at most one per index beyond the caller's and one
// fewer than the pool's threads. Little work thus keeps to two threads even
// when its tasks would give every worker time to join, while much work
// takes more.
TEST(ThreadPool, HelpersFollowTheWork) {
    Watchdog watchdog;
    ThreadPool pool(8, test_name);
    constexpr std::uint64_t share = ThreadPool::kShareNs;
    struct Case {
        std::uint64_t n;
        LoopCost cost;
        std::uint64_t helpers;
    };
    const Case cases[] = {
        {100, LoopCost{ThreadPool::kSpreadAwakeNs, 0}, 1},
        {100, LoopCost{3 * share - 1, 0}, 1},
        {100, LoopCost{4 * share, 0}, 3},
        {100, LoopCost{100 * share, 0}, 7},
        {100, LoopCost{}, 7},
        {3, LoopCost{}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pool.helpers(c.n, c.cost), c.helpers) << c.cost.nanoseconds << " ns over " << c.n;
    }

    auto threads_taking_part = [&](LoopCost cost, std::size_t wait_for) {
        std::mutex mutex;
        std::condition_variable met;
        std::set<std::thread::id> threads;
        pool.run(64, [&](std::uint64_t) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
                met.notify_all();
                met.wait_for(lock, std::chrono::milliseconds(wait_for == 0 ? 0 : 30000),
                             [&] { return threads.size() >= wait_for; });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }, cost);
        return threads.size();
    };
    // Little work: the 64 ms its tasks take would let every worker join, but
    // its budget admits one helper. (Right after a loop of unknown cost its
    // workers are watching, so it spreads.)
    EXPECT_GE(threads_taking_part(LoopCost{}, 2), 2u);
    EXPECT_LE(threads_taking_part(LoopCost{2 * share, 1}, 0), 2u);
    // Much work: tasks wait until four threads have joined.
    EXPECT_GE(threads_taking_part(LoopCost{64 * share, 1}, 4), 4u);
    // Participants of back-to-back loops watch for the next one for half
    // their share, at least kLingerFloorNs, at most kWorkerSpin.
    constexpr auto floor = static_cast<std::int64_t>(ThreadPool::kLingerFloorNs);
    EXPECT_EQ(ThreadPool::linger_ns(LoopCost{8 * share, 0}, 4), static_cast<std::int64_t>(share));
    EXPECT_EQ(ThreadPool::linger_ns(LoopCost{4 * share, 0}, 4), std::max(floor, static_cast<std::int64_t>(share / 2)));
    EXPECT_EQ(ThreadPool::linger_ns(LoopCost{ThreadPool::kSpreadAwakeNs, 0}, 2), floor);
    EXPECT_EQ(ThreadPool::linger_ns(LoopCost{1000 * share, 0}, 8), kWorkerSpinNs);
    EXPECT_EQ(ThreadPool::linger_ns(LoopCost{}, 8), kWorkerSpinNs);
}

// A watched loop runs every index once, spread or not, and its caller hears
// how long it has run: after each of its tasks, in order, when the loop is
// left to it; after its own ranges and while it waits for a worker's last
// one when the loop spreads. Only the caller hears it.
TEST_P(PoolOf, AWatchedLoopTellsItsCallerHowLongItHasRun) {
    Watchdog watchdog;
    ThreadPool pool(GetParam(), test_name);
    const std::thread::id caller = std::this_thread::get_id();
    struct Heard {
        std::vector<std::uint64_t> ns;
        std::set<std::thread::id> threads;
    };
    auto watched = [&](std::uint64_t n, LoopCost cost, auto task) {
        Heard heard;
        pool.run_watched(n, task, cost, [&](std::uint64_t ns) {
            heard.ns.push_back(ns);
            heard.threads.insert(std::this_thread::get_id());
        });
        return heard;
    };

    // Left to the caller: one word after every task, in index order.
    std::vector<std::uint64_t> order;
    Heard alone = watched(20, LoopCost{1000, 1}, [&](std::uint64_t i) { order.push_back(i); });
    std::vector<std::uint64_t> in_order(20);
    for (std::uint64_t i = 0; i < 20; ++i) in_order[i] = i;
    EXPECT_EQ(order, in_order);
    EXPECT_EQ(alone.ns.size(), 20u);
    EXPECT_TRUE(std::is_sorted(alone.ns.begin(), alone.ns.end()));
    EXPECT_EQ(alone.threads, std::set<std::thread::id>{caller});

    if (GetParam() == 1) return;
    // Spread: the caller's task waits for a worker to take the other one,
    // which sleeps; the caller, out of ranges, hears the time grow while it
    // waits for it.
    std::atomic<bool> worker_in{false};
    std::atomic<std::uint64_t> ran{0};
    Heard spread = watched(2, LoopCost{}, [&](std::uint64_t) {
        ran.fetch_add(1);
        if (std::this_thread::get_id() == caller) {
            while (!worker_in.load()) std::this_thread::yield();
        } else {
            worker_in.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(ran.load(), 2u);
    EXPECT_EQ(spread.threads, std::set<std::thread::id>{caller});
    EXPECT_TRUE(std::is_sorted(spread.ns.begin(), spread.ns.end()));
    // Heard after its own task, then while it watched for the worker's end.
    ASSERT_GE(spread.ns.size(), 2u);
    EXPECT_GE(spread.ns.back(), 500'000u);
}

TEST_P(PoolOf, FirstFailureReachesTheCaller) {
    Watchdog watchdog;
    ThreadPool pool(GetParam(), test_name);
    std::atomic<int> ran{0};
    try {
        pool.run(1000, [&](std::uint64_t i) {
            ran.fetch_add(1);
            if (i == 537) fatal("task 537 failed");
        });
        ADD_FAILURE() << "no failure reached the caller";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "task 537 failed");
    }
    EXPECT_GE(ran.load(), 1);
    // A nested failure of another kind keeps its type, and the pool stays usable.
    EXPECT_THROW(pool.run(8, [&](std::uint64_t) { pool.run(8, [](std::uint64_t j) {
                     if (j == 5) throw std::out_of_range("inner");
                 }); }),
                 std::out_of_range);
    EXPECT_THROW(pool.run_on_worker([] { throw std::runtime_error("job"); }), std::runtime_error);
    // On the caller alone the tasks run in order up to the failing one.
    ran = 0;
    try {
        pool.run(1000, [&](std::uint64_t i) {
            ran.fetch_add(1);
            if (i == 537) fatal("task 537 failed");
        }, LoopCost{100, 0});
        ADD_FAILURE() << "no failure reached the caller";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "task 537 failed");
    }
    EXPECT_EQ(ran.load(), 538);
    std::atomic<int> after{0};
    pool.run(100, [&](std::uint64_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 100);
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolOf, ::testing::Values(1, 2, 8));

// The scheduler states of the threads whose names begin with `prefix`, from
// /proc/self/task/*/stat ('S' sleeping, 'R' running or runnable, ...).
std::vector<char> thread_states(const std::string& prefix) {
    std::vector<char> states;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name.rfind(prefix, 0) != 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) states.push_back(line[close + 2]);
    }
    return states;
}

// Workers watch for new jobs after a loop, then sleep: an idle pool uses no
// processor time.
TEST(ThreadPool, IdleWorkersFallAsleep) {
    Watchdog watchdog;
    ThreadPool pool(4, [](std::size_t i) { return "kelto-idle-" + std::to_string(i); });
    std::atomic<std::uint64_t> sum{0};
    for (int rep = 0; rep < 20; ++rep) {
        pool.run(64, [&](std::uint64_t i) { sum.fetch_add(i); });
    }
    EXPECT_EQ(sum.load(), 20ull * 64 * 63 / 2);
    // Each watches for kWorkerSpin; on a loaded machine it may wait longer for
    // a processor to notice that the time is up.
    for (;;) {
        const std::vector<char> states = thread_states("kelto-idle-");
        ASSERT_EQ(states.size(), 4u);
        if (std::all_of(states.begin(), states.end(), [](char c) { return c == 'S'; })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ThreadPool, LoopsFromManyThreadsAtOnce) {
    Watchdog watchdog;
    ThreadPool pool(3, test_name);
    std::atomic<std::uint64_t> sum{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
            for (int rep = 0; rep < 20; ++rep) pool.run(500, [&](std::uint64_t i) { sum.fetch_add(i); });
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(sum.load(), 6ull * 20 * (500 * 499 / 2));
}

TEST(ThreadPool, WorkersCarryTheirNames) {
    ThreadPool pool(3, test_name);
    std::multiset<std::string> names = thread_names();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(names.count(test_name(i)), 1u) << test_name(i);
    ThreadPool long_names(1, [](std::size_t) { return std::string("a-name-longer-than-fifteen"); });
    EXPECT_EQ(thread_names().count("a-name-longer-t"), 1u);
}

TEST(WorkerPool, ProcessWideNamedAndSizedBySetting) {
    ThreadPool& pool = worker_pool();
    EXPECT_EQ(&pool, &worker_pool());
    EXPECT_EQ(&current_pool(), &pool);
    const std::size_t want = worker_count_for(std::getenv("KELTO_NUM_THREADS"), available_processors());
    EXPECT_EQ(pool.thread_count(), want);
    std::multiset<std::string> names = thread_names();
    for (std::size_t i = 0; i < want; ++i) {
        EXPECT_EQ(names.count("kelto-worker-" + std::to_string(i)), 1u) << i;
    }
    ThreadPool* inside = nullptr;
    pool.run_on_worker([&] { inside = &current_pool(); });
    EXPECT_EQ(inside, &pool) << "a worker's own pool is its current pool";
}

// After fork the child's first use builds a pool of its own: sized by the
// child's affinity and setting, named, and able to run nested loops.
TEST(WorkerPool, UsableInAChildAfterFork) {
    Watchdog watchdog;
    ThreadPool& parent = worker_pool();
    std::atomic<int> warm{0};
    parent.run(100, [&](std::uint64_t) { warm.fetch_add(1); });
    ASSERT_EQ(warm.load(), 100);

    struct Case {
        const char* name;
        const char* setting;  // KELTO_NUM_THREADS in the child; null: unset
        int cpus;             // affinity of the child; 0: as inherited
        std::size_t want;     // 0: the inherited processors
    };
    const Case cases[] = {
        {"inherited", nullptr, 0, 0},
        {"one processor", nullptr, 1, 1},
        {"setting capped by affinity", "3", 1, 1},
    };
    for (const Case& c : cases) {
        const std::size_t want = c.want != 0 ? c.want : available_processors();
        int code = run_in_child([&]() -> int {
            if (c.setting != nullptr) {
                setenv("KELTO_NUM_THREADS", c.setting, 1);
            } else {
                unsetenv("KELTO_NUM_THREADS");
            }
            if (c.cpus > 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &set);
                if (sched_setaffinity(0, sizeof set, &set) != 0) return 10;
                if (available_processors() != 1) return 11;
            }
            ThreadPool& pool = worker_pool();
            if (&pool == &parent) return 12;
            if (pool.thread_count() != want) return 13;
            std::atomic<std::uint64_t> sum{0};
            pool.run(64, [&](std::uint64_t i) {
                pool.run(64, [&](std::uint64_t j) { sum.fetch_add(i * 64 + j); });
            });
            if (sum.load() != 4096ull * 4095 / 2) return 14;
            if (thread_names().count("kelto-worker-0") != 1) return 15;
            return 0;
        });
        EXPECT_EQ(code, 0) << c.name;
    }
    // The parent's pool is untouched.
    std::atomic<int> again{0};
    parent.run(100, [&](std::uint64_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 100);
}

}  // namespace
}  // namespace kelto::jit
