// The type objects of the module's classes: made once per process from each
// class's spec, on first need, and kept until the process ends. They are the
// module's only mutable global state (set once, under the interpreter lock).
#pragma once

#include <Python.h>

#include <cstdint>

namespace kelto::py {

// Classes in the order the module adds them. `Method` (made the first time a
// tracer hands one out, never a module attribute) and `Dispatch` join here
// with their own files.
enum class PyClass : std::uint8_t { Scope = 0, Tracer = 1, Program = 2, Method = 4 };
inline constexpr unsigned kClassCount = 5;

// The class's type object, made from its spec on first need with `module` as
// the defining module. Null with a Python exception set when making it fails.
PyTypeObject* class_type(PyClass c, PyObject* module);

// The same for a call that needs the type: a failure is a fatal error naming
// the class.
PyTypeObject* class_type(PyClass c);

// The class's name as `__name__` shows it, e.g. "Scope".
const char* class_name(PyClass c);

// Each class file provides its spec.
PyType_Spec& scope_spec();
PyType_Spec& tracer_spec();
PyType_Spec& program_spec();
PyType_Spec& method_spec();

}  // namespace kelto::py
