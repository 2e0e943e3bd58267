// Helpers for tests that need a process or a deadline of their own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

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

// Runs this test binary again, limited to the tests `filter` matches, and
// returns its exit code (-1: it could not be started, -2: it did not exit).
// Each variable in `env` is taken out of the inherited environment and, when
// its value is not null, set to that value. Its standard output is discarded.
inline int rerun_self(const std::string& filter, const std::vector<std::pair<std::string, const char*>>& env) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        ADD_FAILURE() << "readlink /proc/self/exe failed";
        return -1;
    }
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const auto& [name, value] : env) {
            replaced = replaced || (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
        }
        if (!replaced) vars.emplace_back(*e);
    }
    for (const auto& [name, value] : env) {
        if (value != nullptr) vars.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string filter_arg = "--gtest_filter=" + filter;
    char* argv[] = {self, filter_arg.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &quiet, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << spawned;
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "waitpid failed";
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Names of this process's threads, from /proc/self/task/*/comm, each as
// often as a thread bears it.
inline std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    closedir(dir);
    return names;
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
