/*
 * Builds and caches the module's type objects. `class_type` makes a class's type from its spec on
 * first request and stores it in `made_types`, so later calls return the same object.
 * `make_class_type` turns a failure to make it into a fatal error. `class_name` and `spec_of` map
 * each class to its name and its spec.
 */
#include "types.h"

#include <string>

#include "binding.h"

namespace kelto::py {

PyTypeObject* detail::made_types[kClassCount] = {};

namespace {

PyType_Spec& spec_of(PyClass c) {
    switch (c) {
        case PyClass::Scope: return scope_spec();
        case PyClass::Tracer: return tracer_spec();
        case PyClass::Program: return program_spec();
        case PyClass::Dispatch: return dispatch_spec();
        case PyClass::Method: return method_spec();
    }
    // Every enumerator returns above, so only a value outside the enum reaches this.
    fatal_unreachable("class");
}

}  // namespace

const char* class_name(PyClass c) {
    switch (c) {
        case PyClass::Scope: return "Scope";
        case PyClass::Tracer: return "Tracer";
        case PyClass::Program: return "Program";
        case PyClass::Dispatch: return "Dispatch";
        case PyClass::Method: return "Method";
    }
    fatal_unreachable("class");
}

PyTypeObject* class_type(PyClass c, PyObject* module) {
    PyTypeObject*& cell = detail::made_types[static_cast<unsigned>(c)];
    if (cell == nullptr) {
        // A failure leaves the cell null, so a later call tries to make the type again.
        cell = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec_of(c), nullptr));
    }
    return cell;
}

PyTypeObject* detail::make_class_type(PyClass c) {
    PyTypeObject* type = class_type(c, nullptr);
    if (type == nullptr) {
        // The pending Python exception is cleared before the process ends.
        PyErr_Clear();
        fatal(std::string("could not create the type object of ") + class_name(c));
    }
    return type;
}

}  // namespace kelto::py
