// The number slots and comparison of `Tracer`: every operator adds nodes
// through the graph builders and answers a new tracer, or NotImplemented for
// an operand that is neither a tracer nor a number. Each binary slot serves
// the plain and the reflected operator; the left operand as written is always
// the builders' first operand. These are member bodies: the type's slots
// reach them through the binding layer's entries.
#pragma once

#include <Python.h>

namespace kelto::py {

PyObject* tracer_add(PyObject* left, PyObject* right);
PyObject* tracer_sub(PyObject* left, PyObject* right);
PyObject* tracer_mul(PyObject* left, PyObject* right);
PyObject* tracer_truediv(PyObject* left, PyObject* right);
PyObject* tracer_floordiv(PyObject* left, PyObject* right);
PyObject* tracer_mod(PyObject* left, PyObject* right);
// A third argument of pow() is accepted and ignored.
PyObject* tracer_pow(PyObject* left, PyObject* right, PyObject* modulus);

PyObject* tracer_neg(PyObject* self);
PyObject* tracer_pos(PyObject* self);
PyObject* tracer_abs(PyObject* self);
// Both always raise TypeError: a traced value has no concrete value yet.
int tracer_bool(PyObject* self);
PyObject* tracer_float(PyObject* self);

PyObject* tracer_richcompare(PyObject* self, PyObject* other, int op);

// math.floor, math.ceil and math.trunc (methods without arguments).
PyObject* tracer_floor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tracer_ceil(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tracer_trunc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kelto::py
