// How Python operands become nodes of a scope's graph: the scope rule (a
// tracer must belong to the scope at hand), the number rule (anything float()
// accepts becomes a cached constant), and the helpers that the tracer slots,
// the methods and the module functions share for lists of operands.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/ids.h"
#include "scope.h"

namespace kelto::py {

// What `to_operand` made of an object. `None` means the object is neither a
// tracer nor convertible to float (its conversion raised TypeError, which is
// cleared); no exception is set then. `Raised` means a Python exception is set:
// a tracer of another scope, or any other exception of the conversion (an int
// too large for a float, whatever the object's own `__float__` or `__index__`
// raised, KeyboardInterrupt among them), which belongs to the caller unchanged.
enum class OperandResult : std::uint8_t { Node, None, Raised };

struct Operand {
    OperandResult result;
    NodeId node{};
};

// The node of `x` in the scope of `state`. Float conversion may run Python
// code, so it happens before the graph is taken. A tracer that was never
// built raises the binding layer's TypeError.
Operand to_operand(ScopeState& state, PyObject* x);

// After a failed conversion to a number: true, with the exception cleared,
// when it was a TypeError ("not a number", so the caller may try another
// reading of the object); false, with the exception still set, for any other.
bool not_a_number();

// Sets TypeError "unsupported operand for a traced value: <type name>".
void unsupported_operand_error(PyObject* x);

// The node of every item, in order; false with a Python exception set at the
// first item that is a tracer of another scope, neither a tracer nor a number,
// or whose conversion raised.
bool operands_to_nodes(ScopeState& state, std::span<PyObject* const> items, std::vector<NodeId>& nodes);

// A new list of new tracers of `state`, one per node; null with a Python
// exception set on an allocation failure.
PyObject* tracers_from_nodes(const ScopeRef& state, std::span<const NodeId> nodes);

// A tracer's scope and node, holding its own count of the scope.
struct TracerRef {
    ScopeRef state;
    NodeId node{};
    explicit operator bool() const { return state.get() != nullptr; }
};

// Sets `out` to the reference of `x` when it is a tracer (after its thread
// check), else to an empty one. False, with the binding layer's TypeError set,
// for a tracer that was never built.
bool tracer_ref(PyObject* x, TracerRef& out);

// The same for the first tracer among the items of `first`, then of `second`.
bool first_tracer(TracerRef& out, std::span<PyObject* const> first, std::span<PyObject* const> second = {});

// `base ** x` with the tracer on the left: an exact integer exponent gives an
// integer power, any other operand of the scope a `Powf` node.
Operand pow_node(ScopeState& state, NodeId base, PyObject* x);

}  // namespace kelto::py
