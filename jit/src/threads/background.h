// The background compile queue and the pool its jobs run in.
//
// Native compiles that nobody waits for are handed to the queue; one
// detached thread ("kelto-jit-queue") takes them in submission order and runs
// each on a worker of the compile pool, waiting for it before the next, so
// the job's own parallel work (current_pool() inside the job) spreads over
// the compile pool and not over the evaluating threads' worker pool. A job
// that fails is reported on stderr and the queue goes on with the next one.
// Queue, thread and pool are made on first use and never torn down; a child
// made by fork starts its own on first use (jobs queued in the parent before
// the fork stay the parent's).
#pragma once

#include <cstddef>
#include <string>

#include "threads/thread_pool.h"

namespace kelto::jit {

// Queues `job` behind every job submitted before it.
void submit_compile_job(OnceTask job);

// The compile pool: compile_pool_threads(available_processors()) workers
// named compile_thread_name(i), fewer (none possibly) where no more can be
// started: a job then runs on the queue's own thread.
ThreadPool& compile_pool();

// Half the processors, at least one: 1 -> 1, 2 or 3 -> 1, 8 -> 4.
std::size_t compile_pool_threads(std::size_t processors);

// "kelto-jit-{index}".
std::string compile_thread_name(std::size_t index);

}  // namespace kelto::jit
