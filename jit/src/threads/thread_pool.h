// Work-stealing thread pools: the process-wide worker pool that runs batches
// of native evaluations and parallel chunk emission, and the kind of pool the
// compile queue runs its jobs in.
//
// Each worker keeps its own deque of jobs (it takes from the back, thieves
// from the front); threads outside the pool hand jobs in through a shared
// queue. A parallel loop is one job that every participant, the calling
// thread included, draws index ranges from, so a loop finishes even when no
// worker is free (a one-thread pool whose only worker runs the loop's caller
// included). A worker waiting for a loop runs pending jobs of its pool
// meanwhile. The first failure of a task travels to the loop's caller.
//
// Waking a sleeping thread costs the waker a system call and the sleeper tens
// of microseconds before it runs, so a loop is spread only where that pays:
// work too small for it runs on the calling thread. A loop engages helpers in
// proportion to its work (helpers()), at most thread_count() - 1 workers, the
// caller being one of the thread_count() threads, and the caller starts on
// the ranges at once. Work large enough to pay for waking sleepers wakes its
// helpers together; a smaller loop, spread because workers are awake or loops
// come back to back, takes the awake ones and wakes at most one, which wakes
// the rest. A worker that runs out of jobs watches for new ones before it
// sleeps, so that back-to-back loops find it awake: after a loop that came
// back to back, for half the time its share of that loop took (at least
// kLingerFloorNs, at most kWorkerSpin) past the loop's expected end, that is,
// past its own last range by a range's time; after any other, not at all. A
// trickle of loops with pauses between them then keeps no processor watching
// through the pauses, and an idle process uses no processor time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/task_ref.h"

namespace kelto::jit {

// A move-only callable run at most once.
class OnceTask {
public:
    OnceTask() = default;
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, OnceTask> && std::is_invocable_v<std::decay_t<F>&>)
    OnceTask(F&& f)  // NOLINT: implicit, so that lambdas pass directly
        : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    explicit operator bool() const { return impl_ != nullptr; }
    // Runs the callable and releases it, also when it fails.
    void operator()() {
        std::unique_ptr<Base> impl = std::move(impl_);
        impl->run();
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& f) : f(std::move(f)) {}
        explicit Impl(const F& f) : f(f) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// The longest a worker without jobs keeps watching for one before it sleeps.
inline constexpr std::chrono::microseconds kWorkerSpin{100};
inline constexpr std::int64_t kWorkerSpinNs = std::chrono::nanoseconds(kWorkerSpin).count();

// What a parallel loop's tasks are expected to cost, for the choice between
// spreading them and running them on the calling thread.
struct LoopCost {
    // All tasks together on one thread, in nanoseconds; unknown: enough that
    // spreading always pays.
    std::uint64_t nanoseconds = std::numeric_limits<std::uint64_t>::max();
    // Indices a participant draws at once; 0 chooses by the index count.
    std::uint64_t grain = 0;
};

class ThreadPool final {
public:
    // A unit of queued work; never throws out of `execute`.
    struct Job {
        virtual ~Job() = default;
        virtual void execute() noexcept = 0;
        // How long a worker that ran this job watches for the next one
        // before it sleeps, in nanoseconds.
        virtual std::int64_t linger_ns() const noexcept { return kWorkerSpinNs; }
    };

    // Starts `threads` workers (at least 1), each named name(index) (cut to
    // the 15 characters Linux keeps). Where a thread cannot be started (no
    // address space left for its stack, the limit on threads reached), the
    // pool keeps the workers started before it, none possibly: its loops then
    // run on their callers' threads, and run_on_worker on the calling thread.
    // Other failures (std::bad_alloc for the pool's own records) are thrown,
    // after stopping the workers that were started. A detached pool lets its
    // threads go at once and must never be destroyed; any other is stopped and
    // joined by its destructor.
    ThreadPool(std::size_t threads, const std::function<std::string(std::size_t)>& name, bool detached = false);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The workers started, which may be fewer than asked for.
    std::uint64_t thread_count() const { return threads_.size(); }

    // task(i) once for every i < n, on this pool's workers and the calling
    // thread, in any order; returns when every call has returned and then
    // rethrows the first failure (after one, the indices not yet started are
    // skipped). Work that waking a worker would not pay for runs on the
    // calling thread, in index order.
    void run(std::uint64_t n, TaskRef task, LoopCost cost = {});
    // As run(n, task, cost), except that a loop left to the calling thread
    // makes the one call whole(n) instead of task(0) ... task(n - 1): all the
    // tasks' work in one go, without what each task sets up for itself.
    void run(std::uint64_t n, TaskRef task, LoopCost cost, TaskRef whole);

    // As run(n, task, cost), for a caller that holds what others wait for:
    // it calls watch(ns), with the nanoseconds since the loop began, after
    // each of its own ranges and now and then while it waits for the other
    // participants, so that it can let go of that once the loop runs long. A
    // loop left to the calling thread runs its tasks in order, watch called
    // after each. `watch` must not throw.
    void run_watched(std::uint64_t n, TaskRef task, LoopCost cost, TaskRef watch);

    // Whether a loop of this cost is spread over workers, rather than run on
    // the calling thread alone.
    bool spreads(std::uint64_t n, LoopCost cost) const;
    // Whether work of this cost stays on the calling thread in every pool and
    // every state: a caller may then run it without looking for a pool.
    static bool never_spreads(LoopCost cost) { return cost.nanoseconds < kSpreadAwakeNs; }
    // The workers a spread loop of `n` indices engages beside its caller: one
    // per kShareNs of work, at least one, at most one per index beyond the
    // caller's and thread_count() - 1.
    std::uint64_t helpers(std::uint64_t n, LoopCost cost) const;
    // How long the participants of such a loop watch for the next one after
    // it when loops come back to back, and how soon after one the next counts
    // as back to back: half of one participant's share of the work, at least
    // kLingerFloorNs, at most kWorkerSpin.
    static std::int64_t linger_ns(LoopCost cost, std::uint64_t participants);

    // Runs `task` on one of this pool's workers, waits for it and rethrows its
    // failure.
    void run_on_worker(OnceTask task);

    // The pool whose worker is the calling thread, or null.
    static ThreadPool* current();

    // Loops below this many nanoseconds of work run on the calling thread
    // even when workers are awake: handing out ranges and gathering the
    // participants cost more than they save (measured on an 8-processor
    // virtual machine, where the two break even at about 15 us).
    static constexpr std::uint64_t kSpreadAwakeNs = 16000;
    // Below this, a loop wakes no sleeping worker unless another loop ended
    // within kWorkerSpin: the waker's system call (10 to 20 us there) and the
    // wake-up's latency (50 to 100 us, some milliseconds at times) cost more
    // than the work the workers would take. Measured with batches of native
    // points between pauses of 100 us of Python work, every batch woken onto
    // the pool against the calling thread alone: 130 us of work (4,000
    // points) kept 1.6 processors busy for 1.1x the calls, 200 us 1.9 for
    // 1.55x, 260 us 2.3 for 1.7x. Back-to-back loops pay one wake-up and then
    // find the workers awake.
    static constexpr std::uint64_t kSpreadAsleepNs = 200000;
    // The work per participant below which a spread loop takes no further
    // helper: the ranges that helper would take save less than drawing them,
    // its wake-up and its watching cost. Measured on the 8-processor machine
    // above with native batches back to back, whose estimate is their time on
    // one thread: batches of 3,000 to 4,096 points of about 30 ns took 33 to
    // 47 us with 16 us a participant and 51 to 63 us with 32 us, and trickles
    // of batches with pauses between them kept no more processors busy.
    static constexpr std::uint64_t kShareNs = 16000;
    // The shortest watch after a back-to-back loop: the return to Python and
    // the next call take a few microseconds whatever the loop's size.
    static constexpr std::uint64_t kLingerFloorNs = 8000;

private:
    struct LoopJob;
    struct Worker {
        std::mutex mutex;
        std::deque<std::shared_ptr<Job>> jobs;
    };

    void run_loop(std::uint64_t n, TaskRef task, LoopCost cost, const TaskRef* whole, const TaskRef* watch);
    void worker_main(std::size_t index);
    // Queues `copies` references to one job: on the calling worker's own
    // deque, or on the shared queue from outside the pool; wakes a sleeping
    // worker for them unless one is awake and watching.
    void push(const std::shared_ptr<Job>& job, std::size_t copies);
    // Workers awake and watching for jobs.
    std::uint32_t watching() const { return watching_.load(std::memory_order_acquire); }
    // Nanoseconds since the last loop of kSpreadAwakeNs or more ended.
    std::int64_t since_last_loop() const;
    // The next job for the calling thread: its own deque's back, the shared
    // queue, then the front of another worker's deque.
    std::shared_ptr<Job> find_job(std::size_t self);
    // Waits until *flag is nonzero; a worker of this pool runs jobs meanwhile.
    // The wait watches the flag for a while before it sleeps: the loops it
    // waits for end with their participants' last ranges. `watch`, when
    // given, hears how long since `start` at every look at the clock.
    void wait_for(const std::atomic<std::uint32_t>& flag, const TaskRef* watch, std::int64_t start);
    void stop_and_join();

    // One record per worker asked for, made before any worker starts and
    // never resized, since workers read it; only the first threads_.size()
    // have a thread.
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::mutex shared_mutex_;
    std::deque<std::shared_ptr<Job>> shared_;
    // Bumped whenever a job is queued or the pool stops; sleeping workers wait on it.
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<std::uint32_t> sleepers_{0};
    // Workers past their first use of thread-local storage; the constructor
    // waits for every thread it started.
    std::atomic<std::uint32_t> started_{0};
    std::atomic<std::uint32_t> watching_{0};
    // When the last loop of kSpreadAwakeNs or more ended, in steady-clock
    // nanoseconds.
    std::atomic<std::int64_t> last_loop_end_{std::numeric_limits<std::int64_t>::min() / 2};
    // How long a worker woken for a loop watches when it finds no job: the
    // linger of the last loop that woke workers.
    std::atomic<std::int64_t> wake_linger_ns_{kWorkerSpinNs};
    std::atomic<bool> stop_{false};
};

// The processors this process may run on (sched_getaffinity, so that cpusets
// and taskset count), or 1 when that cannot be read.
std::size_t available_processors();

// Worker pool size for the value of KELTO_NUM_THREADS (null when unset): a
// positive decimal integer is the count, at most `processors`, however large
// or long it is written; anything else means `processors`. Workers past the
// processors only take turns on them, and each reserves a stack and an
// allocation arena, so a large count would only exhaust the address space.
std::size_t worker_count_for(const char* setting, std::size_t processors);

// The process-wide worker pool: started on first use with
// worker_count_for(KELTO_NUM_THREADS, available_processors()) threads named
// "kelto-worker-{i}" (fewer, none possibly, where no more can be started),
// never stopped. A child made by fork gets a new pool on its first use.
ThreadPool& worker_pool();

// The pool of the calling thread: its own pool on a pool worker, else the
// worker pool.
ThreadPool& current_pool();

}  // namespace kelto::jit
