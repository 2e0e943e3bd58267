// The `Method` class: a tracer's elementwise function reached by name
// (`t.sin`, `t.arctan2`, `t.maximum`), bound to the tracer's node. The
// tracer's attribute lookup hands these out when the ordinary lookup fails.
#pragma once

#include <Python.h>

#include <cstdint>

#include "base/ids.h"
#include "binding.h"
#include "scope.h"

namespace kelto::py {

// What `op` codes: a UnaryKind (no argument), a BinaryKind (one argument), or
// a ReduceKind (one argument, reduced together with the tracer).
enum class MethodKind : std::uint8_t { Unary = 0, Binary = 1, Reduce = 2 };

struct MethodObject : ObjectHead {
    ScopeRef state;
    NodeId node{};
    MethodKind kind{};
    std::uint8_t op = 0;
    ThreadBound bound;
};

inline constexpr const char* kMethodFullName = "_kelto::Method";

// The attribute lookup of `Tracer`: the ordinary lookup first, then the
// function names, else AttributeError. A member body (the type's slot is its
// binding-layer entry).
PyObject* tracer_getattro(PyObject* self, PyObject* name);

}  // namespace kelto::py
