/*
 * Turns Python objects into node ids of one scope's graph, and back. A tracer contributes its own
 * node after its build, thread and scope checks. Any other object goes through float conversion
 * into a cached constant. `to_operand` is the rule for one object; `operands_to_nodes` applies it
 * in order and turns "not a number" into TypeError, while `tracers_from_nodes` wraps nodes as new
 * tracers. `tracer_ref` and `first_tracer` find a tracer's scope without touching the graph, and
 * `pow_node` picks an integer power or a `Powf` node by the exponent's kind.
 */
#include "operands.h"

#include "binding.h"
#include "tracer.h"

namespace kelto::py {

// Call only right after a conversion failed. A TypeError is read as "not a number" and cleared;
// any other exception, KeyboardInterrupt included, stays set for the caller.
bool not_a_number() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return true;
}

// Scopes are compared by the address of their state, so a tracer whose scope is a different object
// fails even when the graphs look alike. The shared access is held only until the node is read.
// For example, 2 becomes the cached constant 2.0, while "a" raises TypeError, which is cleared and
// reported as None.
Operand to_operand(ScopeState& state, PyObject* x) {
    if (is_tracer(x)) {
        if (!check_built(x)) return {OperandResult::Raised};
        TracerObject* t = as_tracer(x);
        Access access = enter_shared(t->bound, kTracerFullName);
        if (!access) return {OperandResult::Raised};
        if (t->state.get() != &state) {
            PyErr_SetString(PyExc_ValueError, "tracers from different scopes");
            return {OperandResult::Raised};
        }
        return {OperandResult::Node, t->node};
    }
    const double v = calling_python([x] { return PyFloat_AsDouble(x); });
    // -1.0 is an ordinary float value, so it signals a failure only together with a pending
    // exception.
    if (v == -1.0 && PyErr_Occurred()) return {not_a_number() ? OperandResult::None : OperandResult::Raised};
    return {OperandResult::Node, cached_constant(state, v)};
}

void unsupported_operand_error(PyObject* x) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(x)));
    if (!name) {
        PyErr_Clear();
        name = Ref::steal(PyUnicode_FromString(""));
        if (!name) return;
    }
    PyErr_Format(PyExc_TypeError, "unsupported operand for a traced value: %U", name.get());
}

// On failure, `nodes` keeps the entries pushed before the failing item, so a caller that reuses
// the vector must discard them.
bool operands_to_nodes(ScopeState& state, std::span<PyObject* const> items, std::vector<NodeId>& nodes) {
    nodes.reserve(nodes.size() + items.size());
    for (PyObject* item : items) {
        const Operand op = to_operand(state, item);
        if (op.result == OperandResult::Raised) return false;
        if (op.result == OperandResult::None) {
            unsupported_operand_error(item);
            return false;
        }
        nodes.push_back(op.node);
    }
    return true;
}

PyObject* tracers_from_nodes(const ScopeRef& state, std::span<const NodeId> nodes) {
    return new_list(nodes.size(), [&](std::size_t i) { return make_tracer(state, nodes[i]); });
}

// `out` holds its own count of the scope, so it outlives the shared access taken here, which ends
// on return.
bool tracer_ref(PyObject* x, TracerRef& out) {
    out = {};
    if (!is_tracer(x)) return true;
    if (!check_built(x)) return false;
    TracerObject* t = as_tracer(x);
    check_thread(t->bound, kTracerFullName);
    // No member holds a tracer exclusively, so the shared take cannot conflict.
    Access access = Access::shared(t->bound.access);
    if (!access) {
        PyErr_Clear();
        fatal("Already mutably borrowed");
    }
    out = {t->state, t->node};
    return true;
}

// Only the first tracer is examined, and its `tracer_ref` result is returned as is; with no
// tracer, `out` is emptied and the result is true.
bool first_tracer(TracerRef& out, std::span<PyObject* const> first, std::span<PyObject* const> second) {
    for (std::span<PyObject* const> items : {first, second}) {
        for (PyObject* item : items) {
            if (is_tracer(item)) return tracer_ref(item, out);
        }
    }
    out = {};
    return true;
}

// Worked cases: 3 goes through `PyNumber_Index` to `powi(base, 3)`. 2**70 overflows a long long
// and falls through to float conversion and `Powf`. 2.5 makes `PyNumber_Index` raise TypeError,
// which is cleared before the same `Powf` path.
Operand pow_node(ScopeState& state, NodeId base, PyObject* x) {
    // Exact integers only: a float exponent takes the Powf path, where the
    // builder still turns a small whole constant into an integer power.
    Ref index = Ref::steal(calling_python([x] { return PyNumber_Index(x); }));
    if (index) {
        // An exact int converts or overflows; nothing else can fail here.
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (overflow == 0) {
            auto graph = state.graph.write();
            return {OperandResult::Node, graph->powi(base, n)};
        }
    } else if (!not_a_number()) {
        return {OperandResult::Raised};
    }
    const Operand e = to_operand(state, x);
    // None and Raised go back unchanged, so the caller decides between NotImplemented and the
    // pending exception.
    if (e.result != OperandResult::Node) return e;
    auto graph = state.graph.write();
    return {OperandResult::Node, graph->binary(BinaryKind::Powf, base, e.node)};
}

}  // namespace kelto::py
