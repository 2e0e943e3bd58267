#include "types.h"

#include <string>

#include "binding.h"

namespace kelto::py {

namespace {

PyTypeObject* g_types[kClassCount] = {};

PyType_Spec& spec_of(PyClass c) {
    switch (c) {
        case PyClass::Scope: return scope_spec();
        case PyClass::Tracer: return tracer_spec();
        case PyClass::Program: return program_spec();
        case PyClass::Method: return method_spec();
    }
    fatal_unreachable("class");
}

}  // namespace

const char* class_name(PyClass c) {
    switch (c) {
        case PyClass::Scope: return "Scope";
        case PyClass::Tracer: return "Tracer";
        case PyClass::Program: return "Program";
        case PyClass::Method: return "Method";
    }
    fatal_unreachable("class");
}

PyTypeObject* class_type(PyClass c, PyObject* module) {
    PyTypeObject*& cell = g_types[static_cast<unsigned>(c)];
    if (cell == nullptr) {
        cell = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec_of(c), nullptr));
    }
    return cell;
}

PyTypeObject* class_type(PyClass c) {
    PyTypeObject* type = class_type(c, nullptr);
    if (type == nullptr) {
        PyErr_Clear();
        fatal(std::string("could not create the type object of ") + class_name(c));
    }
    return type;
}

}  // namespace kelto::py
