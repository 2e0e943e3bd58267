/*
 * Runs background compile jobs one at a time, in the order they were submitted. submit_compile_job
 * appends to a mutex-guarded deque and signals the condition variable. A single detached thread,
 * started on the first submit, pops the front job and hands it to a compile-pool worker through
 * run_on_worker, which blocks until the job ends and rethrows its failure. Failures are reported
 * on stderr and the loop carries on. The queue and the pool are made once per process through
 * ProcessWide and never freed.
 */
#include "threads/background.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fatal.h"
#include "threads/process_wide.h"

namespace kelto::jit {
namespace {

// An unbounded channel with one consumer, the queue thread.
struct CompileQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<OnceTask> jobs;
};

void report_failure(const char* what) {
    std::string line = "thread '" + current_thread_name() + "': a background compile job failed (" + what +
                       "); the queue goes on with the next job\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void compile_queue_loop(CompileQueue* queue) {
    for (;;) {
        OnceTask job;
        {
            std::unique_lock<std::mutex> lock(queue->mutex);
            // The predicate covers spurious wake-ups and a notify sent before this wait began; the
            // job is moved out under the lock so that it runs unlocked.
            queue->ready.wait(lock, [queue] { return !queue->jobs.empty(); });
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // Nothing may leave this thread: an escaping exception would end the
        // process, and a queue that stopped would drop every later job.
        try {
            compile_pool().run_on_worker(std::move(job));
        } catch (const std::exception& e) {
            report_failure(e.what());
        } catch (...) {
            report_failure("an exception of unknown type");
        }
    }
}

// Leaked on purpose, like the thread that reads it.
CompileQueue* compile_queue_start() {
    auto queue = std::make_unique<CompileQueue>();
    try {
        // The queue is released from its unique_ptr only after the thread has been started and
        // detached.
        std::thread consumer(compile_queue_loop, queue.get());
        pthread_setname_np(consumer.native_handle(), "kelto-jit-queue");
        consumer.detach();
    } catch (const std::system_error&) {
        fatal("spawn the compile queue");
    }
    return queue.release();
}

}  // namespace

// The +1 applies only below two processors, so the pool never gets zero threads: 0 -> 1, 3 -> 1, 8
// -> 4.
std::size_t compile_pool_threads(std::size_t processors) { return processors / 2 + (processors < 2 ? 1 : 0); }

std::string compile_thread_name(std::size_t index) { return "kelto-jit-" + std::to_string(index); }

ThreadPool& compile_pool() {
    static ProcessWide<ThreadPool> pool;
    return pool.get([] {
        return std::make_unique<ThreadPool>(compile_pool_threads(available_processors()), compile_thread_name, true)
            .release();
    });
}

void submit_compile_job(OnceTask job) {
    static ProcessWide<CompileQueue> cell;
    CompileQueue& queue = cell.get(compile_queue_start);
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.jobs.push_back(std::move(job));
    }
    // Notifying after the lock is released lets the woken consumer take the mutex at once.
    queue.ready.notify_one();
}

}  // namespace kelto::jit
