// Indexed tasks of the native backend (chunk emission, batches of points).
#pragma once

#include <cstddef>

namespace kelto::jit {

// Threads that tasks are spread over.
inline std::size_t task_threads() { return 1; }

// Runs f(0) ... f(n - 1).
template <class F>
void for_each_task(std::size_t n, F&& f) {
    for (std::size_t i = 0; i < n; ++i) f(i);
}

}  // namespace kelto::jit
