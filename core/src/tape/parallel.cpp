#include "tape/parallel.h"

#include "base/fatal.h"
#include "base/per_thread.h"

namespace kelto {
namespace {

struct ParallelHook {
    std::shared_ptr<ParallelExecutor> executor;
    bool executor_busy = false;  // run-time exclusive-access check around `executor`
    std::uint64_t min_work = 0;
    // Set while this thread is inside ParallelExecutor::run, so that a task
    // running on this thread does not start a second level of parallel work.
    bool nested = false;
};

ParallelHook& current_hook() {
    return PerThread<ParallelHook>::get("per-thread parallel hook used during or after its thread's exit");
}

// A counted reference to the installed executor, taken under the access check.
std::shared_ptr<ParallelExecutor> installed_executor(ParallelHook& hook) {
    if (hook.executor_busy) fatal("per-thread parallel executor already in use on this thread");
    hook.executor_busy = true;
    std::shared_ptr<ParallelExecutor> executor = hook.executor;
    hook.executor_busy = false;
    return executor;
}

// The executor when it would take `work`, else null.
std::shared_ptr<ParallelExecutor> executor_for(ParallelHook& hook, std::uint64_t work) {
    if (hook.nested) return nullptr;
    std::shared_ptr<ParallelExecutor> executor = installed_executor(hook);
    if (!executor || work < hook.min_work || executor->thread_count() <= 1) return nullptr;
    return executor;
}

}  // namespace

bool should_parallelize(std::uint64_t work) { return executor_for(current_hook(), work) != nullptr; }

std::uint64_t parallel_chunk_rows(std::uint64_t total) {
    std::shared_ptr<ParallelExecutor> executor = installed_executor(current_hook());
    if (executor) {
        std::uint64_t threads = executor->thread_count();
        if (threads > 1) total /= 4 * threads;
    }
    return total == 0 ? 1 : total;
}

void parallel_for(std::uint64_t n, std::uint64_t work, TaskRef task) {
    ParallelHook& hook = current_hook();
    if (n > 1) {
        if (std::shared_ptr<ParallelExecutor> executor = executor_for(hook, work)) {
            hook.nested = true;
            struct ClearNested {
                ParallelHook& hook;
                ~ClearNested() { hook.nested = false; }
            } clear{hook};
            executor->run(n, task);
            return;
        }
    }
    for (std::uint64_t i = 0; i < n; ++i) task(i);
}

}  // namespace kelto
