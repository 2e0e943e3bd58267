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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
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

class ThreadPool final {
public:
    // A unit of queued work; never throws out of `execute`.
    struct Job {
        virtual ~Job() = default;
        virtual void execute() noexcept = 0;
    };

    // Starts `threads` workers (at least 1), each named name(index) (cut to
    // the 15 characters Linux keeps). Throws std::system_error when a thread
    // cannot be started, after stopping the ones that were. A detached pool
    // lets its threads go at once and must never be destroyed; any other is
    // stopped and joined by its destructor.
    ThreadPool(std::size_t threads, const std::function<std::string(std::size_t)>& name, bool detached = false);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::uint64_t thread_count() const { return workers_.size(); }

    // task(i) once for every i < n, on this pool's workers and the calling
    // thread, in any order; returns when every call has returned and then
    // rethrows the first failure (after one, the indices not yet started are
    // skipped).
    void run(std::uint64_t n, TaskRef task);

    // Runs `task` on one of this pool's workers, waits for it and rethrows its
    // failure.
    void run_on_worker(OnceTask task);

    // The pool whose worker is the calling thread, or null.
    static ThreadPool* current();

private:
    struct Worker {
        std::mutex mutex;
        std::deque<std::shared_ptr<Job>> jobs;
    };

    void worker_main(std::size_t index);
    // Queues `copies` references to one job: on the calling worker's own
    // deque, or on the shared queue from outside the pool.
    void push(const std::shared_ptr<Job>& job, std::size_t copies);
    // The next job for the calling thread: its own deque's back, the shared
    // queue, then the front of another worker's deque.
    std::shared_ptr<Job> find_job(std::size_t self);
    // Waits until *flag is nonzero; a worker of this pool runs jobs meanwhile.
    void wait_for(const std::atomic<std::uint32_t>& flag);
    void stop_and_join();

    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::mutex shared_mutex_;
    std::deque<std::shared_ptr<Job>> shared_;
    // Bumped whenever a job is queued or the pool stops; sleeping workers wait on it.
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<std::uint32_t> sleepers_{0};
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
// "kelto-worker-{i}", never stopped. A child made by fork gets a new pool on
// its first use.
ThreadPool& worker_pool();

// The pool of the calling thread: its own pool on a pool worker, else the
// worker pool.
ThreadPool& current_pool();

}  // namespace kelto::jit
