// The one place where the system asks whether a stage of calls or a batch of
// call instances may be spread over several threads.
//
// No parallel executor exists, so every question is answered with serial
// execution on the calling thread. The callers keep the shape a parallel run
// would take (chunked rows, one task per chunk), so that an executor would
// plug in here alone.
#pragma once

#include <cstdint>

#include "base/task_ref.h"

namespace kelto {

// Whether `work` (in the callers' cost units) would be spread over threads:
// never, with no executor.
bool should_parallelize(std::uint64_t work);

// Rows per parallel task for `total` rows: total itself with no executor,
// never below 1.
std::uint64_t parallel_chunk_rows(std::uint64_t total);

// Runs task(0) ... task(n - 1) in order on the calling thread.
void parallel_for(std::uint64_t n, std::uint64_t work, TaskRef task);

}  // namespace kelto
