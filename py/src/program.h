// The `Program` class: a closed scope in compiled form.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/ids.h"
#include "binding.h"
#include "gather.h"
#include "graph/graph.h"
#include "pipeline/native.h"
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

// A cell filled at most once with a program's native code. Threads compiling
// at once race to fill it by compare-and-swap; the loser frees its own
// program. Readers see either nothing or the whole program.
class NativeSlot {
public:
    NativeSlot() = default;
    // Moves only while the program is being built, before any thread can see it.
    NativeSlot(NativeSlot&& other) noexcept : p_(other.p_.exchange(nullptr)) {}
    NativeSlot& operator=(NativeSlot&&) = delete;
    ~NativeSlot() { std::unique_ptr<const jit::NativeProgram>(p_.load()); }

    const jit::NativeProgram* get() const { return p_.load(std::memory_order_acquire); }
    // Installs `program` when the slot is empty; otherwise `program` is dropped.
    void install(std::unique_ptr<jit::NativeProgram> program) const {
        const jit::NativeProgram* expected = nullptr;
        if (p_.compare_exchange_strong(expected, program.get(), std::memory_order_acq_rel)) program.release();
    }

private:
    mutable std::atomic<const jit::NativeProgram*> p_{nullptr};
};

// Immutable once made, but for the native slot, which `compile_native` fills
// at most once; any number of threads evaluate it at once, each on its own
// buffers, with the native program once the slot is filled.
struct Program {
    std::shared_ptr<const Tape> tape;
    std::optional<SparsityPattern> pattern;
    NativeSlot native;
    std::uint64_t n_inputs = 0;
    std::uint64_t n_outputs = 0;
    std::shared_ptr<const ProgramSource> source;
    // Estimated nanoseconds of one point in the interpreter, its callees'
    // work included; set by make_program.
    std::uint64_t interpreted_point_cost = 0;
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

// Evaluates `program` (natively once compiled) on exactly n_inputs `values`
// into n_outputs `outputs`, growing `work` as the backend needs; the
// interpreter lock is released when releases_lock(program, 1).
void evaluate(const Program& program, std::span<const double> values, std::vector<double>& work,
              std::span<double> outputs);

// Evaluates `program` on the values gathered in `ws` into `ws.outputs`:
// ValueError when the number of values is not the program's input count.
bool evaluate_workspace(const Program& program, EvalWorkspace& ws);

// Whether evaluating `points` points of `program` releases the interpreter
// lock before it starts: only work estimated at two hand-offs of the lock or
// more does (eval_many may still release it later, by measured time).
bool releases_lock(const Program& program, std::uint64_t points);

// The next id from the process-wide program counter (0 first).
std::uint64_t next_program_id();

}  // namespace kelto::py
