// A program's symbolic form, through which it is called inside other traces.
#pragma once

#include <cstdint>

#include "graph/graph.h"
#include "ids.h"

namespace kelto::py {

// Its own graph holding the function "program" and everything it calls,
// shared by atomic reference count between the program and its copies.
struct ProgramSource {
    Graph graph;
    std::uint64_t id = 0;  // unique in the process
    FuncId func{};
};

}  // namespace kelto::py
