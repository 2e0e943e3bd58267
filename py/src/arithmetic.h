// The number slots and comparison of `Tracer`: every operator adds nodes
// through the graph builders and answers a new tracer, or NotImplemented for
// an operand that is neither a tracer nor a number. Each binary slot serves
// the plain and the reflected operator; the left operand as written is always
// the builders' first operand.
#pragma once

#include <Python.h>

namespace kelto::py {

PyObject* tracer_add(PyObject* left, PyObject* right) noexcept;
PyObject* tracer_sub(PyObject* left, PyObject* right) noexcept;
PyObject* tracer_mul(PyObject* left, PyObject* right) noexcept;
PyObject* tracer_truediv(PyObject* left, PyObject* right) noexcept;
PyObject* tracer_floordiv(PyObject* left, PyObject* right) noexcept;
PyObject* tracer_mod(PyObject* left, PyObject* right) noexcept;
// A third argument of pow() is accepted and ignored.
PyObject* tracer_pow(PyObject* left, PyObject* right, PyObject* modulus) noexcept;

PyObject* tracer_neg(PyObject* self) noexcept;
PyObject* tracer_pos(PyObject* self) noexcept;
PyObject* tracer_abs(PyObject* self) noexcept;
// Both always raise TypeError: a traced value has no concrete value yet.
int tracer_bool(PyObject* self) noexcept;
PyObject* tracer_float(PyObject* self) noexcept;

PyObject* tracer_richcompare(PyObject* self, PyObject* other, int op) noexcept;

// math.floor, math.ceil and math.trunc (methods without arguments).
PyObject* tracer_floor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tracer_ceil(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tracer_trunc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kelto::py
