// The binding layer every class of the module goes through: owned references,
// the conversion of internal failures into Python exceptions, argument parsing
// with its notes, the thread binding and access flags of scope objects, and
// the interpreter-lock guard.
//
// Every function here that can fail returns false (or null) exactly when a
// Python exception is set. Entry points called by the interpreter wrap their
// bodies in `guarded`, so that no C++ exception ever unwinds into it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/fatal.h"

namespace kelto::py {

// ---- owned references ----

// One strong reference, released with the object. The interpreter lock must
// be held whenever a Ref is made, moved from or destroyed.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// A new list of `n` items, item `i` the new reference `make(i)`; null with
// the Python exception set when the list or any item cannot be made.
template <class Make>
PyObject* new_list(std::size_t n, Make&& make) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = make(i);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// ---- internal failures ----

// The exception class of fatal errors; derives from BaseException so that
// `except Exception` does not swallow a broken invariant. Made on first use.
PyObject* panic_exception_type();

// Sets the Python exception for a C++ exception caught at the boundary:
// PanicException for a Panic (its message was already reported on stderr) and
// for any other std::exception, MemoryError for an allocation failure.
void raise_from_current_exception();

// Runs `body` and turns any C++ exception into a Python one. `body` returns
// a PyObject* (null on failure) or an int (-1 on failure).
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        raise_from_current_exception();
        if constexpr (std::is_pointer_v<decltype(body())>) {
            return nullptr;
        } else {
            return -1;
        }
    }
}

// The function-pointer type of METH_FASTCALL | METH_KEYWORDS members.
using FastcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A member wrapped so that C++ exceptions stop at the interpreter boundary.
template <FastcallFn F>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] { return F(self, args, nargs, kwnames); });
}

// The PyMethodDef entry of a wrapped fast-call member.
template <FastcallFn F>
PyCFunction fastcall_method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<F>));
}

// ---- argument parsing ----

// A member's Python signature: `n_positional` positional-or-keyword parameters
// (the first `n_required` of them required), then, when `varargs`, a `*args`
// that collects the remaining positional arguments, then keyword-only
// parameters, all optional. `params` lists every named parameter in order.
struct Signature {
    const char* function;  // the name the messages show
    std::span<const char* const> params;
    std::size_t n_positional = 0;
    std::size_t n_required = 0;
    bool varargs = false;
};

// Parses a fast call. `slots` (one per named parameter) receives borrowed
// references, null for an omitted optional parameter; `rest` receives the
// `*args` positionals. Raises the binding layer's TypeError for too many
// positional arguments, a missing required one, an unknown or repeated keyword.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<PyObject*> slots, std::span<PyObject* const>* rest = nullptr);

// A member taking positional arguments only, through the ordinary call slot:
// raises TypeError when `kwargs` holds any keyword.
bool refuse_keywords(const char* function, PyObject* kwargs);

// Adds `note` to the exception being raised (through its `add_note`); the
// exception stays set. A failure of add_note itself is dropped.
void add_note(const char* note);

// Adds the note "while processing '<name>'" to the exception being raised and
// returns false, for converters of declared arguments.
bool argument_error(const char* name);

// Raises TypeError "expected <expected>, got '<type name>'" (without the type
// name when it cannot be read) with the argument's note; returns false.
bool wrong_argument_type(PyObject* arg, const char* expected, const char* name);

// Declared-argument converters: each raises the converter's error with the
// argument's note on failure.
bool convert_str(PyObject* arg, const char* name, std::string_view* out);
bool convert_f64(PyObject* arg, const char* name, double* out);
bool convert_list(PyObject* arg, const char* name);
bool convert_u64(PyObject* arg, const char* name, std::uint64_t* out);

// ---- thread binding and access flags ----

// The per-object access check: a count of shared users, or an exclusive mark.
class AccessFlag {
public:
    // Raise RuntimeError "Already mutably borrowed" / "Already borrowed" on conflict.
    bool take_shared();
    bool take_exclusive();
    void release_shared() { --state_; }
    void release_exclusive() { state_ = 0; }

private:
    std::int64_t state_ = 0;  // > 0 shared users, -1 exclusive, 0 free
};

// Holds an access flag for its own lifetime; test it before use.
class Access {
public:
    static Access shared(AccessFlag& f) { return Access(f.take_shared() ? &f : nullptr, false); }
    static Access exclusive(AccessFlag& f) { return Access(f.take_exclusive() ? &f : nullptr, true); }
    Access(Access&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), exclusive_(o.exclusive_) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    Access& operator=(Access&&) = delete;
    ~Access() {
        if (!flag_) return;
        if (exclusive_) {
            flag_->release_exclusive();
        } else {
            flag_->release_shared();
        }
    }
    explicit operator bool() const { return flag_ != nullptr; }

private:
    Access(AccessFlag* f, bool exclusive) : flag_(f), exclusive_(exclusive) {}
    AccessFlag* flag_;
    bool exclusive_;
};

// A number per thread that is never handed out twice in the process. A
// std::thread::id may be reused once its thread has ended, which would let an
// object made on a finished thread pass the check on a new one.
std::uint64_t current_thread_serial();

// The fields that bind a Scope, Tracer or Method to its creating thread.
struct ThreadBound {
    AccessFlag access;
    std::uint64_t owner = current_thread_serial();

    bool on_owner_thread() const { return owner == current_thread_serial(); }
};

// Fatal "<class> is unsendable, but sent to another thread" off the creating
// thread. `class_name` is the full name, e.g. "_kelto::Tracer".
void check_thread(const ThreadBound& bound, const char* class_name);

// The thread check followed by the shared access flag.
inline Access enter_shared(ThreadBound& bound, const char* class_name) {
    check_thread(bound, class_name);
    return Access::shared(bound.access);
}

// For deallocation off the creating thread: reports the RuntimeError
// "<class> is unsendable, but is being dropped on another thread" as
// unraisable and answers false; the caller then leaves its fields unreleased.
bool may_release_on_this_thread(const ThreadBound& bound, const char* class_name);

// A new object of the heap type `type` from the type's alloc slot; null with
// a Python exception set on failure. The counterpart of free_instance.
PyObject* alloc_instance(PyTypeObject* type);

// Frees an object of a heap type through the type's free slot and drops the
// instance's reference to its type.
void free_instance(PyObject* self);

// ---- exclusive-access cells ----

// A value behind a run-time check of one thread's access pattern: readers
// share it, a writer has it alone, and a conflict is a fatal error. It guards
// single-thread state against reentrancy, not against other threads.
template <class T>
class AccessCell {
public:
    template <class... Args>
    explicit AccessCell(const char* what, Args&&... args) : what_(what), value_(std::forward<Args>(args)...) {}

    class Read {
    public:
        explicit Read(AccessCell& c) : c_(&c) {}
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;
        ~Read() { --c_->state_; }
        const T& operator*() const { return c_->value_; }
        const T* operator->() const { return &c_->value_; }

    private:
        AccessCell* c_;
    };

    class Write {
    public:
        explicit Write(AccessCell& c) : c_(&c) {}
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;
        ~Write() { c_->state_ = 0; }
        T& operator*() const { return c_->value_; }
        T* operator->() const { return &c_->value_; }

    private:
        AccessCell* c_;
    };

    [[nodiscard]] Read read(Loc where = Loc::current()) {
        if (state_ < 0) in_use(where);
        ++state_;
        return Read(*this);
    }
    [[nodiscard]] Write write(Loc where = Loc::current()) {
        if (state_ != 0) in_use(where);
        state_ = -1;
        return Write(*this);
    }

private:
    [[noreturn]] void in_use(Loc where) const;

    const char* what_;
    std::int64_t state_ = 0;
    T value_;
};

[[noreturn]] void fatal_cell_in_use(const char* what, Loc where);

template <class T>
void AccessCell<T>::in_use(Loc where) const {
    fatal_cell_in_use(what_, where);
}

// ---- the interpreter lock ----

// Releases the interpreter lock for its lifetime and takes it back on every
// way out, unwinding included. No Python object may be touched meanwhile.
class AllowThreads {
public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;
    ~AllowThreads() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// ---- module attributes ----

// Appends `name` to the module's `__all__` (made when missing) and sets the
// attribute. Fatal "could not append __name__ to __all__" when the append fails.
bool add_public(PyObject* module, const char* name, PyObject* value);

}  // namespace kelto::py
