/*
 * Gives tracers elementwise functions as attributes, such as t.sin or t.arctan2, through callable
 * Method objects. For an attribute the class does not define, tracer_getattro looks the name up
 * first in an alias table, then among the unary and binary operation names. It makes a Method
 * holding the tracer's scope, its node and the chosen operation. Calling that Method checks thread
 * access and the argument count. It then builds a unary node from the tracer alone, or a binary or
 * two-operand reduction node from the tracer and one argument, and wraps the node in a new tracer.
 */
#include "method.h"

#include <new>
#include <string>
#include <string_view>

#include "base/kinds.h"
#include "operands.h"
#include "tracer.h"
#include "types.h"

namespace kelto::py {

namespace {

// The op byte holds a UnaryKind, BinaryKind or ReduceKind value, read according to kind.
struct MethodName {
    std::string_view name;
    MethodKind kind;
    std::uint8_t op;
};

// numpy's and C's spellings of the functions, searched before the unary and
// binary name tables. Reductions are reached only through these two names.
constexpr MethodName kAliases[] = {
    {"arcsin", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Asin)},
    {"arccos", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Acos)},
    {"arctan", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Atan)},
    {"arcsinh", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Asinh)},
    {"arccosh", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Acosh)},
    {"arctanh", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Atanh)},
    {"log", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Ln)},
    {"fabs", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Abs)},
    {"absolute", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Abs)},
    {"rint", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Round)},
    {"gammaln", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Lgamma)},
    {"gamma", MethodKind::Unary, static_cast<std::uint8_t>(UnaryKind::Tgamma)},
    {"arctan2", MethodKind::Binary, static_cast<std::uint8_t>(BinaryKind::Atan2)},
    {"fmod", MethodKind::Binary, static_cast<std::uint8_t>(BinaryKind::Mod)},
    {"power", MethodKind::Binary, static_cast<std::uint8_t>(BinaryKind::Powf)},
    {"maximum", MethodKind::Reduce, static_cast<std::uint8_t>(ReduceKind::Max)},
    {"minimum", MethodKind::Reduce, static_cast<std::uint8_t>(ReduceKind::Min)},
};

// Compared with the parsers' results to tell a name they do not know.
constexpr std::uint8_t kNoKind = 255;

// Aliases are searched first, so a name in both places resolves to the alias's operation; kind and
// op are written only when true is returned.
bool find_method(std::string_view name, MethodKind* kind, std::uint8_t* op) {
    for (const MethodName& a : kAliases) {
        if (a.name == name) {
            *kind = a.kind;
            *op = a.op;
            return true;
        }
    }
    if (const std::uint8_t u = parse_unary_kind(name); u != kNoKind) {
        *kind = MethodKind::Unary;
        *op = u;
        return true;
    }
    if (const std::uint8_t b = parse_binary_kind(name); b != kNoKind) {
        *kind = MethodKind::Binary;
        *op = b;
        return true;
    }
    return false;
}

MethodObject* as_method(PyObject* self) { return object_as<MethodObject>(self); }

// The function's own name, for the binding layer's messages.
std::string_view method_name(const MethodObject& m) {
    switch (m.kind) {
        case MethodKind::Unary: return unary_name(static_cast<UnaryKind>(m.op));
        case MethodKind::Binary: return binary_name(static_cast<BinaryKind>(m.op));
        // Reduce methods come only from the maximum and minimum aliases, so the name is chosen
        // between those two.
        case MethodKind::Reduce: return static_cast<ReduceKind>(m.op) == ReduceKind::Max ? "maximum" : "minimum";
    }
    fatal_unreachable("method kind");
}

PyObject* make_method(const ScopeRef& state, NodeId node, MethodKind kind, std::uint8_t op) {
    return new_instance<MethodObject>(class_type(PyClass::Method), [&](MethodObject& m) {
        // The fields are constructed in place with placement new, so method_release must destroy
        // them explicitly.
        new (&m.state) ScopeRef(state);
        m.node = node;
        m.kind = kind;
        m.op = op;
        new (&m.bound) ThreadBound();
    });
}

void method_release(PyObject* self) {
    MethodObject* m = as_method(self);
    m->bound.~ThreadBound();
    // The scope reference is released before the ScopeRef object itself is destroyed, and
    // ThreadBound goes first.
    release_scope_ref(m->state);
    m->state.~ScopeRef();
}

// The one argument of a binary or reduction method as a node of the scope.
Operand argument_node(MethodObject& m, PyObject* arg) {
    // Powf hands the raw argument to pow_node, skipping to_operand, so pow_node alone decides
    // which arguments it takes.
    if (m.kind == MethodKind::Binary && static_cast<BinaryKind>(m.op) == BinaryKind::Powf) {
        return pow_node(*m.state, m.node, arg);
    }
    const Operand x = to_operand(*m.state, arg);
    // A None or Raised result passes straight back to method_call, which reports it.
    if (x.result != OperandResult::Node) return x;
    auto graph = m.state->graph.write();
    if (m.kind == MethodKind::Binary) {
        // The tracer is always the left operand: t.arctan2(x) builds atan2 of t and x.
        return {OperandResult::Node, graph->binary(static_cast<BinaryKind>(m.op), m.node, x.node)};
    }
    // A reduction over just the two nodes: t.maximum(2.0) builds the max of t and 2.0.
    return {OperandResult::Node, graph->reduce(static_cast<ReduceKind>(m.op), {m.node, x.node})};
}

PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    MethodObject* m = as_method(self);
    // Keywords are refused before the thread check, with the method's own name in the message.
    if (!refuse_keywords(std::string(method_name(*m)).c_str(), kwargs)) return nullptr;
    Access access = enter_shared(m->bound, kMethodFullName);
    if (!access) return nullptr;
    const Py_ssize_t n = PyTuple_Size(args);
    // Unary methods take no argument, as in t.sin(); binary and reduction methods take exactly
    // one.
    const Py_ssize_t wanted = m->kind == MethodKind::Unary ? 0 : 1;
    if (n != wanted) {
        PyErr_Format(PyExc_TypeError, "wrong number of arguments: %zd", n);
        return nullptr;
    }
    if (m->kind == MethodKind::Unary) {
        return build_tracer(m->state, [&](Graph& g) { return g.unary(static_cast<UnaryKind>(m->op), m->node); });
    }
    PyObject* arg = PyTuple_GetItem(args, 0);
    if (arg == nullptr) return nullptr;
    const Operand r = argument_node(*m, arg);
    if (r.result == OperandResult::Raised) return nullptr;
    if (r.result == OperandResult::None) {
        // An argument that converts to no node and raised nothing gets the unsupported-operand
        // error here.
        unsupported_operand_error(arg);
        return nullptr;
    }
    return make_tracer(m->state, r.node);
}

PyType_Slot method_slots[] = {
    {Py_tp_doc, const_cast<char*>("A tracer's elementwise function, bound to it (`t.sin`, `t.arctan2`).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<method_release>)},
    {Py_tp_call, reinterpret_cast<void*>(member_entry<method_call>)},
    {0, nullptr},
};

// The type cannot be instantiated from Python, so Methods come only from make_method.
PyType_Spec method_type_spec = {
    "builtins.Method",
    static_cast<int>(sizeof(MethodObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots,
};

}  // namespace

PyType_Spec& method_spec() { return method_type_spec; }

PyObject* tracer_getattro(PyObject* self, PyObject* name) {
    // Methods of the class and of object come first, without a thread check.
    PyObject* found = PyObject_GenericGetAttr(self, name);
    // A found attribute, or any error other than AttributeError, is returned as it is; only a
    // missing attribute goes on to the method lookup.
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    TracerObject* t = as_tracer(self);
    // Thread access is checked only for names that reach the method tables.
    Access access = enter_shared(t->bound, kTracerFullName);
    if (!access) return nullptr;
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &len);
    if (text == nullptr) {
        argument_error("name");
        return nullptr;
    }
    MethodKind kind{};
    std::uint8_t op = 0;
    if (!find_method(std::string_view(text, static_cast<std::size_t>(len)), &kind, &op)) {
        PyErr_Format(PyExc_AttributeError, "'Tracer' object has no attribute '%U'", name);
        return nullptr;
    }
    // Every lookup makes a new Method with its own reference to the scope, so two reads of t.sin
    // give distinct objects.
    return make_method(t->state, t->node, kind, op);
}

}  // namespace kelto::py
