// The `Scope` class: hands out inputs and constants and closes its graph
// into programs.
#include "scope.h"

#include <new>
#include <string>

#include "program.h"
#include "tape/compile.h"
#include "tracer.h"
#include "types.h"

namespace kelto::py {

NodeId cached_constant(ScopeState& state, double value) {
    auto graph = state.graph.write();
    return graph->cached_constant(value);
}

namespace {

ScopeObject* as_scope(PyObject* self) { return reinterpret_cast<ScopeObject*>(self); }

PyObject* scope_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        if (PyTuple_Size(args) != 0 || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
            PyErr_SetString(PyExc_TypeError, "Scope() takes no arguments");
            return nullptr;
        }
        ScopeRef state = ScopeRef::make();
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* obj = alloc(type, 0);
        if (obj == nullptr) return nullptr;
        ScopeObject* s = as_scope(obj);
        new (&s->inputs) std::vector<SymbolId>();
        new (&s->state) ScopeRef(std::move(state));
        new (&s->bound) ThreadBound();
        return obj;
    });
}

void scope_dealloc(PyObject* self) {
    ScopeObject* s = as_scope(self);
    if (may_release_on_this_thread(s->bound, kScopeFullName)) {
        s->bound.~ThreadBound();
        s->state.~ScopeRef();
        s->inputs.~vector();
    }
    free_instance(self);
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
    Access access = enter_shared(s->bound, kScopeFullName);
    if (!access) return nullptr;
    std::vector<NodeId> nodes;
    if (!output_nodes(*s->state, argv[0], nodes)) return nullptr;
    return close_scope(self, std::move(nodes));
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
    // jacobian, sparse_jacobian and gradient follow here in this order.
    {"n_nodes", fastcall_method<scope_n_nodes>(), METH_FASTCALL | METH_KEYWORDS,
     "n_nodes($self)\n--\n\nNumber of nodes in the graph."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot scope_slots[] = {
    {Py_tp_doc, const_cast<char*>("Scope()\n--\n\nAn open graph: hands out input tracers and closes into programs.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&scope_dealloc)},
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

bool output_nodes(ScopeState& state, PyObject* outputs, std::vector<NodeId>& nodes) {
    for (Py_ssize_t i = 0; i < PyList_Size(outputs); ++i) {
        // Converting a number may run Python code that changes the list.
        Ref item = Ref::borrow(PyList_GetItem(outputs, i));
        if (is_tracer(item.get())) {
            TracerObject* t = as_tracer(item.get());
            Access access = enter_shared(t->bound, kTracerFullName);
            if (!access) return false;
            if (t->state.get() != &state) {
                PyErr_SetString(PyExc_ValueError, "tracers from different scopes");
                return false;
            }
            nodes.push_back(t->node);
            continue;
        }
        const double v = PyFloat_AsDouble(item.get());
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "outputs must be tracers or numbers");
            return false;
        }
        nodes.push_back(cached_constant(state, v));
    }
    return true;
}

PyObject* close_scope(PyObject* scope, std::vector<NodeId> outputs) {
    ScopeObject* s = as_scope(scope);
    Program program;
    {
        auto graph = s->state->graph.write();
        const FuncId f = graph->register_func("program", s->inputs, outputs);
        auto source = std::make_shared<ProgramSource>();
        Graph::ImportMemo memo;
        source->func = source->graph.import_func(*graph, f, memo);
        // The tape comes from the scope's own graph; the fresh one is the
        // program's symbolic form for composition.
        program.tape = std::make_shared<const Tape>(compile_tape(*graph, outputs, s->inputs));
        source->id = next_program_id();
        program.n_inputs = s->inputs.size();
        program.n_outputs = outputs.size();
        program.source = std::move(source);
    }
    return make_program(std::move(program));
}

}  // namespace kelto::py
