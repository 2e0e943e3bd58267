// The `Program` class: a closed scope in compiled form.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/ids.h"
#include "binding.h"
#include "gather.h"
#include "graph/graph.h"
#include "tape/tape.h"
#include "types.h"

namespace kelto::py {

// A program's symbolic form, through which it is called inside other traces:
// its own graph holding the function "program" and everything it calls.
struct ProgramSource {
    Graph graph;
    std::uint64_t id = 0;  // unique in the process
    FuncId func{};
};

// Row and column of each output of a sparse Jacobian program.
struct SparsityPattern {
    std::vector<std::uint64_t> rows;
    std::vector<std::uint64_t> cols;
};

// Immutable once made; any number of threads evaluate it at once, each on its
// own buffers. The native slot (filled at most once by `compile_native`) joins
// here with the native backend.
struct Program {
    std::shared_ptr<const Tape> tape;
    std::optional<SparsityPattern> pattern;
    std::uint64_t n_inputs = 0;
    std::uint64_t n_outputs = 0;
    std::shared_ptr<const ProgramSource> source;
};

struct ProgramObject : ObjectHead {
    Program program;
};

// A new Program object owning `program`; null with a Python exception set
// when the allocation fails.
PyObject* make_program(Program program);

inline bool is_program(PyObject* x) { return Py_TYPE(x) == class_type(PyClass::Program); }

// The record of `x`, a built Program object.
inline const Program& program_of(PyObject* x) { return object_as<ProgramObject>(x)->program; }

// Evaluates `program` on the values gathered in `ws` into `ws.outputs`:
// ValueError when the number of values is not the program's input count.
bool evaluate_workspace(const Program& program, EvalWorkspace& ws);

// The next id from the process-wide program counter (0 first).
std::uint64_t next_program_id();

}  // namespace kelto::py
