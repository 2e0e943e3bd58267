/*
 * Builds graph nodes for the module-level select, matmul, reduce and solve functions from Python
 * operands. Each function parses its fixed arguments and finds the scope from the first tracer
 * among its operands, raising TypeError when there is none. It then converts every operand to a
 * node of that scope and only afterwards builds the result: one new tracer, or a list of tracers
 * from the new nodes. Iterable operands are first copied into a private list, so each is iterated
 * once and its items stay alive while their borrowed pointers are used.
 */
#include "functions.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/kinds.h"
#include "binding.h"
#include "operands.h"
#include "tracer.h"

namespace kelto::py {

namespace {

// An iterable walked once into a list of its items; the list keeps them alive
// while the borrowed pointers in `items` are used.
struct Items {
    Ref list;
    std::vector<PyObject*> items;
};

// The list is new and held by nothing else, so no other code can shrink it while the borrowed item
// pointers are in use; this returns false with the exception set when the iterable cannot be
// listed.
bool walk(PyObject* iterable, Items& out) {
    out.list = Ref::steal(calling_python([iterable] { return PySequence_List(iterable); }));
    if (!out.list) return false;
    const Py_ssize_t n = PyList_Size(out.list.get());
    out.items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.items.push_back(PyList_GetItem(out.list.get(), i));
    return true;
}

PyObject* no_tracer() {
    PyErr_SetString(PyExc_TypeError, "a traced operand is needed");
    return nullptr;
}

// The operands of matmul and solve: both iterables walked once, then the
// nodes of every item in the scope of the first tracer among them; false
// with a Python exception set.
bool two_operand_lists(PyObject* a_arg, PyObject* b_arg, TracerRef& scope, std::vector<NodeId>& a_nodes,
                       std::vector<NodeId>& b_nodes) {
    Items a, b;
    // Both iterables are walked before a tracer is looked for, so an item of b can supply the
    // scope when a holds only plain numbers.
    if (!walk(a_arg, a) || !walk(b_arg, b)) return false;
    if (!first_tracer(scope, a.items, b.items)) return false;
    if (!scope) {
        no_tracer();
        return false;
    }
    return operands_to_nodes(*scope.state, a.items, a_nodes) && operands_to_nodes(*scope.state, b.items, b_nodes);
}

struct ReduceName {
    std::string_view name;
    ReduceKind kind;
};

// Exact, case-sensitive names accepted for reduce's op argument.
constexpr ReduceName kReduceNames[] = {
    {"sum", ReduceKind::Sum},
    {"product", ReduceKind::Product},
    {"min", ReduceKind::Min},
    {"max", ReduceKind::Max},
};

}  // namespace

PyObject* module_select(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"cond", "a", "b"};
    static constexpr Signature kSig{"select", kParams, 3, 3};
    PyObject* argv[3];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    TracerRef scope;
    if (!first_tracer(scope, argv)) return nullptr;
    if (!scope) return no_tracer();
    std::vector<NodeId> nodes;
    if (!operands_to_nodes(*scope.state, argv, nodes)) return nullptr;
    return build_tracer(scope.state, [&](Graph& g) { return g.select(nodes[0], nodes[1], nodes[2]); });
}

PyObject* module_matmul(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"a", "b", "n"};
    static constexpr Signature kSig{"matmul", kParams, 3, 3};
    PyObject* argv[3];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    std::uint64_t n = 0;
    if (!convert_u64(argv[2], "n", &n)) return nullptr;
    TracerRef scope;
    std::vector<NodeId> an, bn;
    if (!two_operand_lists(argv[0], argv[1], scope, an, bn)) return nullptr;
    const std::size_t n_a = an.size(), n_b = bn.size();
    // n is the column count of b, so b must hold k = len(b)/n whole rows and a must hold m =
    // len(a)/k whole rows; the n_b < n test rules out k = 0, which would divide by zero in the
    // last test. For example, a of 6 entries, b of 12 and n = 4 give k = 3 and m = 2, a 2 by 4
    // product of 8 entries. An empty a passes and yields an empty product.
    if (n == 0 || n_b < n || n_b % n != 0 || an.size() % (n_b / n) != 0) {
        PyErr_SetString(PyExc_ValueError, "matmul takes the m*k entries of a and the k*n of b");
        return nullptr;
    }
    const std::size_t cols = static_cast<std::size_t>(n);
    const std::size_t k = n_b / cols;
    const std::size_t m = n_a / k;
    std::vector<NodeId> product;
    product.reserve(m * cols);
    {
        // The write lock is taken only after every operand was converted, and it is held across
        // the whole product.
        auto graph = scope.state->graph.write();
        // Every entry is one Dot over a new list of 2k ids, made at most once:
        // row i of a, then column j of b, read from b transposed.
        graph->reserve(m * cols, m * cols * 2 * k);
        // b transposed: column j occupies the k ids starting at j*k, so it is copied as one run.
        // With k = 3 and n = 4, b[1*4+2] lands at columns[2*3+1].
        std::vector<NodeId> columns(k * cols);
        for (std::size_t r = 0; r < k; ++r) {
            for (std::size_t j = 0; j < cols; ++j) columns[j * k + r] = bn[r * cols + j];
        }
        // Reused for every entry: its first half is refilled once per row of a, its second half
        // once per column of b.
        std::vector<NodeId> ab(2 * k);
        for (std::size_t i = 0; i < m; ++i) {
            std::copy_n(an.begin() + static_cast<std::ptrdiff_t>(i * k), k, ab.begin());
            for (std::size_t j = 0; j < cols; ++j) {
                std::copy_n(columns.begin() + static_cast<std::ptrdiff_t>(j * k), k,
                            ab.begin() + static_cast<std::ptrdiff_t>(k));
                product.push_back(graph->dot_joined(ab));
            }
        }
    }
    // Entries come back in row-major order, entry (i, j) at i*n + j.
    return tracers_from_nodes(scope.state, product);
}

PyObject* module_reduce(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"op", "xs"};
    static constexpr Signature kSig{"reduce", kParams, 2, 2};
    PyObject* argv[2];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    std::string_view name;
    if (!convert_str(argv[0], "op", &name)) return nullptr;
    const ReduceName* found = nullptr;
    for (const ReduceName& r : kReduceNames) {
        if (r.name == name) found = &r;
    }
    // An unknown op raises before xs is iterated.
    if (found == nullptr) {
        PyErr_Format(PyExc_ValueError, "unknown reduction '%U'", argv[0]);
        return nullptr;
    }
    Items xs;
    if (!walk(argv[1], xs)) return nullptr;
    TracerRef scope;
    // An empty xs holds no tracer and so raises the TypeError of no_tracer.
    if (!first_tracer(scope, xs.items)) return nullptr;
    if (!scope) return no_tracer();
    std::vector<NodeId> nodes;
    if (!operands_to_nodes(*scope.state, xs.items, nodes)) return nullptr;
    return build_tracer(scope.state, [&](Graph& g) { return g.reduce(found->kind, std::move(nodes)); });
}

PyObject* module_solve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"a", "b"};
    static constexpr Signature kSig{"solve", kParams, 2, 2};
    PyObject* argv[2];
    if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
    TracerRef scope;
    std::vector<NodeId> an, bn;
    if (!two_operand_lists(argv[0], argv[1], scope, an, bn)) return nullptr;
    const std::uint64_t n = bn.size();
    // The length of b fixes n: 3 entries in b need 9 in a.
    if (an.size() != n * n) {
        PyErr_SetString(PyExc_ValueError, "solve takes the n*n entries of a and the n of b");
        return nullptr;
    }
    std::vector<NodeId> x;
    {
        auto graph = scope.state->graph.write();
        x = graph->solve(std::move(an), std::move(bn));
    }
    // The block above has already given back the write lock before the result nodes are wrapped as
    // tracers.
    return tracers_from_nodes(scope.state, x);
}

}  // namespace kelto::py
