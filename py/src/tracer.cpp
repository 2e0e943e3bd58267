// The `Tracer` class object. Arithmetic, comparisons, named functions and the
// printable form are slots of this type; they build nodes through the graph
// builders and live beside the class in their own files.
#include "tracer.h"

#include <new>

#include "types.h"

namespace kelto::py {

namespace {

void tracer_dealloc(PyObject* self) {
    TracerObject* t = as_tracer(self);
    if (may_release_on_this_thread(t->bound, kTracerFullName)) {
        t->bound.~ThreadBound();
        t->state.~ScopeRef();
    }
    free_instance(self);
}

PyType_Slot tracer_slots[] = {
    {Py_tp_doc, const_cast<char*>("An expression handle into a scope's graph.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&tracer_dealloc)},
    // Tracers compare into nodes, so they cannot be dictionary keys.
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {0, nullptr},
};

PyType_Spec tracer_type_spec = {
    "builtins.Tracer",
    static_cast<int>(sizeof(TracerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    tracer_slots,
};

}  // namespace

PyType_Spec& tracer_spec() { return tracer_type_spec; }

bool is_tracer(PyObject* x) {
    return Py_TYPE(x) == class_type(PyClass::Tracer);
}

PyObject* make_tracer(ScopeRef state, NodeId node) {
    PyTypeObject* type = class_type(PyClass::Tracer);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) return nullptr;
    TracerObject* t = as_tracer(obj);
    new (&t->state) ScopeRef(std::move(state));
    t->node = node;
    new (&t->bound) ThreadBound();
    return obj;
}

}  // namespace kelto::py
