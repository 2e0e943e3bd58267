/*
 * Implements the binding layer's out-of-line parts. C++ exceptions are mapped onto Python
 * exceptions, and fast-call arguments are parsed into per-parameter slots. Declared arguments are
 * converted, with a note naming the argument on failure. Access flags and per-thread serials are
 * kept here. Objects are allocated and freed through their type's slots, interpreter functions
 * outside the stable ABI are found with dlsym, and names are added to a module's `__all__`.
 */
#include "binding.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>

#include "base/out_of_memory.h"

namespace kelto::py {

namespace {

// Set once under the interpreter lock, never released.
PyObject* g_panic_type = nullptr;

const char* kPanicDoc =
    "A broken internal invariant of the module. Derives from BaseException, so\n"
    "`except Exception` does not catch it; the message was also written to stderr.";

bool keyword_matches(PyObject* key, const char* name) {
    return PyUnicode_CompareWithASCIIString(key, name) == 0;
}

}  // namespace

// Made lazily under the interpreter lock. If creation fails, null is returned with that error set,
// and the next call tries again because the global stays null.
PyObject* panic_exception_type() {
    if (g_panic_type == nullptr) {
        g_panic_type = PyErr_NewExceptionWithDoc("_kelto.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
    }
    return g_panic_type;
}

// Valid only inside a handler, since `throw;` rethrows the exception being handled. The specific
// classes come first because a handler of a base class would also take every class derived from
// it. When the panic type cannot be made, its own creation error is the one left set.
void raise_from_current_exception() {
    try {
        throw;
    } catch (const Panic& p) {
        PyObject* type = panic_exception_type();
        if (type != nullptr) PyErr_SetString(type, p.message().c_str());
    } catch (const OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyObject* type = panic_exception_type();
        if (type != nullptr) PyErr_SetString(type, e.what());
    } catch (...) {
        PyObject* type = panic_exception_type();
        if (type != nullptr) PyErr_SetString(type, "unknown internal failure");
    }
}

// Returns false in both outcomes; when the type name cannot be read, that lookup error is the one
// set.
bool refuse_unbuilt(PyObject* self) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "%U object is not initialized", name.get());
    return false;
}

// For params {"a","b","c"}, n_positional 2, n_required 1 and no varargs, a call f(1, 2, 3) fails
// with "takes from 1 to 2 positional arguments but 3 were given". With varargs, a and b take 1 and
// 2 and `rest` holds the 3.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<PyObject*> slots, std::span<PyObject* const>* rest) {
    // Clearing first makes an omitted parameter read as null, and lets a keyword that repeats a
    // filled parameter be detected below.
    for (PyObject*& s : slots) s = nullptr;
    const auto n = static_cast<std::size_t>(nargs);
    std::size_t n_fixed = n;
    if (n > sig.n_positional) {
        if (!sig.varargs) {
            if (sig.n_positional == sig.n_required) {
                PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd were given",
                             sig.function, sig.n_positional, sig.n_positional == 1 ? "" : "s", nargs);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd were given",
                             sig.function, sig.n_required, sig.n_positional, nargs);
            }
            return false;
        }
        n_fixed = sig.n_positional;
    }
    // `slots` must hold at least n_positional entries; only the first n_fixed arguments fill
    // slots.
    for (std::size_t i = 0; i < n_fixed; ++i) slots[i] = args[i];
    if (rest != nullptr) *rest = std::span<PyObject* const>(args + n_fixed, n - n_fixed);

    const Py_ssize_t n_kw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    if (n_kw > 0 && sig.params.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", sig.function);
        return false;
    }
    // In a fast call, the values of keywords follow the positional arguments in `args`, so keyword
    // k is at args[nargs + k]. Keywords may name any parameter, keyword-only ones included.
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        if (key == nullptr) return false;
        std::size_t i = 0;
        while (i < sig.params.size() && !keyword_matches(key, sig.params[i])) ++i;
        if (i == sig.params.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, key);
            return false;
        }
        if (slots[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                         sig.params[i]);
            return false;
        }
        slots[i] = args[nargs + k];
    }
    // Required parameters are the first n_required in `params`, checked after both positionals and
    // keywords have filled slots.
    for (std::size_t i = 0; i < sig.n_required; ++i) {
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", sig.function, sig.params[i]);
            return false;
        }
    }
    return true;
}

bool refuse_keywords(const char* function, PyObject* kwargs) {
    if (kwargs == nullptr) return true;
    const Py_ssize_t n = PyDict_Size(kwargs);
    // PyDict_Size is negative with an exception set when `kwargs` is not a dict.
    if (n < 0) return false;
    if (n == 0) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", function);
    return false;
}

void add_note(const char* note) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching clears the error indicator; the three references are handed back to PyErr_Restore
    // at the end, with the original exception restored whatever add_note did.
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing may construct the exception, and its class may be Python's.
    calling_python([&] { PyErr_NormalizeException(&type, &value, &tb); });
    if (value != nullptr) {
        // Attaches the fetched traceback to the normalized instance, so it is not lost.
        if (tb != nullptr) PyException_SetTraceback(value, tb);
        // A subclass of the exception may define add_note in Python.
        Ref r = Ref::steal(calling_python([&] { return PyObject_CallMethod(value, "add_note", "s", note); }));
        if (!r) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

bool argument_error(const char* name) {
    std::string note = "while processing '";
    note += name;
    note += "'";
    add_note(note.c_str());
    return false;
}

bool wrong_argument_type(PyObject* arg, const char* expected, const char* name) {
    Ref tname = Ref::steal(PyType_GetName(Py_TYPE(arg)));
    if (tname) {
        PyErr_Format(PyExc_TypeError, "expected %s, got '%U'", expected, tname.get());
    } else {
        // The failed name lookup's error is cleared so that it does not sit under the new
        // TypeError.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "expected %s", expected);
    }
    return argument_error(name);
}

bool convert_str(PyObject* arg, const char* name, std::string_view* out) {
    if (!PyUnicode_Check(arg)) return wrong_argument_type(arg, "str", name);
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(arg, &len);
    if (s == nullptr) return argument_error(name);
    *out = std::string_view(s, static_cast<std::size_t>(len));
    return true;
}

bool convert_f64(PyObject* arg, const char* name, double* out) {
    // May run `__float__` or `__index__` of the argument. A result of -1.0 is an error only when
    // an exception is set, since -1.0 is also a real value.
    const double v = calling_python([arg] { return PyFloat_AsDouble(arg); });
    if (v == -1.0 && PyErr_Occurred()) return argument_error(name);
    *out = v;
    return true;
}

bool convert_list(PyObject* arg, const char* name) {
    if (!PyList_Check(arg)) return wrong_argument_type(arg, "list", name);
    return true;
}

bool convert_u64(PyObject* arg, const char* name, std::uint64_t* out) {
    // PyNumber_Index accepts ints and objects with `__index__`, not floats. A negative or too
    // large value then fails below with OverflowError.
    Ref index = Ref::steal(calling_python([arg] { return PyNumber_Index(arg); }));
    if (!index) return argument_error(name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return argument_error(name);
    *out = v;
    return true;
}

bool AccessFlag::take_shared() {
    // Shared use is refused only while an exclusive holder has the flag (-1). Any number of shared
    // users are counted.
    if (state_ < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
    }
    ++state_;
    return true;
}

bool AccessFlag::take_exclusive() {
    // Exclusive use needs no holder at all, shared or exclusive.
    if (state_ != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    state_ = -1;
    return true;
}

std::uint64_t current_thread_serial() {
    static std::atomic<std::uint64_t> next{1};
    // Each thread draws its number on its first call, starting from 1. Relaxed order suffices
    // because only uniqueness of the numbers matters.
    thread_local const std::uint64_t serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

void check_thread(const ThreadBound& bound, const char* class_name) {
    if (bound.on_owner_thread()) return;
    std::string message = class_name;
    message += " is unsendable, but sent to another thread";
    fatal(message);
}

PyObject* alloc_instance(PyTypeObject* type) {
    // For a heap type the generic alloc takes a reference to the type, which free_instance drops
    // after freeing.
    auto alloc_fn = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc_fn(type, 0);
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    // The type is read before the free, since `self` is gone afterwards.
    free_fn(self);
    Py_DECREF(type);
}

void fatal_cell_in_use(const char* what, Loc where) {
    std::string message = what;
    message += " is already in use";
    fatal(message, where);
}

namespace {

// A function of the interpreter's outside the stable ABI of 3.11, found once
// among the process's symbols by the first of `names` that is there; null
// where none is (an interpreter that loads its library privately).
using Query = int (*)();

Query interpreter_query(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // The first name found wins, so the ordering of `names` gives the preference.
        if (void* f = dlsym(RTLD_DEFAULT, name); f != nullptr) return reinterpret_cast<Query>(f);
    }
    return nullptr;
}

}  // namespace

bool holds_interpreter() noexcept {
    // Exported by every interpreter since 3.4.
    static const Query gil_check = interpreter_query({"PyGILState_Check"});
    // Without it every release goes ahead, as a thread with its state.
    return gil_check == nullptr || gil_check() != 0;
}

bool interpreter_finalizing() noexcept {
    // The interpreter's own test, which sys.is_finalizing (the stable ABI's
    // only way, a lookup any code can replace) calls.
    static const Query is_finalizing = interpreter_query({"Py_IsFinalizing", "_Py_IsFinalizing"});
    // Without it, finalization is told from its later step, which marks the
    // interpreter uninitialized.
    return !Py_IsInitialized() || (is_finalizing != nullptr && is_finalizing() != 0);
}

void park_for_exit() noexcept {
    // pause returns after any handled signal, so the loop parks the thread again.
    for (;;) pause();
}

void restore_thread(PyThreadState* state) noexcept {
    // Unwinding on would run destructors that touch Python objects without
    // the lock and then end the process in this noexcept frame.
    calling_python([state] { PyEval_RestoreThread(state); });
}

bool add_public(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    // Only a missing attribute makes a new `__all__`. Any other lookup error is returned as the
    // failure.
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        // The new list is set on the module before the append, so `__all__` exists even if the
        // later setattr fails.
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        fatal("could not append __name__ to __all__");
    }
    return PyObject_SetAttrString(module, name, value) == 0;
}

}  // namespace kelto::py
