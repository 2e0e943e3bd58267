// Per-thread pool of reusable buffers.
//
// Evaluations need the same buffers again and again (callee work arrays, the
// Python module's evaluation workspace, the index vectors of variant grouping).
// Each thread keeps the ones given back to it so that a steady stream of
// evaluations allocates nothing after its first call on that thread. A buffer
// is only ever handed to a taker of its own type and never moves between
// threads through the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "base/out_of_memory.h"

namespace kelto {

namespace scratch_detail {

// One address per buffer type identifies entries of that type.
template <class T>
inline constexpr char type_tag = 0;

using Deleter = void (*)(void*);

template <class T>
void delete_as(void* p) {
    delete static_cast<T*>(p);
}

void* take(const void* tag);
void give_back(const void* tag, void* buffer, Deleter deleter);

}  // namespace scratch_detail

// The pooled buffer of type T that lies nearest the end of this thread's pool,
// or null when none is pooled.
template <class T>
std::unique_ptr<T> scratch_take() {
    return std::unique_ptr<T>(static_cast<T*>(scratch_detail::take(&scratch_detail::type_tag<T>)));
}

// Hands a buffer to this thread's pool; a null buffer is ignored.
template <class T>
void scratch_give_back(std::unique_ptr<T> buffer) {
    if (!buffer) return;
    // The pool owns the buffer from here on; it drops it itself when it cannot keep it.
    scratch_detail::give_back(&scratch_detail::type_tag<T>, buffer.release(), &scratch_detail::delete_as<T>);
}

// The name of most scratch vectors in an OutOfMemory: the work array a
// callee's body runs on.
inline constexpr const char* kCalleeWorkArray = "a callee's work array";

// Runs action(span of exactly `length` values) on a pooled work vector. A vector
// shorter than `length` is grown with `fill`; a longer one is not shortened and
// its old values are not reset, so the action sees whatever the previous user
// left except in the newly grown part. The vector goes back to the pool when the
// action returns and is dropped when the action fails. When the vector cannot
// grow, OutOfMemory names `what` ("a callee's work array") and the length.
template <class Action>
decltype(auto) with_scratch(const char* what, std::size_t length, double fill, Action&& action) {
    std::unique_ptr<std::vector<double>> work = scratch_take<std::vector<double>>();
    if (!work) work = std::make_unique<std::vector<double>>();
    grow_values(*work, length, fill, what);
    std::span<double> view(work->data(), length);
    // A failing action unwinds past the give-back and the vector is dropped with `work`.
    if constexpr (std::is_void_v<std::invoke_result_t<Action&, std::span<double>>>) {
        action(view);
        scratch_give_back(std::move(work));
    } else {
        decltype(auto) result = action(view);
        scratch_give_back(std::move(work));
        return result;
    }
}

// Number of entries in this thread's pool (for tests and diagnostics).
std::size_t scratch_pool_size();

}  // namespace kelto
