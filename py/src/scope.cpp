// The `Scope` class: hands out inputs and constants and closes its graph
// into programs.
#include "scope.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "autodiff/autodiff.h"
#include "base/out_of_memory.h"
#include "compile/compile.h"
#include "threads/thread_pool.h"
#include "operands.h"
#include "program.h"
#include "tracer.h"
#include "types.h"

namespace kelto::py {

NodeId cached_constant(ScopeState& state, double value) {
    auto graph = state.graph.write();
    return graph->cached_constant(value);
}

namespace {

ScopeObject* as_scope(PyObject* self) { return object_as<ScopeObject>(self); }

// Below this many nodes in the scope's graph, closing a program and building
// derivatives run with the interpreter lock held, and a program is closed on
// the calling thread alone: releasing the lock, or handing half of the work
// to a worker, would cost more than it saves.
constexpr std::uint32_t kUnlockedGraphNodes = 1u << 11;

bool works_unlocked(const Graph& graph) { return graph.n_nodes() >= kUnlockedGraphNodes; }

// What `build(graph)` returns, built on the scope's graph taken exclusively,
// without the interpreter lock when the graph is large. The scope is bound to
// this thread, so no other thread reaches its graph meanwhile; `build` must
// touch no Python object. An exception from it comes out with the lock taken
// back.
template <class Build>
auto built_on_graph(ScopeState& state, Build&& build) {
    auto graph = state.graph.write();
    std::optional<AllowThreads> unlocked;
    if (works_unlocked(*graph)) unlocked.emplace();
    return build(*graph);
}

// The program a scope closes into over `outputs`, without a pattern.
Program closed_program(ScopeObject* s, std::vector<NodeId> outputs) {
    Program program;
    auto source = std::make_shared<ProgramSource>();
    auto graph = s->state->graph.write();
    // A large scope is closed without the interpreter lock, registering the
    // function (a walk over every output) included: the scope is bound to
    // this thread, and no Python object is touched meanwhile.
    std::optional<AllowThreads> unlocked;
    if (works_unlocked(*graph)) unlocked.emplace();
    const FuncId f = graph->register_func("program", s->inputs, outputs);
    // The tape comes from the scope's own graph; the fresh one is the
    // program's symbolic form for composition. Both only read the scope's
    // graph, so a large program builds them at once on two threads.
    std::optional<Tape> tape;
    auto build = [&](std::uint64_t part) {
        if (part == 0) {
            tape.emplace(compile_tape(*graph, outputs, s->inputs));
        } else {
            Graph::ImportMemo memo;
            source->func = source->graph.import_func(*graph, f, memo);
        }
    };
    if (unlocked) {
        jit::worker_pool().run(2, build);
    } else {
        build(0);
        build(1);
    }
    unlocked.reset();
    program.tape = std::make_shared<const Tape>(std::move(*tape));
    source->id = next_program_id();
    program.n_inputs = s->inputs.size();
    program.n_outputs = outputs.size();
    program.source = std::move(source);
    return program;
}

PyObject* scope_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (PyTuple_Size(args) != 0 || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
            PyErr_SetString(PyExc_TypeError, "Scope() takes no arguments");
            return nullptr;
        }
        ScopeRef state = ScopeRef::make();
        return new_instance<ScopeObject>(type, [&](ScopeObject& s) {
            new (&s.inputs) std::vector<SymbolId>();
            new (&s.state) ScopeRef(std::move(state));
            new (&s.bound) ThreadBound();
        });
    });
}

void scope_release(PyObject* self) {
    ScopeObject* s = as_scope(self);
    s->bound.~ThreadBound();
    release_scope_ref(s->state);
    s->state.~ScopeRef();
    s->inputs.~vector();
}

PyObject* scope_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"name"};
    static constexpr Signature kSig{"input", kParams, 1, 0};
    PyObject* argv[1];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    ScopeObject* s = as_scope(self);
    check_thread(s->bound, kScopeFullName);
    Access access = Access::exclusive(s->bound.access);
    if (!access) return nullptr;
    std::string_view given;
    const bool named = argv[0] != nullptr && argv[0] != Py_None;
    if (named && !convert_str(argv[0], "name", &given)) return nullptr;

    const std::size_t k = s->inputs.size();
    NodeId node;
    {
        auto graph = s->state->graph.write();
        node = named ? graph->sym(given) : graph->sym("in" + std::to_string(k));
        s->inputs.push_back(SymbolId{graph->node(node).w1()});
    }
    return make_tracer(s->state, node);
}

PyObject* scope_constant(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"v"};
    static constexpr Signature kSig{"constant", kParams, 1, 1};
    PyObject* argv[1];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    double v = 0.0;
    if (!convert_f64(argv[0], "v", &v)) return nullptr;
    ScopeObject* s = as_scope(self);
    Access access = enter_shared(s->bound, kScopeFullName);
    if (!access) return nullptr;
    return make_tracer(s->state, cached_constant(*s->state, v));
}

PyObject* scope_n_inputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature kSig{"n_inputs", {}, 0, 0};
    if (!parse_args(kSig, args, nargs, kwnames, {})) return nullptr;
    ScopeObject* s = as_scope(self);
    Access access = enter_shared(s->bound, kScopeFullName);
    if (!access) return nullptr;
    return PyLong_FromSize_t(s->inputs.size());
}

PyObject* scope_n_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature kSig{"n_nodes", {}, 0, 0};
    if (!parse_args(kSig, args, nargs, kwnames, {})) return nullptr;
    ScopeObject* s = as_scope(self);
    Access access = enter_shared(s->bound, kScopeFullName);
    if (!access) return nullptr;
    auto graph = s->state->graph.read();
    return PyLong_FromUnsignedLong(graph->n_nodes());
}

PyObject* scope_compile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"outputs"};
    static constexpr Signature kSig{"compile", kParams, 1, 1};
    PyObject* argv[1];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    if (!convert_list(argv[0], "outputs")) return nullptr;
    ScopeObject* s = as_scope(self);
    check_thread(s->bound, kScopeFullName);
    // The scope is held only once the outputs are converted: a conversion may
    // run Python code that traces on, taking an input of this scope included.
    // The same goes for jacobian, sparse_jacobian and gradient.
    std::vector<NodeId> nodes;
    if (!output_nodes(*s->state, argv[0], nodes)) return nullptr;
    Access access = Access::shared(s->bound.access);
    if (!access) return nullptr;
    return close_scope(self, std::move(nodes));
}

// An entry of `wrt`: an input position, or an integer that no input can have
// (negative, or past 2^64 - 1), kept to be named by the out-of-range error.
struct InputIndex {
    std::uint64_t position = 0;
    Ref impossible;
};

// The entries of `wrt` as read: a sequence's, each converted, or a range,
// whose entries the range check reads itself.
struct InputIndices {
    std::vector<InputIndex> entries;
    Ref range;
};

// Converts one entry; false with the exception set when it is not an integer.
bool read_index(PyObject* item, InputIndex& out) {
    Ref index = Ref::steal(calling_python([item] { return PyNumber_Index(item); }));
    if (!index) return false;
    // An exact int converts or overflows; nothing else can fail here.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        out = InputIndex{0, std::move(index)};
    } else {
        out = InputIndex{v, Ref()};
    }
    return true;
}

// The machine's memory in bytes, more than any call can hold.
std::uint64_t machine_memory() {
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }();
    return bytes;
}

// The entries of a wrt set aside before any is read: a few, whatever its length.
constexpr std::size_t kReservedIndices = 1024;

// What a derivative program holds for each entry of its wrt, at least: the
// entry as read (16 bytes, and up to 48 while the array of them grows), its
// symbol and its derivative, and its output in the function, in the tape and
// in the symbolic form (a gradient, jacobian or sparse_jacobian over four
// million entries kept 68 to 85 bytes each, and 80 to 100 at its peak). A
// wrt whose entries need more than the machine's memory at this rate cannot
// be stored, and reading it alone cannot take all of that memory.
constexpr std::size_t kWrtEntryBytes = 64;

[[noreturn]] void refuse_wrt_length(Py_ssize_t n) {
    throw OutOfMemory("differentiating with respect to wrt", static_cast<unsigned __int128>(n), "entries",
                      kWrtEntryBytes);
}

// The indices of `wrt`: a sequence (not a str) of integers. Only their type is
// checked here; their range is checked by wrt_symbols, after the outputs.
//
// A length is only what the sequence says: a range, or a class of its own,
// may give any length without holding its entries. So the length sets aside
// no memory, and one whose program the machine could not hold is refused
// before any entry is read: reading them would run, an entry at a time, until
// the memory ran out. A range is not read here at all. Its entries are ints,
// which convert without fail and without running Python code, so no error of
// this step and nothing a conversion does is lost by leaving them to the
// range check; and they are distinct, so that check meets one out of range
// after as many entries as the scope has inputs at most.
bool convert_indices(PyObject* arg, const char* name, InputIndices& out) {
    if (PyUnicode_Check(arg) || !PySequence_Check(arg)) {
        return wrong_argument_type(arg, "a sequence of unsigned integers", name);
    }
    if (PyRange_Check(arg)) {
        out.range = Ref::borrow(arg);
        return true;
    }
    const Py_ssize_t n = calling_python([arg] { return PySequence_Size(arg); });
    if (n < 0) return argument_error(name);
    if (static_cast<unsigned __int128>(n) * kWrtEntryBytes > machine_memory()) refuse_wrt_length(n);
    try {
        out.entries.reserve(std::min(static_cast<std::size_t>(n), kReservedIndices));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = Ref::steal(calling_python([arg, i] { return PySequence_GetItem(arg, i); }));
            if (!item) return argument_error(name);
            InputIndex index;
            if (!read_index(item.get(), index)) return argument_error(name);
            out.entries.push_back(std::move(index));
        }
    } catch (const std::bad_alloc&) {
        refuse_wrt_length(n);
    }
    return true;
}

// The symbols of the requested input positions, repeats kept; every input in
// order when none is requested. The first index out of range is named as given.
bool wrt_symbols(const std::vector<SymbolId>& inputs, const InputIndices& wrt, std::vector<SymbolId>& symbols) {
    auto add = [&](const InputIndex& i) {
        if (i.impossible) {
            PyErr_Format(PyExc_ValueError, "input index %S out of range", i.impossible.get());
            return false;
        }
        if (i.position >= inputs.size()) {
            PyErr_Format(PyExc_ValueError, "input index %llu out of range",
                         static_cast<unsigned long long>(i.position));
            return false;
        }
        symbols.push_back(inputs[i.position]);
        return true;
    };
    if (wrt.range) {
        Ref entries = Ref::steal(PyObject_GetIter(wrt.range.get()));
        if (!entries) return false;
        while (Ref item = Ref::steal(PyIter_Next(entries.get()))) {
            InputIndex index;
            if (!read_index(item.get(), index) || !add(index)) return false;
        }
        if (PyErr_Occurred()) return false;
    } else {
        symbols.reserve(wrt.entries.size());
        for (const InputIndex& i : wrt.entries) {
            if (!add(i)) return false;
        }
    }
    if (symbols.empty()) symbols = inputs;
    return true;
}

// The arguments of jacobian and sparse_jacobian, with the scope held shared
// until the result is built.
struct JacobianArguments {
    ScopeObject* scope;
    Access access;
    std::vector<NodeId> outputs;
    std::vector<SymbolId> symbols;
};

constexpr const char* kJacobianParams[] = {"outputs", "wrt"};

// Parses and converts (outputs, wrt=...) in the order their errors surface;
// none with a Python exception set.
std::optional<JacobianArguments> jacobian_arguments(const Signature& sig, PyObject* self, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* argv[2];
    if (!parse_args(sig, args, nargs, kwnames, argv)) return std::nullopt;
    if (!convert_list(argv[0], "outputs")) return std::nullopt;
    ScopeObject* s = as_scope(self);
    check_thread(s->bound, kScopeFullName);
    InputIndices indices;
    if (argv[1] != nullptr && !convert_indices(argv[1], "wrt", indices)) return std::nullopt;
    std::vector<NodeId> outputs;
    if (!output_nodes(*s->state, argv[0], outputs)) return std::nullopt;
    Access access = Access::shared(s->bound.access);
    if (!access) return std::nullopt;
    std::vector<SymbolId> symbols;
    if (!wrt_symbols(s->inputs, indices, symbols)) return std::nullopt;
    return JacobianArguments{s, std::move(access), std::move(outputs), std::move(symbols)};
}

PyObject* scope_jacobian(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature kSig{"jacobian", kJacobianParams, 2, 1};
    std::optional<JacobianArguments> a = jacobian_arguments(kSig, self, args, nargs, kwnames);
    if (!a) return nullptr;
    std::vector<NodeId> matrix = built_on_graph(
        *a->scope->state, [&](Graph& graph) { return dense_jacobian(graph, a->outputs, a->symbols); });
    return close_scope(self, std::move(matrix));
}

PyObject* scope_sparse_jacobian(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature kSig{"sparse_jacobian", kJacobianParams, 2, 1};
    std::optional<JacobianArguments> a = jacobian_arguments(kSig, self, args, nargs, kwnames);
    if (!a) return nullptr;
    SparseJacobian entries = built_on_graph(
        *a->scope->state, [&](Graph& graph) { return sparse_jacobian(graph, a->outputs, a->symbols); });
    Program program = closed_program(a->scope, std::move(entries.nodes));
    program.pattern = SparsityPattern{std::move(entries.rows), std::move(entries.cols)};
    return make_program(std::move(program));
}

PyObject* scope_gradient(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"output", "wrt"};
    static constexpr Signature kSig{"gradient", kParams, 2, 1};
    PyObject* argv[2];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    if (!is_tracer(argv[0])) {
        wrong_argument_type(argv[0], "Tracer", "output");
        return nullptr;
    }
    ScopeObject* s = as_scope(self);
    check_thread(s->bound, kScopeFullName);
    // A tracer converts to its node or raises (another thread, another scope).
    const Operand output = to_operand(*s->state, argv[0]);
    if (output.result != OperandResult::Node) return nullptr;
    InputIndices indices;
    if (argv[1] != nullptr && !convert_indices(argv[1], "wrt", indices)) return nullptr;
    Access access = Access::shared(s->bound.access);
    if (!access) return nullptr;
    std::vector<SymbolId> symbols;
    if (!wrt_symbols(s->inputs, indices, symbols)) return nullptr;
    std::vector<NodeId> derivatives =
        built_on_graph(*s->state, [&](Graph& graph) { return gradient(graph, output.node, symbols); });
    return close_scope(self, std::move(derivatives));
}

PyMethodDef scope_methods[] = {
    {"input", fastcall_method<scope_input>(), METH_FASTCALL | METH_KEYWORDS,
     "input($self, name=None)\n--\n\nA new positional input."},
    {"constant", fastcall_method<scope_constant>(), METH_FASTCALL | METH_KEYWORDS,
     "constant($self, v)\n--\n\nA constant of this scope."},
    {"n_inputs", fastcall_method<scope_n_inputs>(), METH_FASTCALL | METH_KEYWORDS,
     "n_inputs($self)\n--\n\nNumber of inputs handed out."},
    {"compile", fastcall_method<scope_compile>(), METH_FASTCALL | METH_KEYWORDS,
     "compile($self, outputs)\n--\n\nClose the scope over `outputs` into a program."},
    {"jacobian", fastcall_method<scope_jacobian>(), METH_FASTCALL | METH_KEYWORDS,
     "jacobian($self, outputs, wrt=...)\n--\n\n"
     "The Jacobian `d outputs / d inputs[wrt]` as a program with\n"
     "`len(outputs) * len(wrt)` outputs (row-major); `wrt` are input\n"
     "indices (all inputs when empty)."},
    {"sparse_jacobian", fastcall_method<scope_sparse_jacobian>(), METH_FASTCALL | METH_KEYWORDS,
     "sparse_jacobian($self, outputs, wrt=...)\n--\n\n"
     "The Jacobian `d outputs / d inputs[wrt]` in its nonzeros: a program\n"
     "whose outputs are the structurally nonzero entries, row by row in\n"
     "ascending columns, with that pattern (`Program.pattern`)."},
    {"gradient", fastcall_method<scope_gradient>(), METH_FASTCALL | METH_KEYWORDS,
     "gradient($self, output, wrt=...)\n--\n\n"
     "The gradient of one scalar output with respect to `inputs[wrt]`\n"
     "(reverse mode; all inputs when empty)."},
    {"n_nodes", fastcall_method<scope_n_nodes>(), METH_FASTCALL | METH_KEYWORDS,
     "n_nodes($self)\n--\n\nNumber of nodes in the graph."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot scope_slots[] = {
    {Py_tp_doc, const_cast<char*>("Scope()\n--\n\nAn open graph: hands out input tracers and closes into programs.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<scope_release>)},
    {Py_tp_new, reinterpret_cast<void*>(&scope_new)},
    {Py_tp_methods, scope_methods},
    {0, nullptr},
};

PyType_Spec scope_type_spec = {
    "builtins.Scope",
    static_cast<int>(sizeof(ScopeObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    scope_slots,
};

}  // namespace

PyType_Spec& scope_spec() { return scope_type_spec; }

void release_scope_ref(ScopeRef& ref) {
    std::unique_ptr<ScopeState> last(ref.take_last());
    if (!last) return;
    // No count is left, so no other thread can reach the state: the lock
    // guards nothing in it.
    const bool large = last->graph.read()->n_nodes() >= kUnlockedReleaseNodes;
    release_unlocked_if(large, [&] { last.reset(); });
}

bool output_nodes(ScopeState& state, PyObject* outputs, std::vector<NodeId>& nodes) {
    for (Py_ssize_t i = 0; i < PyList_Size(outputs); ++i) {
        // Converting a number may run Python code that changes the list.
        Ref item = Ref::borrow(PyList_GetItem(outputs, i));
        const Operand op = to_operand(state, item.get());
        if (op.result == OperandResult::Raised) return false;
        if (op.result == OperandResult::None) {
            PyErr_SetString(PyExc_TypeError, "outputs must be tracers or numbers");
            return false;
        }
        nodes.push_back(op.node);
    }
    return true;
}

PyObject* close_scope(PyObject* scope, std::vector<NodeId> outputs) {
    return make_program(closed_program(as_scope(scope), std::move(outputs)));
}

}  // namespace kelto::py
