// The module functions that build nodes no operator can express: `select`,
// `matmul`, `reduce` and `solve`. Each finds the scope from the first tracer
// among its operands and converts every operand before it takes the graph.
#pragma once

#include <Python.h>

namespace kelto::py {

PyObject* module_select(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* module_matmul(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* module_reduce(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* module_solve(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kelto::py
