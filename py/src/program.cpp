// The `Program` class: evaluation of one vector or many, the tape's text and
// the read-only attributes.
#include "program.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "base/out_of_memory.h"
#include "base/saturating.h"
#include "binding.h"
#include "operands.h"
#include "scope.h"
#include "tape/cost.h"
#include "tape/dump.h"
#include "tape/eval.h"
#include "types.h"

namespace kelto::py {

namespace {

// Releasing the interpreter lock hands it to another Python thread when one
// waits, and taking it back waits for that thread in turn. With 8 threads
// calling eval_many on an 8-processor virtual machine one hand-off took 30 to
// 35 us, during which no thread ran Python, and the threads together made 23
// to 32 thousand calls a second whatever their work: a call shorter than a
// hand-off runs faster with the lock kept.
constexpr std::uint64_t kHandOffNs = 35000;
// Work worth releasing the lock for: a hand-off, and as long again for the
// thread it wakes to get going. A shorter release costs the others more than
// it gives them: the woken thread finds the lock taken back, and releases that
// short and that frequent can keep a waiting thread from the lock for as long
// as they go on, since it waits out its switch interval anew after each.
constexpr std::uint64_t kReleaseNs = 2 * kHandOffNs;
// A batch estimated below kReleaseNs starts with the lock kept and runs on the
// calling thread a block at a time, looking at the clock after each: a first
// block of this much estimated work, then blocks of this much work at the
// measured pace. Blocks much smaller would measure their own start-up more
// than their points. A point costs at most a few hundred times its estimate
// (fmod of operands whose exponents lie far apart, arithmetic on subnormal
// numbers), so a block keeps the lock a few milliseconds at most whatever its
// points cost, and looking at the clock costs little.
constexpr std::uint64_t kFirstBlockNs = 1000;
constexpr std::uint64_t kBlockNs = 4000;
// The longest the rest of a native batch found short holds the lock, spread
// over the worker pool or not: it was found short at the pace of a block, on
// one thread, so a rest that lasts twice a release has met points far slower
// than those.
constexpr std::uint64_t kSpreadHeldNs = 2 * kReleaseNs;
// What the interpreter adds to each tape op beside the op's own work, in
// nanoseconds: decoding it and dispatching on its kind (one thread's measured
// time per point lay within 0.65 to 1.25 of the estimate over expressions from
// long chains of arithmetic to trees of functions, and at 1.6 for a program
// of one op, where the point's own start-up shows).
constexpr std::uint64_t kInterpretedOpNs = 3;

// The estimated nanoseconds of one point on the program's backend.
std::uint64_t point_ns(const Program& program) {
    const jit::NativeProgram* native = program.native.get();
    return native != nullptr ? native->point_ns : program.interpreted_point_cost;
}

// The estimated nanoseconds of `points` evaluations on the program's backend.
std::uint64_t estimated_ns(const Program& program, std::uint64_t points) {
    return saturating_product(points, std::max<std::uint64_t>(1, point_ns(program)));
}

// The work array of a program holds its callees' work areas too.
constexpr const char* kProgramWorkArray = "the program's work array";

std::atomic<std::uint64_t> g_program_counter{0};

ProgramObject* as_program(PyObject* self) { return object_as<ProgramObject>(self); }

// A large program is deleted without the interpreter lock, as a large scope
// is: its graph, tape and native code hold no Python object, and the object
// being released is reachable from no other thread.
void program_release(PyObject* self) {
    Program& program = as_program(self)->program;
    const std::size_t nodes = program.source ? program.source->graph.n_nodes() : 0;
    const std::size_t ops = program.tape ? program.tape->ops.size() : 0;
    release_unlocked_if(std::max(nodes, ops) >= kUnlockedReleaseNodes, [&] { program.~Program(); });
}

// Sets `values` to the values of `x` in place when it is an accepted float64
// buffer laid out in C order (held by `view`), else to an empty span; false,
// with the exception set, when the buffer request raised other than a refusal.
bool float64_in_place(PyObject* x, int flags, BufferView& view, std::span<double>& values) {
    values = {};
    if (x == nullptr || x == Py_None) return true;
    const Float64Buffer found = float64_buffer(x, flags, view);
    if (found == Float64Buffer::Raised) return false;
    if (found != Float64Buffer::Accepted) return true;
    const Py_buffer& v = view.view();
    if (PyBuffer_IsContiguous(&v, 'C')) values = std::span<double>(static_cast<double*>(v.buf), view.elements());
    return true;
}

bool overlap(std::span<const double> a, std::span<const double> b) {
    return a.data() < b.data() + b.size() && b.data() < a.data() + a.size();
}

// Limits of the short path of eval, whose buffers live on the stack.
constexpr std::size_t kStackInputs = 16;
constexpr std::size_t kStackOutputs = 16;
constexpr std::size_t kStackWork = 256;

// The short path of eval for a small program called with exactly its inputs
// as floats and no keywords: the same evaluation on stack buffers, without
// the pooled workspace, argument parsing or gathering. Null without an
// exception when the call does not qualify.
PyObject* eval_floats(const Program& program, PyObject* const* args, Py_ssize_t nargs) {
    const Tape& tape = *program.tape;
    if (static_cast<std::uint64_t>(nargs) != program.n_inputs || program.n_inputs > kStackInputs ||
        program.n_outputs > kStackOutputs || releases_lock(program, 1)) {
        return nullptr;
    }
    const jit::NativeProgram* native = program.native.get();
    const std::uint64_t work_len = native != nullptr ? native->work_len() : tape.work_len();
    if (work_len > kStackWork) return nullptr;
    std::array<double, kStackInputs> values;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        if (!PyFloat_Check(args[i])) return nullptr;
        values[i] = PyFloat_AsDouble(args[i]);
    }
    std::array<double, kStackWork> work;
    // memset, not an inlined string store: the array is short and its start-up cost would dominate.
    std::memset(work.data(), 0, work_len * sizeof(double));
    std::array<double, kStackOutputs> outputs;
    const std::span<const double> in(values.data(), program.n_inputs);
    const std::span<double> out(outputs.data(), program.n_outputs);
    if (native != nullptr) {
        native->run(in, std::span<double>(work.data(), work_len), out);
    } else {
        tape_eval_entry(tape, in, std::span<double>(work.data(), work_len), out);
    }
    return new_list(out.size(), [&](std::size_t i) { return PyFloat_FromDouble(out[i]); });
}

// False with ValueError "expected {} inputs, got {}" unless `n_values` is the
// program's input count.
bool input_count_matches(const Program& program, std::size_t n_values) {
    if (n_values == program.n_inputs) return true;
    PyErr_Format(PyExc_ValueError, "expected %llu inputs, got %zu", static_cast<unsigned long long>(program.n_inputs),
                 n_values);
    return false;
}

PyObject* program_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames == nullptr) {
        PyObject* result = eval_floats(as_program(self)->program, args, nargs);
        if (result != nullptr || PyErr_Occurred()) return result;
    }
    static constexpr const char* kParams[] = {"out"};
    static constexpr Signature kSig{"eval", kParams, 0, 0, true};
    PyObject* argv[1];
    std::span<PyObject* const> inputs;
    if (!parse_args(kSig, args, nargs, kwnames, argv, &inputs)) return nullptr;
    const Program& program = as_program(self)->program;
    PooledWorkspace ws;
    // One float64 array in C order holding exactly the inputs is read where it lies.
    BufferView in_view;
    std::span<double> in_place;
    if (inputs.size() == 1 && !float64_in_place(inputs[0], PyBUF_RECORDS_RO, in_view, in_place)) return nullptr;
    std::span<const double> values = in_place;
    const bool read_in_place = values.data() != nullptr && values.size() == program.n_inputs;
    if (!read_in_place) {
        in_view.release();
        if (!gather_inputs(inputs, *ws) || !input_count_matches(program, ws->values.size())) return nullptr;
        values = ws->values;
    }
    // An unusable `out` is refused before anything runs. One in C order and
    // apart from the inputs receives the outputs directly.
    std::optional<OutBuffer> out;
    std::span<double> direct;
    if (argv[0] != nullptr && argv[0] != Py_None) {
        out.emplace(argv[0]);
        if (!out->takes(program.n_outputs)) return nullptr;
        direct = out->in_place();
        if (overlap(direct, values)) direct = {};
    }
    if (direct.data() == nullptr) ws->outputs.resize(program.n_outputs, 0.0);
    evaluate(program, values, ws->work, direct.data() != nullptr ? direct : std::span<double>(ws->outputs));
    if (!out) return write_outputs(ws->outputs, argv[0]);
    if (direct.data() == nullptr) out->fill(ws->outputs);
    return Py_NewRef(argv[0]);
}

// Runs every point of `in` (a row each) through the interpreter into the same
// rows of `out`, one after another on `work` (of the tape's work length);
// strided rows go through a block at a time.
void eval_vectors(const Tape& tape, const ReadRows& in, const WriteRows& out, std::span<double> work) {
    const std::size_t m = tape.outputs.size();
    const std::size_t d = in.cols;
    for_each_row_block(in, out, 0, in.rows, d, 0.0,
                       [&](std::span<const double> values, std::span<double> outputs, std::size_t count) {
                           for (std::size_t i = 0; i < count; ++i) {
                               tape.eval(values.subspan(i * d, d), work, outputs.subspan(i * m, m));
                           }
                       });
}

// Runs the rows of `in` into the same rows of `out` on the program's backend,
// with the interpreter lock kept while that is cheaper than handing it over.
// A batch estimated at kReleaseNs or more releases it at once, as eval does.
// Any other batch starts with the lock kept and runs on the calling thread a
// block at a time, measuring its pace: once the rest would take kReleaseNs or
// more at the pace of each of the last two blocks, the lock is released for
// the rest, which natively may spread over the worker pool. Natively, a rest
// that a block finds short keeps the lock and may still spread, the lock let
// go should it hold it kSpreadHeldNs all the same; an interpreted batch that
// never gets to a release runs to its end on the calling thread. Every point
// is the same evaluation wherever it runs, so the results do not depend on
// where the lock was released or where the points ran.
void run_batch(const Program& program, const ReadRows& in, const WriteRows& out) {
    const std::size_t n = in.rows;
    if (n == 0 || out.cols == 0) return;
    const jit::NativeProgram* native = program.native.get();
    std::vector<double> work;  // the interpreter's, for all its blocks
    if (native == nullptr) grow_values(work, program.tape->work_len(), 0.0, kProgramWorkArray);
    // Rows [first, first + count); natively on the worker pool when `spread`
    // and the pool finds it worth it, else on the calling thread.
    auto run = [&](std::size_t first, std::size_t count, bool spread) {
        const ReadRows rows_in = in.slice(first, count);
        const WriteRows rows_out = out.slice(first, count);
        if (native == nullptr) {
            eval_vectors(*program.tape, rows_in, rows_out, work);
        } else if (spread) {
            native->eval_rows_into(rows_in, rows_out);
        } else {
            native->eval_rows_here(rows_in, rows_out);
        }
    };
    if (releases_lock(program, n)) {
        AllowThreads unlocked;
        run(0, n, true);
        return;
    }
    const std::uint64_t per_point = std::max<std::uint64_t>(1, point_ns(program));
    std::size_t block = static_cast<std::size_t>(std::max<std::uint64_t>(1, kFirstBlockNs / per_point));
    if (block >= n) {
        run(0, n, false);  // one point, or too little to look at the clock for
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    double previous = 0.0;  // the pace of the block before, ns a point; none yet
    std::size_t done = 0;
    for (;;) {
        block = std::min(block, n - done);
        run(done, block, false);
        done += block;
        if (done == n) return;
        const Clock::time_point now = Clock::now();
        const double pace = std::max(std::chrono::duration<double, std::nano>(now - last).count() / block, 0.1);
        last = now;
        const double left = static_cast<double>(n - done);
        const double release = static_cast<double>(kReleaseNs);
        // Two blocks in a row must find the rest worth a release: a thread
        // interrupted during one block (by a thread it woke, say) measures a
        // pace many times its own.
        if (std::min(pace, previous) * left >= release) {
            AllowThreads unlocked;
            run(done, n - done, true);
            return;
        }
        previous = pace;
        if (native != nullptr && pace * left < release &&
            !jit::ThreadPool::never_spreads({estimated_ns(program, n - done)})) {
            // The rest keeps the lock, but the lock is no cheaper to hold on
            // one processor than on several: it spreads over the worker pool
            // where workers are awake or batches come back to back. Should
            // it run long all the same, its points far slower than those
            // measured, the lock goes once the rest has held it kSpreadHeldNs.
            std::optional<AllowThreads> unlocked;
            auto watch = [&](std::uint64_t ns) {
                if (!unlocked && ns >= kSpreadHeldNs) unlocked.emplace();
            };
            native->eval_rows_watched(in.slice(done, n - done), out.slice(done, n - done), watch);
            return;
        }
        // A release waits for a block of as many points to confirm it; a
        // smaller one would measure its own start-up more than its points.
        if (pace * left < release) {
            block = static_cast<std::size_t>(std::max(1.0, static_cast<double>(kBlockNs) / pace));
        }
    }
}

// eval_many reads and writes points back to back: an array of two or more
// dimensions holds them along its last axis, or it would be read across its
// rows, or filled across them, and give other numbers without a word. One
// value per point (one input, one output) fits any shape. A point of no
// inputs is a row of none: an array of two or more dimensions holds one per
// row and an empty last axis, and any other array one per value.
constexpr const char* kInputsRefusal = "eval_many takes one point per row, an array";
constexpr const char* kOutRefusal = "eval_many writes one point per row, an out";

// The points in an array of `shape` holding `n_values`, for a program of no
// inputs whose layout rule the shape met: the product of all axes but the
// last (saturated) for two or more axes, else the number of values.
template <class Dim>
std::size_t points_of_no_inputs(std::span<const Dim> shape, std::size_t n_values) {
    if (shape.size() < 2) return n_values;
    std::size_t points = 1;
    for (std::size_t k = 0; k + 1 < shape.size(); ++k) {
        if (__builtin_mul_overflow(points, static_cast<std::size_t>(shape[k]), &points)) {
            return std::numeric_limits<std::size_t>::max();
        }
    }
    return points;
}

// The most float64 values one buffer can hold.
constexpr std::size_t kMaxBufferValues = PY_SSIZE_T_MAX / sizeof(double);

template <class Dim>
bool points_along_rows(std::span<const Dim> shape, std::uint64_t per_point, const char* refusal) {
    if (shape.size() < 2 || per_point == 1 || static_cast<std::uint64_t>(shape.back()) == per_point) return true;
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    text += ")";
    PyErr_Format(PyExc_ValueError, "%s of shape (M, %llu); got shape %s", refusal,
                 static_cast<unsigned long long>(per_point), text.c_str());
    return false;
}

PyObject* program_eval_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"inputs", "out"};
    static constexpr Signature kSig{"eval_many", kParams, 2, 1};
    PyObject* argv[2];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    const Program& program = as_program(self)->program;
    // A float64 array, in C order or along any strides, is read where it lies
    // instead of being gathered.
    BufferView in_view;
    EvalWorkspace ws;
    std::optional<StridedLayout> in_layout;
    const std::byte* in_data = nullptr;
    std::size_t n_values = 0;
    const Float64Buffer found = float64_buffer(argv[0], PyBUF_RECORDS_RO, in_view);
    if (found == Float64Buffer::Raised) return nullptr;
    if (found != Float64Buffer::Refused) {
        const Py_buffer& v = in_view.view();
        if (!points_along_rows(std::span<const Py_ssize_t>(v.shape, v.ndim), program.n_inputs, kInputsRefusal)) {
            return nullptr;
        }
        in_layout.emplace(buffer_layout(v));
        in_data = static_cast<const std::byte*>(v.buf);
        n_values = in_layout->elements();
    } else {
        if (!gather_input(argv[0], ws)) return nullptr;
        n_values = ws.values.size();
        // One argument's key: its dimension count, then the dimensions.
        const std::span<const std::uint64_t> key = ws.shape_key;
        if (!points_along_rows(key.subspan(1), program.n_inputs, kInputsRefusal)) return nullptr;
    }
    const std::size_t d = program.n_inputs == 0 ? 1 : program.n_inputs;
    if (n_values % d != 0) {
        PyErr_Format(PyExc_ValueError, "%zu inputs are not a whole number of vectors of %llu", n_values,
                     static_cast<unsigned long long>(program.n_inputs));
        return nullptr;
    }
    // Points of no inputs are counted from the shape; the product saturates,
    // and a count of outputs past any buffer is refused below all the same.
    std::size_t n_points = n_values / d;
    if (program.n_inputs == 0) {
        if (in_layout) {
            const Py_buffer& v = in_view.view();
            n_points = points_of_no_inputs(std::span<const Py_ssize_t>(v.shape, v.ndim), n_values);
        } else {
            n_points = points_of_no_inputs(std::span<const std::uint64_t>(ws.shape_key).subspan(1), n_values);
        }
    }
    const std::size_t m = program.n_outputs;
    // More outputs than a buffer can address cannot be stored anywhere: the
    // count is refused before `out` is looked at or anything runs.
    std::size_t n_outputs = 0;
    if (__builtin_mul_overflow(n_points, m, &n_outputs) || n_outputs > kMaxBufferValues) {
        throw OutOfMemory("storing the outputs", static_cast<unsigned __int128>(n_points) * m);
    }
    // The points as rows where they lie when two strides reach them; an array
    // they do not is copied whole below, once `out` is accepted. Points of no
    // inputs all read one placeholder value, which the program never reads.
    static const double kNoInput = 0.0;
    std::optional<ReadRows> in_rows;
    if (program.n_inputs == 0) {
        in_rows = ReadRows{reinterpret_cast<const std::byte*>(&kNoInput), n_points, 1, 0, sizeof(double)};
    } else if (in_layout) {
        in_rows = strided_rows(in_data, *in_layout, d);
    } else {
        in_rows = rows_over(std::span<const double>(ws.values), d);
    }
    // An unusable `out` is refused before anything runs: a float64 one of the
    // wrong layout first, then as OutBuffer::takes says. One apart from the
    // inputs read where they lie receives the outputs directly, in C order or
    // along any strides.
    std::optional<OutBuffer> out;
    std::optional<WriteRows> out_rows;
    if (argv[1] != nullptr && argv[1] != Py_None) {
        out.emplace(argv[1]);
        // A program of no outputs writes nothing, into an out of any shape
        // that holds nothing: as for one output, the shape is not checked.
        const std::uint64_t per_row = std::max<std::uint64_t>(1, program.n_outputs);
        if (out->float64() && !points_along_rows(out->shape(), per_row, kOutRefusal)) return nullptr;
        if (!out->takes(n_outputs)) return nullptr;
        const StridedLayout out_layout = out->layout();
        const bool apart = !in_rows || !in_layout ||
                           !StridedLayout::may_overlap(in_data, *in_layout, out->data(), out_layout);
        if (apart && m > 0) out_rows = strided_rows(out->data(), out_layout, m);
    }
    if (!in_rows) {
        grow_values(ws.values, n_values, 0.0, "gathering the inputs");
        const std::span<double> values = std::span<double>(ws.values).first(n_values);
        copy_to_contiguous(in_data, *in_layout, values);
        in_rows = rows_over(std::span<const double>(values), d);
    }
    const bool out_direct = out_rows.has_value();
    if (m == 0) {
        out_rows = WriteRows{nullptr, n_points, 0, 0, 0};
    } else if (!out_direct) {
        grow_values(ws.outputs, n_outputs, 0.0, "storing the outputs");
        out_rows = rows_over(std::span<double>(ws.outputs).first(n_outputs), m);
    }
    run_batch(program, *in_rows, *out_rows);
    if (!out) return write_outputs(std::span<const double>(ws.outputs).first(n_outputs), argv[1]);
    if (!out_direct) out->fill(std::span<const double>(ws.outputs).first(n_outputs));
    return Py_NewRef(argv[1]);
}

// The nodes of the arguments of `compose` in the calling scope: a tracer
// gives its node, a number (anything float() converts) its constant.
bool compose_arguments(ScopeState& state, std::span<PyObject* const> args, std::vector<NodeId>& nodes) {
    for (PyObject* arg : args) {
        TracerRef t;
        if (!tracer_ref(arg, t)) return false;
        if (t) {
            nodes.push_back(t.node);
            continue;
        }
        const double v = calling_python([arg] { return PyFloat_AsDouble(arg); });
        if (v == -1.0 && PyErr_Occurred()) {
            if (not_a_number()) PyErr_SetString(PyExc_TypeError, "inputs must be tracers or numbers");
            return false;
        }
        nodes.push_back(cached_constant(state, v));
    }
    return true;
}

// The function of `source` in the scope's graph, imported on first use.
FuncId imported_func(ScopeState& state, const ProgramSource& source) {
    auto programs = state.programs.write();
    auto found = programs->find(source.id);
    if (found != programs->end()) return found->second;
    FuncId f;
    {
        auto graph = state.graph.write();
        Graph::ImportMemo memo;
        f = graph->import_func(source.graph, source.func, memo);
    }
    programs->emplace(source.id, f);
    return f;
}

PyObject* program_compose(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature kSig{"compose", {}, 0, 0, true};
    std::span<PyObject* const> inputs;
    if (!parse_args(kSig, args, nargs, kwnames, {}, &inputs)) return nullptr;
    const Program& program = as_program(self)->program;
    if (!program.source) {
        PyErr_SetString(PyExc_ValueError, "this program has no symbolic form");
        return nullptr;
    }
    if (inputs.size() != program.n_inputs) {
        PyErr_Format(PyExc_ValueError, "expected %llu inputs, got %zu",
                     static_cast<unsigned long long>(program.n_inputs), inputs.size());
        return nullptr;
    }
    ScopeRef scope;
    for (PyObject* arg : inputs) {
        TracerRef t;
        if (!tracer_ref(arg, t)) return nullptr;
        if (!t) continue;
        if (scope.get() == nullptr) {
            scope = t.state;
        } else if (scope.get() != t.state.get()) {
            PyErr_SetString(PyExc_ValueError, "inputs from different traces");
            return nullptr;
        }
    }
    if (scope.get() == nullptr) {
        PyErr_SetString(PyExc_TypeError, "compose takes the tracers of a trace");
        return nullptr;
    }
    std::vector<NodeId> arg_nodes;
    if (!compose_arguments(*scope, inputs, arg_nodes)) return nullptr;
    const FuncId f = imported_func(*scope, *program.source);
    std::vector<NodeId> outputs;
    {
        auto graph = scope->graph.write();
        const PoolRange list = graph->intern_list(arg_nodes);
        for (std::uint32_t k = 0; k < program.n_outputs; ++k) {
            outputs.push_back(graph->call_output(f, k, kNoBinding, list));
        }
    }
    return tracers_from_nodes(scope, outputs);
}

PyObject* program_compile_native(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature kSig{"compile_native", {}, 0, 0};
    if (!parse_args(kSig, args, nargs, kwnames, {})) return nullptr;
    const Program& program = as_program(self)->program;
    if (program.native.get() != nullptr) Py_RETURN_NONE;
    std::optional<jit::CompileResult> compiled;
    {
        AllowThreads unlocked;
        compiled.emplace(jit::compile_native_program(*program.tape, jit::CompileConfig::for_programs()));
    }
    if (!compiled->ok()) {
        const std::string text = compiled->error().debug_text();
        PyErr_Format(PyExc_ValueError, "native compile failed: %s", text.c_str());
        return nullptr;
    }
    // A thread that compiled at the same time may have filled the slot first.
    program.native.install(std::move(compiled->value()));
    Py_RETURN_NONE;
}

PyObject* program_dump(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature kSig{"dump", {}, 0, 0};
    if (!parse_args(kSig, args, nargs, kwnames, {})) return nullptr;
    const std::string text = dump_tape(*as_program(self)->program.tape);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_n_inputs(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_program(self)->program.n_inputs);
}

PyObject* get_n_outputs(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_program(self)->program.n_outputs);
}

PyObject* get_n_ops(PyObject* self, void*) {
    return PyLong_FromSize_t(as_program(self)->program.tape->ops.size());
}

PyObject* u64_list(const std::vector<std::uint64_t>& values) {
    return new_list(values.size(), [&](std::size_t i) { return PyLong_FromUnsignedLongLong(values[i]); });
}

PyObject* get_pattern(PyObject* self, void*) {
    const std::optional<SparsityPattern>& pattern = as_program(self)->program.pattern;
    if (!pattern) Py_RETURN_NONE;
    Ref rows = Ref::steal(u64_list(pattern->rows));
    if (!rows) return nullptr;
    Ref cols = Ref::steal(u64_list(pattern->cols));
    if (!cols) return nullptr;
    return PyTuple_Pack(2, rows.get(), cols.get());
}

PyMethodDef program_methods[] = {
    {"compose", fastcall_method<program_compose>(), METH_FASTCALL | METH_KEYWORDS,
     "compose($self, *args)\n--\n\n"
     "This program called inside another trace: `args` are its inputs in\n"
     "order, tracers of that trace or numbers; the result is one tracer per\n"
     "output, the outputs of one instance of the program in the trace's\n"
     "graph. The program comes into a graph once, however often it is\n"
     "called there; a program it calls comes along."},
    {"eval", fastcall_method<program_eval>(), METH_FASTCALL | METH_KEYWORDS,
     "eval($self, *args, out=None)\n--\n\n"
     "Evaluate on the inputs `args` hold back to back (numbers, float64\n"
     "arrays, anything numpy converts). The outputs go into `out` when\n"
     "given, a writable float64 buffer of `n_outputs` values that is\n"
     "returned, else into a new list. A program is shared, not borrowed:\n"
     "threads evaluate it at once, each on its own buffers, and a large one\n"
     "releases the GIL while it runs."},
    {"eval_many", fastcall_method<program_eval_many>(), METH_FASTCALL | METH_KEYWORDS,
     "eval_many($self, inputs, out=None)\n--\n\n"
     "Evaluate `len(inputs) / n_inputs` input vectors laid back to back;\n"
     "their outputs back to back go into `out` or a new list, as in\n"
     "[`Self::eval`]. Natively the instances run in parallel; a long batch\n"
     "releases the GIL."},
    {"compile_native", fastcall_method<program_compile_native>(), METH_FASTCALL | METH_KEYWORDS,
     "compile_native($self)\n--\n\n"
     "Compile the tape to native code; evaluation switches over. A large\n"
     "batch of function-body calls runs on the thread pool."},
    {"dump", fastcall_method<program_dump>(), METH_FASTCALL | METH_KEYWORDS, "dump($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef program_getset[] = {
    {"n_inputs", member_entry<get_n_inputs>, nullptr, nullptr, nullptr},
    {"n_outputs", member_entry<get_n_outputs>, nullptr, nullptr, nullptr},
    {"pattern", member_entry<get_pattern>, nullptr,
     "`(rows, cols)` of a sparse Jacobian's outputs, `None` for any other\nprogram.", nullptr},
    {"n_ops", member_entry<get_n_ops>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot program_slots[] = {
    {Py_tp_doc, const_cast<char*>("A compiled function: the tape, evaluated by the interpreter or, after\n"
                                  "`compile_native()`, by the native backend.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<program_release>)},
    {Py_tp_methods, program_methods},
    {Py_tp_getset, program_getset},
    {0, nullptr},
};

PyType_Spec program_type_spec = {
    "builtins.Program",
    static_cast<int>(sizeof(ProgramObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    program_slots,
};

}  // namespace

PyType_Spec& program_spec() { return program_type_spec; }

bool releases_lock(const Program& program, std::uint64_t points) {
    return estimated_ns(program, points) >= kReleaseNs;
}

std::uint64_t next_program_id() { return g_program_counter.fetch_add(1); }

PyObject* make_program(Program program) {
    const Tape& tape = *program.tape;
    program.interpreted_point_cost =
        saturating_sum(tape_ops_cost(tape, 0, tape.ops.size()), saturating_product(tape.ops.size(), kInterpretedOpNs));
    return new_instance<ProgramObject>(class_type(PyClass::Program), [&](ProgramObject& p) {
        new (&p.program) Program(std::move(program));
    });
}

void evaluate(const Program& program, std::span<const double> values, std::vector<double>& work,
              std::span<double> outputs) {
    const Tape& tape = *program.tape;
    const jit::NativeProgram* native = program.native.get();
    const std::uint64_t work_len = native != nullptr ? native->work_len() : tape.work_len();
    grow_values(work, work_len, 0.0, kProgramWorkArray);
    std::optional<AllowThreads> unlocked;
    if (releases_lock(program, 1)) unlocked.emplace();
    if (native != nullptr) {
        native->run(values, work, outputs);
    } else {
        tape_eval_entry(tape, values, work, outputs);
    }
}

bool evaluate_workspace(const Program& program, EvalWorkspace& ws) {
    if (!input_count_matches(program, ws.values.size())) return false;
    ws.outputs.resize(program.n_outputs, 0.0);
    evaluate(program, ws.values, ws.work, ws.outputs);
    return true;
}

}  // namespace kelto::py
