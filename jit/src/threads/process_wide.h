// Process-wide objects made on first use and never destroyed, so that exit
// never waits on the threads they own.
//
// A child made by fork inherits such an object without its threads; it makes
// its own on first use instead (the parent's is left alone: its locks may be
// held by threads that no longer exist).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kelto::jit {

// Counts the forks this process descends from (0 in the original process).
std::uint64_t fork_generation();
// Held while a process-wide object is made, and by the forking thread across
// fork, so that a child never inherits it locked by a lost thread.
std::mutex& creation_mutex();

template <class T>
class ProcessWide {
public:
    // The object of this process, made on first use by `make()`, which
    // returns the object released from its owner: it is never deleted.
    template <class Make>
    T& get(Make&& make) {
        const std::uint64_t generation = fork_generation();
        if (generation_.load(std::memory_order_acquire) == generation) return *object_.load(std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(creation_mutex());
        if (generation_.load(std::memory_order_relaxed) != generation) {
            object_.store(make(), std::memory_order_relaxed);
            generation_.store(generation, std::memory_order_release);
        }
        return *object_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<T*> object_{nullptr};
    // The fork generation `object_` belongs to; never matches before the first make.
    std::atomic<std::uint64_t> generation_{~std::uint64_t{0}};
};

}  // namespace kelto::jit
