#include "arithmetic.h"

#include <cmath>
#include <optional>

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

// Floored division and its remainder, as Python's float // and % give them,
// built on the exact C remainder m = fmod(a, b) rather than on a * b^-1, whose
// rounding puts floor(a * b^-1) a whole period off at exact multiples (49 *
// (1 / 49) is just below 1). m has a's sign; moving it into b's sign adds b
// once. a - m is b times the truncated quotient, so rounding (a - m) * b^-1
// to the nearest whole number recovers that quotient as long as the
// reciprocal's few roundings stay below one half.
struct FloorDivision {
    NodeId fmod;        // fmod(a, b), a's sign
    NodeId negative_b;  // 1.0 where b < 0 (a constant for a constant b)
    NodeId moved;       // 1.0 where fmod is nonzero and its sign is not b's
};

FloorDivision floor_division(Graph& g, NodeId a, NodeId b) {
    FloorDivision d;
    d.fmod = g.binary(BinaryKind::Mod, a, b);
    d.negative_b = g.cmp(CmpKind::Lt, b, g.zero());
    const NodeId positive_m = g.cmp(CmpKind::Gt, d.fmod, g.zero());
    const NodeId negative_m = g.cmp(CmpKind::Lt, d.fmod, g.zero());
    d.moved = g.select(d.negative_b, positive_m, negative_m);
    return d;
}

// a * b^-1 * 0.5; for a constant b one product by the constant 0.5 / b. The
// reciprocal of an infinite b is a 0 that as a constant has lost its sign, so
// there the least subnormal of b's sign stands in: its product with a finite a
// is below 1 in size too, with the sign of a / b.
NodeId half_ratio(Graph& g, NodeId a, NodeId p, NodeId b) {
    const std::optional<double> vb = g.const_value(b);
    if (!vb) return g.mul(g.mul(a, p), g.cached_constant(0.5));
    const double c = std::isinf(*vb) ? std::copysign(0x1p-1074, *vb) : 0.5 * (1.0 / *vb);
    return g.mul(a, g.cached_constant(c));
}

// round((a - fmod) * b^-1) - moved; a / b itself (inf or NaN) for b = 0, as
// numpy's floor_divide, truncated so that no derivative flows through it.
NodeId build_floordiv(Graph& g, NodeId a, NodeId b) {
    const NodeId p = g.powi(b, -1);
    const FloorDivision d = floor_division(g, a, b);
    const NodeId nm = g.neg(d.fmod);
    // A constant infinite b has the constant reciprocal 0, and a product with
    // the constant 0 folds to 0 even where the other factor is NaN. fmod(a,
    // inf) is a for finite a and NaN else, so fmod - fmod is the quotient
    // there, with its NaN kept. a - fmod is +0.0 where the quotient is 0, but
    // for a constant 0 dividend the builders make it -fmod, -0.0: fmod, +0.0,
    // stands in there.
    NodeId q = g.zero();
    if (p == g.zero()) {
        q = g.add(d.fmod, nm);
    } else {
        const NodeId whole = a == g.zero() ? d.fmod : g.add(a, nm);
        q = g.mul(whole, p);
    }
    const NodeId r = g.unary(UnaryKind::Round, q);
    const NodeId nc = g.neg(d.moved);
    NodeId floored = g.add(r, nc);
    // A zero quotient takes the sign of a / b, as numpy's does, where the one
    // above has b's. It is 0 only where |a / b| < 1, so trunc(a * b^-1 * 0.5)
    // is that zero; where b is 0 it is a / b itself, inf or NaN. A constant 0
    // dividend is +0.0, whose quotient has b's sign already, but a product
    // with the constant 0 folds to 0, also where b is 0: the NaN of fmod(0,
    // 0) stands in there.
    NodeId by_zero = d.fmod;
    if (a != g.zero()) {
        by_zero = g.unary(UnaryKind::Trunc, half_ratio(g, a, p, b));
        const NodeId is_zero = g.cmp(CmpKind::Eq, floored, g.zero());
        floored = g.select(is_zero, by_zero, floored);
    }
    const NodeId zero_b = g.cmp(CmpKind::Eq, b, g.zero());
    return g.select(zero_b, by_zero, floored);
}

// fmod moved into b's sign: the remainder takes the sign of the divisor, as
// Python's % does (the `mod` method is the C remainder itself). fmod's NaN
// (b = 0, a infinite, a NaN operand) and fmod(a, inf) = a carry through, so
// -1 % inf is inf, as in Python. A zero remainder takes b's sign too, where
// fmod's has a's: z = fmod - fmod is +0.0 (NaN with fmod), z + fmod is fmod
// but +0.0 for either zero, and -(z - fmod) fmod but -0.0 for either zero.
// Both keep fmod's slopes, where a sign taken by select(b < 0, -|fmod|,
// |fmod|) would have none at a zero remainder.
NodeId build_mod(Graph& g, NodeId a, NodeId b) {
    const FloorDivision d = floor_division(g, a, b);
    const NodeId nf = g.neg(d.fmod);
    const NodeId z = g.add(d.fmod, nf);
    auto plus = [&] { return g.add(z, d.fmod); };
    auto minus = [&] { return g.neg(g.add(z, nf)); };
    // A constant b decides when traced: only the form it takes is built.
    NodeId signed_fmod = g.zero();
    if (const std::optional<double> negative = g.const_value(d.negative_b)) {
        signed_fmod = *negative != 0.0 ? minus() : plus();
    } else {
        const NodeId m = minus();
        signed_fmod = g.select(d.negative_b, m, plus());
    }
    const NodeId moved = g.add(d.fmod, b);
    return g.select(d.moved, moved, signed_fmod);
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

PyObject* tracer_pow(PyObject* left, PyObject* right, PyObject* modulus) {
    // A traced value is a float: a modulus would be dropped without a word.
    if (modulus != nullptr && modulus != Py_None) {
        PyErr_SetString(PyExc_TypeError, "pow() 3rd argument not allowed unless all arguments are integers");
        return nullptr;
    }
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
