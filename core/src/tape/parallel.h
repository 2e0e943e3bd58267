// The one place where the system asks whether a stage of calls or a batch of
// call instances may be spread over several threads.
//
// No parallel executor exists, so every question is answered with serial
// execution on the calling thread. The callers keep the shape a parallel run
// would take (chunked rows, one task per chunk), so that an executor would
// plug in here alone.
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

// Whether `work` (in the callers' cost units) would be spread over threads:
// never, with no executor.
bool should_parallelize(std::uint64_t work);

// Rows per parallel task for `total` rows: total itself with no executor,
// never below 1.
std::uint64_t parallel_chunk_rows(std::uint64_t total);

// Runs task(0) ... task(n - 1) in order on the calling thread.
void parallel_for(std::uint64_t n, std::uint64_t work, TaskRef task);

}  // namespace kelto
