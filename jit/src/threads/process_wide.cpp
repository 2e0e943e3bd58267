#include "threads/process_wide.h"

#include <pthread.h>

namespace kelto::jit {
namespace {

std::atomic<std::uint64_t> generation{0};

void lock_before_fork() { creation_mutex().lock(); }
void unlock_in_parent() { creation_mutex().unlock(); }
void renew_in_child() {
    // Only the forking thread exists here, and it holds the mutex.
    generation.fetch_add(1, std::memory_order_relaxed);
    creation_mutex().unlock();
}

const bool registered = [] {
    pthread_atfork(lock_before_fork, unlock_in_parent, renew_in_child);
    return true;
}();

}  // namespace

std::mutex& creation_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::uint64_t fork_generation() {
    (void)registered;
    return generation.load(std::memory_order_relaxed);
}

}  // namespace kelto::jit
