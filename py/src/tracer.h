// The `Tracer` class: a handle on one node of a scope's graph.
#pragma once

#include <Python.h>

#include "base/ids.h"
#include "binding.h"
#include "scope.h"
#include "types.h"

namespace kelto::py {

struct TracerObject : ObjectHead {
    ScopeRef state;
    NodeId node{};
    ThreadBound bound;
};

inline constexpr const char* kTracerFullName = "_kelto::Tracer";

// A new tracer on `node`, bound to the calling thread. Null with a Python
// exception set when the allocation fails (the count of `state` is dropped).
PyObject* make_tracer(ScopeRef state, NodeId node);

// A new tracer on the node `build` adds to the scope's graph, which it holds
// exclusively. The graph is given back before the tracer is made: making it
// may run Python code (a collection) that traces into the same scope.
template <class Build>
PyObject* build_tracer(const ScopeRef& state, Build&& build) {
    NodeId out;
    {
        auto graph = state->graph.write();
        out = build(*graph);
    }
    return make_tracer(state, out);
}

// Whether `x` is a tracer; the class has no subclasses.
inline bool is_tracer(PyObject* x) { return Py_TYPE(x) == class_type(PyClass::Tracer); }

inline TracerObject* as_tracer(PyObject* x) { return object_as<TracerObject>(x); }

}  // namespace kelto::py
