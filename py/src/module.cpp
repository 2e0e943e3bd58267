// The `_kelto` extension module: multi-phase initialisation whose one
// execution step adds the classes and functions to the module and `__all__`.
#include <Python.h>

#include "binding.h"
#include "functions.h"
#include "types.h"

namespace kelto::py {

namespace {

// The classes in the order the module adds them.
constexpr PyClass kModuleClasses[] = {PyClass::Scope, PyClass::Tracer, PyClass::Program, PyClass::Dispatch};

// The module functions, in the order the module adds them.
PyMethodDef kModuleFunctions[] = {
    {"select", fastcall_function<module_select>(), METH_FASTCALL | METH_KEYWORDS,
     "select(cond, a, b)\n--\n\n`where(cond, a, b)` over tracers and numbers of one scope."},
    {"matmul", fastcall_function<module_matmul>(), METH_FASTCALL | METH_KEYWORDS,
     "matmul(a, b, n)\n--\n\n"
     "`a @ b` for the `m * k` entries of `a` and the `k * n` of `b`, both\n"
     "row-major: the `m * n` entries of the product, each one `Dot` node. The\n"
     "rows against one column fuse into a `Gemv` kernel once compiled, against\n"
     "several columns into a `Gemm`."},
    {"reduce", fastcall_function<module_reduce>(), METH_FASTCALL | METH_KEYWORDS,
     "reduce(op, xs)\n--\n\n"
     "A reduction (`\"sum\"`, `\"product\"`, `\"min\"`, `\"max\"`) over an iterable,\n"
     "one `Reduce` node in the reference fold order."},
    {"solve", fastcall_function<module_solve>(), METH_FASTCALL | METH_KEYWORDS,
     "solve(a, b)\n--\n\n"
     "The solution of the dense system `A x = b`, `a` the `n*n` entries\n"
     "row-major and `b` the `n` right-hand sides: one pivoting kernel in the\n"
     "compiled program, differentiable."},
    {nullptr, nullptr, 0, nullptr},
};

// Adds the class's type object, fetched for this module, under its class name; a null type already
// carries the exception.
bool add_class(PyObject* module, PyClass c) {
    PyTypeObject* type = class_type(c, module);
    if (type == nullptr) return false;
    return add_public(module, class_name(c), reinterpret_cast<PyObject*>(type));
}

// Each function is bound to the module with `module_name` as its `__module__`. The public name is
// read back from the function object, not from `def`.
bool add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name));
    if (!fn) return false;
    Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "a function's __name__ must be a str");
        return false;
    }
    // The UTF-8 text belongs to `name`, which stays alive through `add_public`.
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (text == nullptr) return false;
    return add_public(module, text, fn.get());
}

// Returns 0, or -1 with an exception set, as an exec slot must. The first failure stops the step,
// and anything added before it stays on the module.
int module_exec(PyObject* module) noexcept {
    return guarded([&]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "the execution step needs a module");
            return -1;
        }
        for (PyClass c : kModuleClasses) {
            if (!add_class(module, c)) return -1;
        }
        // The module's name is fetched once and shared by every function.
        Ref module_name = Ref::steal(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        // The table ends at the entry with a null name.
        for (PyMethodDef* def = kModuleFunctions; def->ml_name != nullptr; ++def) {
            if (!add_function(module, module_name.get(), def)) return -1;
        }
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// A size of 0 keeps no per-module state; the exec slot makes initialisation multi-phase.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kelto",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kelto::py

// Returns the initialised definition; the interpreter then creates the module and runs
// `module_exec` on it.
PyMODINIT_FUNC PyInit__kelto(void) { return PyModuleDef_Init(&kelto::py::module_def); }
