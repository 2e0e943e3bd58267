#include "threads/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/fatal.h"
#include "threads/process_wide.h"

namespace kelto::jit {
namespace {

// The pool whose worker this thread is, and the worker's index.
thread_local ThreadPool* t_pool = nullptr;
thread_local std::size_t t_index = 0;

// A fork inside a pool worker leaves the child's only thread outside any pool.
const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { t_pool = nullptr; });
    return true;
}();

constexpr int kSpinsBeforeSleep = 64;

void pause_briefly() { __builtin_ia32_pause(); }

// One parallel loop: every participant draws ranges of `grain` indices until
// none is left; the participant that completes the last range raises `finished`.
struct LoopJob final : ThreadPool::Job {
    LoopJob(std::uint64_t n, std::uint64_t grain, TaskRef task) : n(n), grain(grain), task(task) {}

    void execute() noexcept override { work(); }

    void work() noexcept {
        for (;;) {
            const std::uint64_t begin = next.fetch_add(grain, std::memory_order_relaxed);
            if (begin >= n) return;
            const std::uint64_t end = std::min(n, begin + grain);
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    for (std::uint64_t i = begin; i < end; ++i) task(i);
                } catch (...) {
                    record(std::current_exception());
                }
            }
            // Counting after the calls: once `done` reaches n no call is running
            // and none will start, so the caller may return and drop `task`.
            if (done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == n) {
                finished.store(1, std::memory_order_release);
                finished.notify_all();
            }
        }
    }

    void record(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::move(e);
        failed.store(true, std::memory_order_relaxed);
    }

    const std::uint64_t n;
    const std::uint64_t grain;
    const TaskRef task;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint32_t> finished{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
};

struct OnceJob final : ThreadPool::Job {
    explicit OnceJob(OnceTask task) : task(std::move(task)) {}

    void execute() noexcept override {
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        finished.store(1, std::memory_order_release);
        finished.notify_all();
    }

    OnceTask task;
    std::exception_ptr error;
    std::atomic<std::uint32_t> finished{0};
};

}  // namespace

ThreadPool::ThreadPool(std::size_t threads, const std::function<std::string(std::size_t)>& name, bool detached) {
    (void)registered;
    threads = std::max<std::size_t>(1, threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this, i] { worker_main(i); });
            // Named from here, so the name is in place when the constructor returns.
            pthread_setname_np(threads_.back().native_handle(), name(i).substr(0, 15).c_str());
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
    if (detached) {
        for (std::thread& t : threads_) t.detach();
    }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
    stop_.store(true, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_release);
    epoch_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

ThreadPool* ThreadPool::current() { return t_pool; }

void ThreadPool::worker_main(std::size_t index) {
    t_pool = this;
    t_index = index;
    for (;;) {
        if (std::shared_ptr<Job> job = find_job(index)) {
            job->execute();
            continue;
        }
        const std::uint32_t seen = epoch_.load(std::memory_order_acquire);
        if (stop_.load(std::memory_order_acquire)) return;
        if (std::shared_ptr<Job> job = find_job(index)) {
            job->execute();
            continue;
        }
        // A job queued after `seen` was read has bumped the epoch, so the
        // wait returns at once instead of missing it.
        sleepers_.fetch_add(1, std::memory_order_acq_rel);
        epoch_.wait(seen, std::memory_order_acquire);
        sleepers_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::push(const std::shared_ptr<Job>& job, std::size_t copies) {
    if (copies == 0) return;
    if (t_pool == this) {
        Worker& own = *workers_[t_index];
        std::lock_guard<std::mutex> lock(own.mutex);
        for (std::size_t i = 0; i < copies; ++i) own.jobs.push_back(job);
    } else {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        for (std::size_t i = 0; i < copies; ++i) shared_.push_back(job);
    }
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    if (sleepers_.load(std::memory_order_acquire) != 0) {
        if (copies == 1) {
            epoch_.notify_one();
        } else {
            epoch_.notify_all();
        }
    }
}

std::shared_ptr<ThreadPool::Job> ThreadPool::find_job(std::size_t self) {
    {
        Worker& own = *workers_[self];
        std::lock_guard<std::mutex> lock(own.mutex);
        if (!own.jobs.empty()) {
            std::shared_ptr<Job> job = std::move(own.jobs.back());
            own.jobs.pop_back();
            return job;
        }
    }
    {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        if (!shared_.empty()) {
            std::shared_ptr<Job> job = std::move(shared_.front());
            shared_.pop_front();
            return job;
        }
    }
    const std::size_t n = workers_.size();
    for (std::size_t k = 1; k < n; ++k) {
        Worker& victim = *workers_[(self + k) % n];
        std::lock_guard<std::mutex> lock(victim.mutex);
        if (!victim.jobs.empty()) {
            std::shared_ptr<Job> job = std::move(victim.jobs.front());
            victim.jobs.pop_front();
            return job;
        }
    }
    return nullptr;
}

void ThreadPool::wait_for(const std::atomic<std::uint32_t>& flag) {
    for (int spin = 0; flag.load(std::memory_order_acquire) == 0;) {
        if (t_pool == this) {
            if (std::shared_ptr<Job> job = find_job(t_index)) {
                job->execute();
                continue;
            }
        }
        if (++spin < kSpinsBeforeSleep) {
            pause_briefly();
            continue;
        }
        // Whoever raises the flag notifies it; a worker sleeping here misses
        // new jobs of its pool meanwhile, which the other workers take.
        flag.wait(0, std::memory_order_acquire);
    }
}

void ThreadPool::run(std::uint64_t n, TaskRef task) {
    if (n == 0) return;
    if (n == 1) {
        task(0);
        return;
    }
    const std::uint64_t participants = thread_count() + 1;
    // Ranges small enough to balance uneven tasks, large enough that
    // drawing them costs little beside tiny tasks.
    const std::uint64_t grain = std::max<std::uint64_t>(1, n / (8 * participants));
    auto loop = std::make_shared<LoopJob>(n, grain, task);
    const std::uint64_t ranges = (n + grain - 1) / grain;
    push(loop, static_cast<std::size_t>(std::min<std::uint64_t>(ranges - 1, thread_count())));
    loop->work();
    wait_for(loop->finished);
    if (loop->error) std::rethrow_exception(loop->error);
}

void ThreadPool::run_on_worker(OnceTask task) {
    auto job = std::make_shared<OnceJob>(std::move(task));
    {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        shared_.push_back(job);
    }
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    epoch_.notify_one();
    wait_for(job->finished);
    if (job->error) std::rethrow_exception(job->error);
}

std::size_t available_processors() {
    // The fixed set covers 1024 processors; larger machines need a bigger one.
    for (std::size_t count = CPU_SETSIZE; count <= (std::size_t{1} << 16); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int n = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return n > 0 ? static_cast<std::size_t>(n) : 1;
        if (errno != EINVAL) break;
    }
    return 1;
}

std::size_t worker_count_for(const char* setting, std::size_t processors) {
    processors = std::max<std::size_t>(1, processors);
    if (setting == nullptr || *setting == '\0') return processors;
    // Digits only; a count that overflows is past any bound, so it saturates.
    std::size_t value = 0;
    for (const char* p = setting; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return processors;
        const std::size_t digit = static_cast<std::size_t>(*p - '0');
        value = value > (std::numeric_limits<std::size_t>::max() - digit) / 10
                    ? std::numeric_limits<std::size_t>::max()
                    : value * 10 + digit;
    }
    return value == 0 ? processors : std::min(value, processors);
}

ThreadPool& worker_pool() {
    static ProcessWide<ThreadPool> pool;
    return pool.get([] {
        const std::size_t threads = worker_count_for(std::getenv("KELTO_NUM_THREADS"), available_processors());
        try {
            auto name = [](std::size_t i) { return "kelto-worker-" + std::to_string(i); };
            return std::make_unique<ThreadPool>(threads, name, true).release();
        } catch (const std::system_error&) {
            fatal("failed to build the worker pool");
        }
    });
}

ThreadPool& current_pool() {
    if (ThreadPool* pool = ThreadPool::current()) return *pool;
    return worker_pool();
}

}  // namespace kelto::jit
