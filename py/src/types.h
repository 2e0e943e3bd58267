// The type objects of the module's classes: made once per process from each
// class's spec, on first need, and kept until the process ends. They are the
// module's only mutable global state (set once, under the interpreter lock).
#pragma once

#include <Python.h>

#include <cstdint>

namespace kelto::py {

// Classes in the order the module adds them; `Method` comes last: its type is
// made the first time a tracer hands one out and is never a module attribute.
enum class PyClass : std::uint8_t { Scope = 0, Tracer = 1, Program = 2, Dispatch = 3, Method = 4 };
inline constexpr unsigned kClassCount = 5;

// The class's type object, made from its spec on first need with `module` as
// the defining module. Null with a Python exception set when making it fails.
PyTypeObject* class_type(PyClass c, PyObject* module);

namespace detail {

// The type objects made so far, by class; null until made.
extern PyTypeObject* made_types[kClassCount];

// `class_type(c, nullptr)`, a failure being fatal.
PyTypeObject* make_class_type(PyClass c);

}  // namespace detail

// The same for a call that needs the type: a failure is a fatal error naming
// the class. Once the type is made this is a plain read, for the type checks
// that every operand and operator slot makes.
inline PyTypeObject* class_type(PyClass c) {
    PyTypeObject* type = detail::made_types[static_cast<unsigned>(c)];
    return type != nullptr ? type : detail::make_class_type(c);
}

// The class's name as `__name__` shows it, e.g. "Scope".
const char* class_name(PyClass c);

// Each class file provides its spec.
PyType_Spec& scope_spec();
PyType_Spec& tracer_spec();
PyType_Spec& program_spec();
PyType_Spec& dispatch_spec();
PyType_Spec& method_spec();

}  // namespace kelto::py
