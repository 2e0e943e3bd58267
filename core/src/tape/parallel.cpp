/*
 * Answers every parallel question serially: nothing is spread over threads, one chunk holds all
 * rows (at least 1), and tasks run in order.
 */
#include "tape/parallel.h"

namespace kelto {

bool should_parallelize(std::uint64_t) { return false; }

std::uint64_t parallel_chunk_rows(std::uint64_t total) { return total == 0 ? 1 : total; }

void parallel_for(std::uint64_t n, std::uint64_t, TaskRef task) {
    for (std::uint64_t i = 0; i < n; ++i) task(i);
}

}  // namespace kelto
