// Indexed tasks of the native backend (chunk emission, batches of points) on
// the thread pool of the calling thread: the worker pool from a Python
// thread, the compile pool inside a queued compile job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/saturating.h"
#include "threads/thread_pool.h"

namespace kelto::jit {

// Runs f(0) ... f(n - 1) on the pool and returns when all have returned; the
// first failure of a task is rethrown.
template <class F>
void for_each_task(std::size_t n, F&& f) {
    if (n == 1) {
        f(std::size_t{0});
        return;
    }
    current_pool().run(n, [&](std::uint64_t i) { f(static_cast<std::size_t>(i)); });
}

}  // namespace kelto::jit
