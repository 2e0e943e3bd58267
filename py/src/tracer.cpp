// The `Tracer` class object with its printable form, `expr` and `select`.
// Arithmetic and comparisons (arithmetic.cpp) and the named functions
// (method.cpp) are slots of this type that live in their own files.
#include "tracer.h"

#include <new>
#include <string>
#include <vector>

#include "arithmetic.h"
#include "display/display.h"
#include "method.h"
#include "operands.h"
#include "types.h"

namespace kelto::py {

namespace {

// Expressions whose tree has more nodes than this print as their node id.
constexpr std::uint32_t kReprBudget = 200;

// Whether the expression below `node`, counted as a tree (a shared subterm at
// every visit), has at most `budget` nodes; stops at the first visit past it.
bool fits_within(const Graph& graph, NodeId node, std::uint32_t& budget) {
    if (budget == 0) return false;
    --budget;
    for (NodeId op : graph.operands(node)) {
        if (!fits_within(graph, op, budget)) return false;
    }
    return true;
}

PyObject* unicode_from(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

void tracer_release(PyObject* self) {
    TracerObject* t = as_tracer(self);
    t->bound.~ThreadBound();
    release_scope_ref(t->state);
    t->state.~ScopeRef();
}

PyObject* tracer_repr(PyObject* self) {
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    std::string text;
    {
        auto graph = t->state->graph.read();
        std::uint32_t budget = kReprBudget;
        if (fits_within(*graph, t->node, budget)) {
            text = "Tracer(" + expression_text(*graph, t->node) + ")";
        } else {
            text = "Tracer(#" + std::to_string(raw(t->node)) + ", over " + std::to_string(kReprBudget) + " nodes)";
        }
    }
    return unicode_from(text);
}

PyObject* tracer_expr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature kSig{"expr", {}, 0, 0};
    if (!parse_args(kSig, args, nargs, kwnames, {})) return nullptr;
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    std::string text;
    {
        auto graph = t->state->graph.read();
        text = expression_text(*graph, t->node);
    }
    return unicode_from(text);
}

PyObject* tracer_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"cond", "other"};
    static constexpr Signature kSig{"select", kParams, 2, 2};
    PyObject* argv[2];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    std::vector<NodeId> nodes;
    if (!operands_to_nodes(*t->state, argv, nodes)) return nullptr;
    return build_tracer(t->state, [&](Graph& g) { return g.select(nodes[0], t->node, nodes[1]); });
}

PyMethodDef tracer_methods[] = {
    {"__floor__", fastcall_method<tracer_floor>(), METH_FASTCALL | METH_KEYWORDS, "__floor__($self)\n--\n\n"},
    {"__ceil__", fastcall_method<tracer_ceil>(), METH_FASTCALL | METH_KEYWORDS, "__ceil__($self)\n--\n\n"},
    {"__trunc__", fastcall_method<tracer_trunc>(), METH_FASTCALL | METH_KEYWORDS, "__trunc__($self)\n--\n\n"},
    {"select", fastcall_method<tracer_select>(), METH_FASTCALL | METH_KEYWORDS,
     "select($self, cond, other)\n--\n\n`cond != 0 ? self : other` (the select node)."},
    {"expr", fastcall_method<tracer_expr>(), METH_FASTCALL | METH_KEYWORDS, "expr($self)\n--\n\nThe expression as text."},
    {nullptr, nullptr, 0, nullptr},
};

template <class F>
void* slot(F f) {
    return reinterpret_cast<void*>(f);
}

// A binary number slot: the tracer may be either operand.
template <auto F>
void* operator_slot() {
    return slot(operator_entry<F, is_tracer>);
}

PyType_Slot tracer_slots[] = {
    {Py_tp_doc, const_cast<char*>("An expression handle into a scope's graph.")},
    {Py_tp_dealloc, slot(&dealloc_entry<tracer_release>)},
    {Py_tp_methods, tracer_methods},
    {Py_tp_repr, slot(member_entry<tracer_repr>)},
    {Py_tp_richcompare, slot(member_entry<tracer_richcompare>)},
    // Tracers compare into nodes, so they cannot be dictionary keys. The
    // interpreter's own refusal reads no field, and it keeps `__hash__` None.
    {Py_tp_hash, slot(&PyObject_HashNotImplemented)},
    {Py_nb_negative, slot(member_entry<tracer_neg>)},
    {Py_nb_positive, slot(member_entry<tracer_pos>)},
    {Py_nb_absolute, slot(member_entry<tracer_abs>)},
    {Py_nb_bool, slot(member_entry<tracer_bool>)},
    {Py_nb_float, slot(member_entry<tracer_float>)},
    {Py_tp_getattro, slot(member_entry<tracer_getattro>)},
    {Py_nb_add, operator_slot<tracer_add>()},
    {Py_nb_subtract, operator_slot<tracer_sub>()},
    {Py_nb_multiply, operator_slot<tracer_mul>()},
    {Py_nb_remainder, operator_slot<tracer_mod>()},
    {Py_nb_true_divide, operator_slot<tracer_truediv>()},
    {Py_nb_floor_divide, operator_slot<tracer_floordiv>()},
    {Py_nb_power, operator_slot<tracer_pow>()},
    {0, nullptr},
};

PyType_Spec tracer_type_spec = {
    "builtins.Tracer",
    static_cast<int>(sizeof(TracerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    tracer_slots,
};

}  // namespace

PyType_Spec& tracer_spec() { return tracer_type_spec; }

PyObject* make_tracer(ScopeRef state, NodeId node) {
    return new_instance<TracerObject>(class_type(PyClass::Tracer), [&](TracerObject& t) {
        new (&t.state) ScopeRef(std::move(state));
        t.node = node;
        new (&t.bound) ThreadBound();
    });
}

}  // namespace kelto::py
