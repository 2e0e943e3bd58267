// Helpers for tests that need a process or a deadline of their own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace kelto::jit::testing_support {

// Runs `body` in a child made by fork and returns its exit code: body's
// result, 100 when it threw, -1 when it did not end within `timeout` (it is
// then killed). The child leaves through _exit, so no exit handler of the
// parent's runs twice.
inline int run_in_child(const std::function<int()>& body, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // Let the parent's other threads (pool workers, the queue thread) finish
    // what they were doing and block: fork copies only this thread, and a lock
    // another thread holds in the allocator at that moment stays held in the
    // child (the sanitizer's allocator takes no part in fork).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        _exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Ends the process when a test has not finished within its deadline, so a
// deadlock fails the test instead of hanging the run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(60))
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: the test did not finish in time\n");
                  std::fflush(stderr);
                  _exit(99);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace kelto::jit::testing_support
