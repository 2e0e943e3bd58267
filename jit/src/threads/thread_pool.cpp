#include "threads/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <system_error>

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

// Pauses between looks at the clock while watching for work.
constexpr int kPausesPerLook = 64;
// How long a waiting caller watches its loop before it sleeps: the loop ends
// with the last ranges its participants hold, and a sleeper wakes late.
constexpr std::chrono::microseconds kCallerSpin{1000};

void pause_briefly() { __builtin_ia32_pause(); }

std::int64_t steady_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Pauses until `done()` or until `limit` has passed; whether `done()` held.
// `look()` runs at every look at the clock.
template <class Done, class Look = void (*)()>
bool watch_until(std::chrono::nanoseconds limit, Done done, Look look = [] {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < kPausesPerLook; ++i) {
            if (done()) return true;
            pause_briefly();
        }
        look();
        if (std::chrono::steady_clock::now() >= deadline) return done();
    }
}

// Tells a loop's watcher how long the loop has run since `start`.
void tell(const TaskRef& watch, std::int64_t start) {
    watch(static_cast<std::uint64_t>(std::max<std::int64_t>(0, steady_nanoseconds() - start)));
}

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

// One parallel loop: every participant draws ranges of `grain` indices until
// none is left; the participant that completes the last range raises
// `finished`. Workers join by the references the loop queues, its
// invitations: the first to join invites the rest of the loop's budget while
// ranges remain, so that the caller may invite just one worker.
struct ThreadPool::LoopJob final : ThreadPool::Job, std::enable_shared_from_this<LoopJob> {
    LoopJob(ThreadPool& pool, std::uint64_t n, std::uint64_t grain, std::uint64_t helpers, TaskRef task,
            std::int64_t linger)
        : pool(pool), n(n), grain(grain), task(task), linger(linger), invites(helpers) {}

    void execute() noexcept override {
        invite(std::numeric_limits<std::uint64_t>::max());
        work(nullptr, 0);
    }

    std::int64_t linger_ns() const noexcept override { return linger; }

    // Queues up to `count` more references for workers to join by, while
    // undrawn ranges remain and the budget lasts.
    void invite(std::uint64_t count) noexcept {
        std::uint64_t left = invites.load(std::memory_order_relaxed);
        std::uint64_t take = 0;
        do {
            if (left == 0 || next.load(std::memory_order_relaxed) >= n) return;
            take = std::min(left, count);
        } while (!invites.compare_exchange_weak(left, left - take, std::memory_order_relaxed));
        try {
            pool.push(shared_from_this(), static_cast<std::size_t>(take));
        } catch (...) {
            // No memory for a queue entry: the participants already there finish the loop.
        }
    }

    // Draws ranges until none is left; `watch`, when given, hears after each
    // range how long the loop has run since `start`.
    void work(const TaskRef* watch, std::int64_t start) noexcept {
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
            if (watch != nullptr) tell(*watch, start);
        }
    }

    void record(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::move(e);
        failed.store(true, std::memory_order_relaxed);
    }

    ThreadPool& pool;
    const std::uint64_t n;
    const std::uint64_t grain;
    const TaskRef task;
    const std::int64_t linger;
    std::atomic<std::uint64_t> invites;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint32_t> finished{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
};

ThreadPool::ThreadPool(std::size_t threads, const std::function<std::string(std::size_t)>& name, bool detached) {
    (void)registered;
    threads = std::max<std::size_t>(1, threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            // A thread that cannot be had (no address space for its stack or
            // its start record, the limit on threads) ends the pool's growth
            // there, silently: loops run on the threads there are.
            try {
                threads_.emplace_back([this, i] { worker_main(i); });
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {
                break;
            }
            // Named from here, so the name is in place when the constructor returns.
            pthread_setname_np(threads_.back().native_handle(), name(i).substr(0, 15).c_str());
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
    // The first use of thread-local storage in this library allocates the
    // thread's block of it, and the C library ends the process when that
    // allocation fails. A worker makes that first use as it starts, which
    // must be before the constructor returns: a worker scheduled late would
    // otherwise make it whenever it got to run, under whatever memory limit
    // the process had set meanwhile.
    const auto count = static_cast<std::uint32_t>(threads_.size());
    for (std::uint32_t seen = started_.load(std::memory_order_acquire); seen != count;
         seen = started_.load(std::memory_order_acquire)) {
        started_.wait(seen, std::memory_order_acquire);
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
    started_.fetch_add(1, std::memory_order_release);
    started_.notify_all();
    // Until when this worker watches for jobs before it sleeps: set by the
    // last job it ran or the wake-up it had, never extended by jobs that
    // others took.
    std::int64_t deadline = 0;
    auto run = [&](const std::shared_ptr<Job>& job) {
        job->execute();
        deadline = steady_nanoseconds() + job->linger_ns();
    };
    for (;;) {
        if (std::shared_ptr<Job> job = find_job(index)) {
            run(job);
            continue;
        }
        if (stop_.load(std::memory_order_acquire)) return;
        // A job queued after `seen` was read bumps the epoch. A pusher that
        // sees this worker watching wakes nobody.
        std::uint32_t seen = epoch_.load(std::memory_order_acquire);
        const std::int64_t left = deadline - steady_nanoseconds();
        if (left > 0) {
            watching_.fetch_add(1, std::memory_order_seq_cst);
            if (watch_until(std::chrono::nanoseconds(left),
                            [&] { return epoch_.load(std::memory_order_acquire) != seen; })) {
                watching_.fetch_sub(1, std::memory_order_seq_cst);
                continue;
            }
            // Sleeping is announced before watching ends, so a pusher always
            // counts this worker in one of the two.
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            watching_.fetch_sub(1, std::memory_order_seq_cst);
        } else {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
        }
        // A job queued before the announcement is found here; one queued after
        // `seen` makes the wait return at once instead of missing it.
        if (stop_.load(std::memory_order_acquire)) return;
        if (std::shared_ptr<Job> job = find_job(index)) {
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            run(job);
            continue;
        }
        epoch_.wait(seen, std::memory_order_acquire);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        // Woken for a loop whose jobs others may have taken already: watch
        // as long as that loop's participants do, for the loop after it.
        deadline = steady_nanoseconds() + wake_linger_ns_.load(std::memory_order_relaxed);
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
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    // Watching workers take copies without a wake-up (and invite further
    // workers themselves); this thread wakes sleepers only for the rest.
    const std::size_t watchers = watching_.load(std::memory_order_seq_cst);
    const std::size_t sleepers = sleepers_.load(std::memory_order_seq_cst);
    const std::size_t wakes = copies > watchers ? std::min(copies - watchers, sleepers) : 0;
    if (wakes > 1 && wakes + 1 >= sleepers) {
        // One system call for all of them, at the price of perhaps one worker
        // that finds nothing and goes back to sleep.
        epoch_.notify_all();
        return;
    }
    for (std::size_t i = 0; i < wakes; ++i) epoch_.notify_one();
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

void ThreadPool::wait_for(const std::atomic<std::uint32_t>& flag, const TaskRef* watch, std::int64_t start) {
    auto raised = [&] { return flag.load(std::memory_order_acquire) != 0; };
    while (!raised()) {
        if (t_pool == this) {
            if (std::shared_ptr<Job> job = find_job(t_index)) {
                job->execute();
                continue;
            }
        }
        const auto limit = t_pool == this ? kWorkerSpin : kCallerSpin;
        if (watch == nullptr ? watch_until(limit, raised) : watch_until(limit, raised, [&] { tell(*watch, start); })) {
            return;
        }
        // Whoever raises the flag notifies it; a worker sleeping here misses
        // new jobs of its pool meanwhile, which the other workers take.
        flag.wait(0, std::memory_order_acquire);
    }
}

std::uint64_t ThreadPool::helpers(std::uint64_t n, LoopCost cost) const {
    const std::uint64_t threads = thread_count();
    if (n < 2 || threads < 2) return 0;
    const std::uint64_t participants = cost.nanoseconds / kShareNs;
    return std::clamp<std::uint64_t>(participants, 2, std::min<std::uint64_t>(threads, n)) - 1;
}

std::int64_t ThreadPool::linger_ns(LoopCost cost, std::uint64_t participants) {
    const std::uint64_t half_share = cost.nanoseconds / std::max<std::uint64_t>(1, participants) / 2;
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(half_share, kLingerFloorNs, kWorkerSpinNs));
}

std::int64_t ThreadPool::since_last_loop() const {
    return steady_nanoseconds() - last_loop_end_.load(std::memory_order_relaxed);
}

bool ThreadPool::spreads(std::uint64_t n, LoopCost cost) const {
    if (n < 2 || thread_count() < 2 || never_spreads(cost)) return false;
    if (watching() != 0 || cost.nanoseconds >= kSpreadAsleepNs) return true;
    // Loops back to back: the last one ended within the time the workers of
    // one like this would watch after it, so a worker woken now stays awake
    // for the next. After a longer pause a wake-up would come too late to help.
    return since_last_loop() < linger_ns(cost, helpers(n, cost) + 1);
}

void ThreadPool::run(std::uint64_t n, TaskRef task, LoopCost cost) { run_loop(n, task, cost, nullptr, nullptr); }

void ThreadPool::run(std::uint64_t n, TaskRef task, LoopCost cost, TaskRef whole) {
    run_loop(n, task, cost, &whole, nullptr);
}

void ThreadPool::run_watched(std::uint64_t n, TaskRef task, LoopCost cost, TaskRef watch) {
    run_loop(n, task, cost, nullptr, &watch);
}

void ThreadPool::run_loop(std::uint64_t n, TaskRef task, LoopCost cost, const TaskRef* whole, const TaskRef* watch) {
    // Noted also when a loop fails: back-to-back loops are what it tells.
    struct NoteEnd {
        ThreadPool& pool;
        bool noted;
        ~NoteEnd() {
            if (noted) pool.last_loop_end_.store(steady_nanoseconds(), std::memory_order_relaxed);
        }
    } note{*this, !never_spreads(cost)};
    const std::int64_t start = watch != nullptr ? steady_nanoseconds() : 0;
    if (!spreads(n, cost)) {
        if (whole != nullptr) {
            if (n != 0) (*whole)(n);
            return;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            task(i);
            if (watch != nullptr) tell(*watch, start);
        }
        return;
    }
    const std::uint64_t threads = thread_count();
    // Ranges small enough to balance uneven tasks, large enough that
    // drawing them costs little beside tiny tasks.
    const std::uint64_t grain = cost.grain != 0 ? cost.grain : std::max<std::uint64_t>(1, n / (8 * threads));
    const std::uint64_t ranges = (n + grain - 1) / grain;
    // The caller is one of the participants: it draws ranges beside its
    // helpers, at most threads - 1 workers.
    const std::uint64_t helpers = std::min(ranges - 1, this->helpers(n, cost));
    // Watching after the loop pays only when the next one comes as soon after
    // it as this one came after the last; after a pause the watching would
    // end before the next loop starts, or keep processors busy for nothing.
    // Loops of unknown cost (compile phases) always keep their workers a while.
    std::int64_t linger = linger_ns(cost, helpers + 1);
    if (cost.nanoseconds != LoopCost{}.nanoseconds && since_last_loop() >= linger) linger = 0;
    // A participant's last range may end a range's time before the loop does:
    // it watches that much longer, so that the next loop finds it awake.
    const std::int64_t tail = linger == 0 || cost.nanoseconds == LoopCost{}.nanoseconds
                                  ? 0
                                  : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                        cost.nanoseconds / std::max<std::uint64_t>(1, ranges), kWorkerSpinNs));
    auto loop = std::make_shared<LoopJob>(*this, n, grain, helpers, task, linger + tail);
    wake_linger_ns_.store(linger, std::memory_order_relaxed);
    // Work that pays for waking sleepers wakes all its helpers at once from
    // here: waking one and leaving the rest to it got them going later,
    // which cost cold loops of 8,192 to 16,384 native points a fifth more
    // time. A smaller loop spread because loops come back to back wakes one,
    // and the rest are invited by the first to join.
    loop->invite(cost.nanoseconds >= kSpreadAsleepNs ? helpers : std::max<std::uint64_t>(1, watching()));
    loop->work(watch, start);
    wait_for(loop->finished, watch, start);
    // The caller takes the failure: a worker dropping its last reference to a
    // finished loop must not release the exception the caller is handling.
    if (std::exception_ptr error = std::move(loop->error)) std::rethrow_exception(error);
}

void ThreadPool::run_on_worker(OnceTask task) {
    if (threads_.empty()) {
        task();
        return;
    }
    auto job = std::make_shared<OnceJob>(std::move(task));
    {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        shared_.push_back(job);
    }
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    epoch_.notify_one();
    wait_for(job->finished, nullptr, 0);
    if (std::exception_ptr error = std::move(job->error)) std::rethrow_exception(error);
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
        auto name = [](std::size_t i) { return "kelto-worker-" + std::to_string(i); };
        return std::make_unique<ThreadPool>(threads, name, true).release();
    });
}

ThreadPool& current_pool() {
    if (ThreadPool* pool = ThreadPool::current()) return *pool;
    return worker_pool();
}

}  // namespace kelto::jit
