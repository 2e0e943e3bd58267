// The one place where the system asks whether a stage of calls or a batch of
// call instances may be spread over several threads.
//
// Each thread has a hook that may hold a ParallelExecutor. The module installs
// none, so every question is answered with serial execution on the calling
// thread; the hook keeps the shape that a parallel run would take.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace kelto {

// A non-owning reference to a callable taking one task index. The callable
// must outlive every call made through the reference.
class TaskRef {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, TaskRef> && std::invocable<F&, std::uint64_t>)
    TaskRef(F&& f)  // NOLINT: implicit, so that lambdas pass directly
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, std::uint64_t index) { (*static_cast<std::remove_reference_t<F>*>(object))(index); }) {}

    void operator()(std::uint64_t index) const { call_(object_, index); }

private:
    void* object_;
    void (*call_)(void*, std::uint64_t);
};

class ParallelExecutor {
public:
    virtual ~ParallelExecutor() = default;
    // How many threads the executor would use.
    virtual std::uint64_t thread_count() const = 0;
    // Calls task(i) once for every i below n, on any threads and in any order,
    // and returns when all calls have returned.
    virtual void run(std::uint64_t n, TaskRef task) = 0;
};

// True when this thread's hook would hand `work` (in the callers' cost units)
// to its executor: not nested, an executor installed with more than one thread,
// and work at least the hook's minimum.
bool should_parallelize(std::uint64_t work);

// Rows per parallel task for `total` rows: total / (4 x threads) with an
// executor of more than one thread, else total; never below 1.
std::uint64_t parallel_chunk_rows(std::uint64_t total);

// Runs task(0) ... task(n - 1): through the executor when one would be used,
// otherwise in order on the calling thread.
void parallel_for(std::uint64_t n, std::uint64_t work, TaskRef task);

}  // namespace kelto
