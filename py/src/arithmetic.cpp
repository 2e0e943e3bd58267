#include "arithmetic.h"

#include "binding.h"
#include "operands.h"
#include "tracer.h"

namespace kelto::py {

namespace {

// One operator's builder sequence over (left node, right node). There are no
// subtraction or division nodes: a - b is a + (-b) and a / b is a * b^-1.
using Builder = NodeId (*)(Graph&, NodeId, NodeId);

NodeId build_add(Graph& g, NodeId a, NodeId b) { return g.add(a, b); }

NodeId build_sub(Graph& g, NodeId a, NodeId b) {
    const NodeId n = g.neg(b);
    return g.add(a, n);
}

NodeId build_mul(Graph& g, NodeId a, NodeId b) { return g.mul(a, b); }

NodeId build_truediv(Graph& g, NodeId a, NodeId b) {
    const NodeId p = g.powi(b, -1);
    return g.mul(a, p);
}

NodeId build_floordiv(Graph& g, NodeId a, NodeId b) {
    const NodeId p = g.powi(b, -1);
    const NodeId q = g.mul(a, p);
    return g.unary(UnaryKind::Floor, q);
}

// a - b * floor(a / b): the remainder takes the sign of the divisor, as
// Python's % does (the `mod` method is the C remainder instead).
NodeId build_mod(Graph& g, NodeId a, NodeId b) {
    const NodeId p = g.powi(b, -1);
    const NodeId q = g.mul(a, p);
    const NodeId f = g.unary(UnaryKind::Floor, q);
    const NodeId m = g.mul(b, f);
    const NodeId n = g.neg(m);
    return g.add(a, n);
}

NodeId build_powf(Graph& g, NodeId a, NodeId b) { return g.binary(BinaryKind::Powf, a, b); }

// The shared shape of the binary slots. With the tracer on the left, `left_op`
// converts the right operand (and may build); with the tracer only on the
// right, the left operand is converted by `to_operand` and `reflected` builds.
template <class LeftOp>
PyObject* binary_slot(PyObject* left, PyObject* right, LeftOp&& left_op, Builder reflected) {
    if (is_tracer(left)) {
        TracerObject* t = as_tracer(left);
        Access access = enter_shared(t->bound, kTracerFullName);
        if (!access) return nullptr;
        const Operand r = left_op(*t, right);
        if (r.result == OperandResult::Raised) return nullptr;
        if (r.result == OperandResult::Node) return make_tracer(t->state, r.node);
    }
    if (is_tracer(right)) {
        TracerObject* t = as_tracer(right);
        Access access = enter_shared(t->bound, kTracerFullName);
        if (!access) return nullptr;
        const Operand l = to_operand(*t->state, left);
        if (l.result == OperandResult::Raised) return nullptr;
        if (l.result == OperandResult::Node) {
            return build_tracer(t->state, [&](Graph& g) { return reflected(g, l.node, t->node); });
        }
    }
    Py_RETURN_NOTIMPLEMENTED;
}

template <Builder B>
PyObject* operator_slot(PyObject* left, PyObject* right) {
    auto left_op = [](TracerObject& t, PyObject* x) -> Operand {
        const Operand r = to_operand(*t.state, x);
        if (r.result != OperandResult::Node) return r;
        auto graph = t.state->graph.write();
        return {OperandResult::Node, B(*graph, t.node, r.node)};
    };
    return binary_slot(left, right, left_op, B);
}

template <UnaryKind K>
PyObject* unary_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name) {
    const Signature sig{name, {}, 0, 0};
    if (!parse_args(sig, args, nargs, kwnames, {})) return nullptr;
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    return build_tracer(t->state, [&](Graph& g) { return g.unary(K, t->node); });
}

// The interpreter's comparison codes Py_LT .. Py_GE, in order.
constexpr CmpKind kCmpOfPyOp[] = {CmpKind::Lt, CmpKind::Le, CmpKind::Eq, CmpKind::Ne, CmpKind::Gt, CmpKind::Ge};

}  // namespace

PyObject* tracer_add(PyObject* left, PyObject* right) { return operator_slot<build_add>(left, right); }
PyObject* tracer_sub(PyObject* left, PyObject* right) { return operator_slot<build_sub>(left, right); }
PyObject* tracer_mul(PyObject* left, PyObject* right) { return operator_slot<build_mul>(left, right); }
PyObject* tracer_truediv(PyObject* left, PyObject* right) {
    return operator_slot<build_truediv>(left, right);
}
PyObject* tracer_floordiv(PyObject* left, PyObject* right) {
    return operator_slot<build_floordiv>(left, right);
}
PyObject* tracer_mod(PyObject* left, PyObject* right) { return operator_slot<build_mod>(left, right); }

PyObject* tracer_pow(PyObject* left, PyObject* right, PyObject*) {
    // A tracer base takes an exact integer exponent as an integer power; a
    // tracer exponent always gives a Powf node.
    auto left_op = [](TracerObject& t, PyObject* x) { return pow_node(*t.state, t.node, x); };
    return binary_slot(left, right, left_op, build_powf);
}

PyObject* tracer_neg(PyObject* self) {
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    return build_tracer(t->state, [&](Graph& g) { return g.neg(t->node); });
}

PyObject* tracer_pos(PyObject* self) {
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    return make_tracer(t->state, t->node);
}

PyObject* tracer_abs(PyObject* self) {
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    return build_tracer(t->state, [&](Graph& g) { return g.unary(UnaryKind::Abs, t->node); });
}

int tracer_bool(PyObject* self) {
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return -1;
    PyErr_SetString(PyExc_TypeError,
                    "a traced value has no truth value: data-dependent control flow is not traceable, "
                    "use kelto.where");
    return -1;
}

PyObject* tracer_float(PyObject* self) {
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    PyErr_SetString(PyExc_TypeError, "a traced value cannot be converted to float during tracing");
    return nullptr;
}

PyObject* tracer_richcompare(PyObject* self, PyObject* other, int op) {
    // The interpreter swaps `x < t` into `t > x`, so self is the tracer.
    TracerObject* t = as_tracer(self);
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    if (op < 0 || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
    const Operand c = to_operand(*t->state, other);
    if (c.result == OperandResult::Raised) return nullptr;
    if (c.result == OperandResult::None) Py_RETURN_NOTIMPLEMENTED;
    const CmpKind kind = kCmpOfPyOp[op];
    return build_tracer(t->state, [&](Graph& g) { return g.cmp(kind, t->node, c.node); });
}

PyObject* tracer_floor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return unary_method<UnaryKind::Floor>(self, args, nargs, kwnames, "__floor__");
}

PyObject* tracer_ceil(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return unary_method<UnaryKind::Ceil>(self, args, nargs, kwnames, "__ceil__");
}

PyObject* tracer_trunc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return unary_method<UnaryKind::Trunc>(self, args, nargs, kwnames, "__trunc__");
}

}  // namespace kelto::py
