// The `Dispatch` class: the shape-keyed program cache, the call that gathers,
// looks up and evaluates, and the hooks `_trace`, `_traced` and `_compose` of
// the Python subclass.
//
// Dispatch is the module's only base class. Python subclasses are collected
// types and instances hold Python objects in the C cache (the shapes `_trace`
// answered may refer back to the instance), so the class takes part in cycle
// collection: it visits and clears the cache.
#include "dispatch.h"

#include <array>
#include <new>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gather.h"
#include "graph/graph.h"
#include "operands.h"
#include "program.h"
#include "types.h"

namespace kelto::py {

std::size_t ShapeKeyHash::operator()(const std::vector<std::uint64_t>& key) const {
    std::uint64_t h = mix64(seed ^ key.size());
    for (std::uint64_t w : key) h = mix64(h ^ w);
    return static_cast<std::size_t>(h);
}

std::optional<CachedProgram> DispatchCache::find(const std::vector<std::uint64_t>& key) {
    auto guard = mutex_.lock();
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return CachedProgram{Ref::borrow(it->second.program.get()), Ref::borrow(it->second.shape.get())};
}

CachedProgram DispatchCache::insert(std::vector<std::uint64_t> key, CachedProgram entry) {
    auto guard = mutex_.lock();
    auto [it, inserted] = map_.try_emplace(std::move(key));
    std::swap(it->second, entry);
    return entry;
}

DispatchCache::Map DispatchCache::take_all() {
    Map taken(0, map_.hash_function());
    auto guard = mutex_.lock();
    taken.swap(map_);
    return taken;
}

int DispatchCache::traverse(visitproc visit, void* arg) {
    // A poisoned map may be half updated; the collector then sees no entries
    // rather than a fatal error it cannot raise.
    if (mutex_.poisoned()) return 0;
    auto guard = mutex_.lock();
    for (const auto& [key, entry] : map_) {
        Py_VISIT(entry.program.get());
        Py_VISIT(entry.shape.get());
    }
    return 0;
}

namespace {

DispatchObject* as_dispatch(PyObject* self) { return object_as<DispatchObject>(self); }

// The items of an argument tuple as one array, without allocating for the
// usual few arguments. Borrowed: the tuple outlives the view.
class TupleItems {
public:
    explicit TupleItems(PyObject* tuple) : n_(static_cast<std::size_t>(PyTuple_Size(tuple))) {
        if (n_ > inline_.size()) heap_.resize(n_);
        PyObject** items = data();
        for (std::size_t i = 0; i < n_; ++i) items[i] = PyTuple_GetItem(tuple, static_cast<Py_ssize_t>(i));
    }
    std::span<PyObject* const> span() { return {data(), n_}; }

private:
    PyObject** data() { return n_ > inline_.size() ? heap_.data() : inline_.data(); }
    std::size_t n_;
    std::array<PyObject*, 8> inline_{};
    std::vector<PyObject*> heap_;
};

// What `_trace` receives: per argument None for a number, else the tuple of
// its dimensions, read back from the shape key.
PyObject* shapes_tuple(std::span<const std::uint64_t> key) {
    std::size_t n_args = 0;
    for (std::size_t i = 0; i < key.size(); i += 1 + key[i]) ++n_args;
    Ref shapes = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n_args)));
    if (!shapes) return nullptr;
    std::size_t at = 0;
    for (std::size_t a = 0; a < n_args; ++a) {
        const std::size_t d = key[at];
        check_range(at + 1, at + 1 + d, key.size());
        PyObject* shape = nullptr;
        if (d == 0) {
            shape = Py_NewRef(Py_None);
        } else {
            Ref dims = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(d)));
            if (!dims) return nullptr;
            for (std::size_t k = 0; k < d; ++k) {
                PyObject* v = PyLong_FromUnsignedLongLong(key[at + 1 + k]);
                if (v == nullptr) return nullptr;
                PyTuple_SetItem(dims.get(), static_cast<Py_ssize_t>(k), v);
            }
            shape = dims.release();
        }
        PyTuple_SetItem(shapes.get(), static_cast<Py_ssize_t>(a), shape);
        at += 1 + d;
    }
    return shapes.release();
}

bool wrong_type(const char* expected, PyObject* got) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(got)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "expected %s, got '%U'", expected, name.get());
    return false;
}

// `_trace`'s answer as (Program, None or tuple).
bool convert_traced(PyObject* result, CachedProgram* out) {
    if (!PyTuple_Check(result)) return wrong_type("a tuple (Program, shape)", result);
    const Py_ssize_t n = PyTuple_Size(result);
    if (n != 2) {
        PyErr_Format(PyExc_ValueError, "expected a tuple of length 2, got one of length %zd", n);
        return false;
    }
    PyObject* program = PyTuple_GetItem(result, 0);
    PyObject* shape = PyTuple_GetItem(result, 1);
    if (!is_program(program)) return wrong_type("Program", program);
    if (!check_built(program)) return false;
    if (shape != Py_None && !PyTuple_Check(shape)) return wrong_type("None or a tuple", shape);
    out->program = Ref::borrow(program);
    out->shape = shape == Py_None ? Ref() : Ref::borrow(shape);
    return true;
}

// "1 output", "3 outputs".
std::string counted(unsigned long long n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The dimensions of `shape` (a tuple), each read once, into `dims` when they
// lay out exactly `n` values in an array numpy can make: integers but not
// bools (numpy.empty refuses those), none negative, multiplying to n, the
// nonzero ones to no more float64 values than a buffer can address; then 1.
// 0 when they do not; -1, with the exception set, when reading a dimension
// raised something other than TypeError.
int shape_dims(PyObject* shape, std::uint64_t n, std::vector<long long>& dims) {
    constexpr std::uint64_t kMaxValues = PY_SSIZE_T_MAX / sizeof(double);
    std::uint64_t nonzero = 1;
    bool empty = false;
    // The tuple's own items: a subclass's __len__ and __getitem__ are not asked.
    for (Py_ssize_t i = 0; i < PyTuple_Size(shape); ++i) {
        PyObject* dim = PyTuple_GetItem(shape, i);
        if (PyBool_Check(dim)) return 0;
        Ref index = Ref::steal(calling_python([dim] { return PyNumber_Index(dim); }));
        if (!index) return not_a_number() ? 0 : -1;
        int overflow = 0;
        const long long d = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (overflow != 0 || d < 0) return 0;
        if (d == 0) {
            empty = true;
        } else if (__builtin_mul_overflow(nonzero, static_cast<std::uint64_t>(d), &nonzero) || nonzero > kMaxValues) {
            return 0;
        }
        dims.push_back(d);
    }
    return (empty ? 0 : nonzero) == n ? 1 : 0;
}

// A new tuple of plain ints.
PyObject* int_tuple(std::span<const long long> dims) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(dims.size())));
    if (!tuple) return nullptr;
    for (std::size_t k = 0; k < dims.size(); ++k) {
        PyObject* v = PyLong_FromLongLong(dims[k]);
        if (v == nullptr) return nullptr;
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(k), v);
    }
    return tuple.release();
}

// Whether the result `_trace` answered holds its program's outputs: a scalar
// is the first of at least one, an array takes one per element. False with
// ValueError naming both where it does not, before anything is cached: such
// an answer would fail every call with its shapes. An array's shape is then
// replaced by a tuple of the plain ints that were checked, which every call
// hands to numpy: the answer's own object could read otherwise later.
bool result_holds_outputs(CachedProgram& traced) {
    const auto n = static_cast<unsigned long long>(program_of(traced.program.get()).n_outputs);
    if (!traced.shape) {
        if (n != 0) return true;
        PyErr_SetString(PyExc_ValueError,
                        "_trace answered a scalar result (shape None) for a program of 0 outputs: "
                        "a scalar result needs a program with at least one output");
        return false;
    }
    std::vector<long long> dims;
    const int holds = shape_dims(traced.shape.get(), n, dims);
    if (holds == 0) {
        const std::string program = counted(n, "output");
        // The answer's repr may be a subclass's, in Python.
        calling_python([&] {
            PyErr_Format(PyExc_ValueError,
                         "_trace answered the shape %R for a program of %s: the shape must hold one value per "
                         "output (non-negative integer dimensions, not bools, whose product is the output count)",
                         traced.shape.get(), program.c_str());
        });
    }
    if (holds != 1) return false;
    traced.shape = Ref::steal(int_tuple(dims));
    return static_cast<bool>(traced.shape);
}

// Whether the program `_trace` answered takes the values that arguments of
// these shapes hold, one input each. False with ValueError naming both where
// it does not, before anything is cached: every call with these shapes would
// fail to evaluate it.
bool program_takes_values(const CachedProgram& traced, PyObject* shapes, std::size_t n_values) {
    const auto n_inputs = static_cast<unsigned long long>(program_of(traced.program.get()).n_inputs);
    if (n_inputs == n_values) return true;
    const std::string program = counted(n_inputs, "input");
    const std::string values = counted(n_values, "value");
    PyErr_Format(PyExc_ValueError,
                 "_trace answered a program of %s for the shapes %R, which hold %s: the program must take one "
                 "input per value",
                 program.c_str(), shapes, values.c_str());
    return false;
}

// The program for the workspace's shape key: cached, else traced and cached.
// `_trace` runs without the lock, so threads missing one key at once may each
// trace it; the last insert wins.
std::optional<CachedProgram> program_for_shapes(PyObject* self, const EvalWorkspace& ws) {
    DispatchCache& cache = as_dispatch(self)->cache;
    if (std::optional<CachedProgram> hit = cache.find(ws.shape_key)) return hit;
    Ref shapes = Ref::steal(shapes_tuple(ws.shape_key));
    if (!shapes) return std::nullopt;
    Ref result = Ref::steal(calling_python([&] { return PyObject_CallMethod(self, "_trace", "(O)", shapes.get()); }));
    if (!result) return std::nullopt;
    CachedProgram traced;
    if (!convert_traced(result.get(), &traced) || !result_holds_outputs(traced) ||
        !program_takes_values(traced, shapes.get(), ws.values.size())) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> key = ws.shape_key;
    // Released here, after the lock: it may hold the last reference to an
    // object whose finaliser calls this Dispatch.
    CachedProgram replaced =
        cache.insert(std::move(key), CachedProgram{Ref::borrow(traced.program.get()), Ref::borrow(traced.shape.get())});
    return traced;
}

// numpy's "empty", fetched again when the collector cleared it.
PyObject* numpy_empty(DispatchObject* d) {
    if (d->numpy_empty == nullptr) {
        Ref numpy = Ref::steal(calling_python([] { return PyImport_ImportModule("numpy"); }));
        if (!numpy) return nullptr;
        d->numpy_empty = calling_python([&] { return PyObject_GetAttrString(numpy.get(), "empty"); });
    }
    return d->numpy_empty;
}

// Gathering failed with the exception that is set: inside a trace (as
// `_traced(args)` answers) the subclass composes the call into that trace.
// Only arguments that gathering refused (a TypeError or a ValueError, as a
// tracer's conversion raises) may be a trace's: any other exception, an
// interrupt or a conversion's own failure, reaches the caller unchanged
// without asking the subclass.
PyObject* compose_or_raise(PyObject* self, PyObject* args) {
    if (!refusal_pending()) return nullptr;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    Ref gather_type = Ref::steal(type), gather_value = Ref::steal(value), gather_tb = Ref::steal(tb);
    Ref answer = Ref::steal(calling_python([&] { return PyObject_CallMethod(self, "_traced", "(O)", args); }));
    if (!answer) return nullptr;
    const int traced = calling_python([&] { return PyObject_IsTrue(answer.get()); });
    if (traced < 0) return nullptr;
    if (traced == 0) {
        PyErr_Restore(gather_type.release(), gather_value.release(), gather_tb.release());
        return nullptr;
    }
    Ref compose = Ref::steal(calling_python([&] { return PyObject_GetAttrString(self, "_compose"); }));
    if (!compose) return nullptr;
    return calling_python([&] { return PyObject_Call(compose.get(), args, nullptr); });
}

PyObject* dispatch_pooled(PyObject* self, PyObject* args) {
    PooledWorkspace ws;
    TupleItems items(args);
    if (!gather_inputs(items.span(), *ws)) return compose_or_raise(self, args);
    std::optional<CachedProgram> traced = program_for_shapes(self, *ws);
    if (!traced) return nullptr;
    if (!evaluate_workspace(program_of(traced->program.get()), *ws)) return nullptr;
    if (traced->shape) {
        Ref empty = Ref::borrow(numpy_empty(as_dispatch(self)));
        if (!empty) return nullptr;
        Ref array = Ref::steal(
            calling_python([&] { return PyObject_CallFunctionObjArgs(empty.get(), traced->shape.get(), nullptr); }));
        if (!array) return nullptr;
        return write_outputs(ws->outputs, array.get());
    }
    // A scalar result's program has an output: result_holds_outputs saw to it.
    return PyFloat_FromDouble(ws->outputs[0]);
}

PyObject* dispatch_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!refuse_keywords("Dispatch.__call__", kwargs)) return nullptr;
    return dispatch_pooled(self, args);
}

PyObject* dispatch_program(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature kSig{"program", {}, 0, 0, true};
    std::span<PyObject* const> inputs;
    if (!parse_args(kSig, args, nargs, kwnames, {}, &inputs)) return nullptr;
    EvalWorkspace ws;
    if (!gather_inputs(inputs, ws)) return nullptr;
    std::optional<CachedProgram> traced = program_for_shapes(self, ws);
    if (!traced) return nullptr;
    return traced->program.release();
}

PyObject* dispatch_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return guarded([&]() -> PyObject* {
        const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
        Ref numpy = Ref::steal(calling_python([] { return PyImport_ImportModule("numpy"); }));
        if (!numpy) return nullptr;
        Ref empty = Ref::steal(calling_python([&] { return PyObject_GetAttrString(numpy.get(), "empty"); }));
        if (!empty) return nullptr;
        // The object is tracked from here on; until it is built the collector
        // visits only its type.
        return new_instance<DispatchObject>(type, [&](DispatchObject& d) {
            new (&d.cache) DispatchCache(seed);
            d.numpy_empty = empty.release();
        });
    });
}

int dispatch_traverse(PyObject* self, visitproc visit, void* arg) {
    DispatchObject* d = as_dispatch(self);
    Py_VISIT(d->numpy_empty);
    return d->cache.traverse(visit, arg);
}

int dispatch_clear(PyObject* self) {
    DispatchObject* d = as_dispatch(self);
    DispatchCache::Map entries = d->cache.take_all();
    Ref empty = Ref::steal(std::exchange(d->numpy_empty, nullptr));
    return 0;
}

void dispatch_release(PyObject* self) {
    DispatchObject* d = as_dispatch(self);
    DispatchCache::Map entries = d->cache.take_all_unshared();
    Ref empty = Ref::steal(std::exchange(d->numpy_empty, nullptr));
    d->cache.~DispatchCache();
}

PyMethodDef dispatch_methods[] = {
    {"program", fastcall_method<dispatch_program>(), METH_FASTCALL | METH_KEYWORDS,
     "program($self, *args)\n--\n\nThe program traced for the shapes of `args`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot dispatch_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Dispatch(*_args, **_kwargs)\n--\n\n"
                       "A traced function's programs by argument shapes, the base of the Python\n"
                       "`Compiled`. A call gathers the arguments, looks the program up by their\n"
                       "shapes and evaluates it, all here; a new shape asks the subclass's\n"
                       "`_trace(shapes)` for the program and the shape of its result (`None`\n"
                       "for a scalar).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<dispatch_release, true>)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_entry<dispatch_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_entry<dispatch_clear>)},
    {Py_tp_new, reinterpret_cast<void*>(&dispatch_new)},
    {Py_tp_call, reinterpret_cast<void*>(member_entry<dispatch_call>)},
    {Py_tp_methods, dispatch_methods},
    {0, nullptr},
};

PyType_Spec dispatch_type_spec = {
    "builtins.Dispatch",
    static_cast<int>(sizeof(DispatchObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    dispatch_slots,
};

}  // namespace

PyType_Spec& dispatch_spec() { return dispatch_type_spec; }

}  // namespace kelto::py
