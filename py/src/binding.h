// The binding layer every class of the module goes through: owned references,
// the conversion of internal failures into Python exceptions, the entries of
// class members with their test that the object was built, argument parsing
// with its notes, the thread binding and access flags of scope objects, and
// the interpreter-lock guard.
//
// Every function here that can fail returns false (or null) exactly when a
// Python exception is set. Entry points called by the interpreter wrap their
// bodies in `guarded`, so that no C++ exception ever unwinds into it; the
// members and slots of the classes are registered only through the entries
// below (`member_entry`, `operator_entry`, `dealloc_entry`, ...).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/fatal.h"

namespace kelto::py {

// ---- calls that may run Python code ----

// While the interpreter finalizes, it ends a thread that asks for the
// interpreter lock back (Python 3.11 to 3.13) by a forced unwind through the
// thread's frames. A thread running Python code asks for the lock whenever it
// lets it go: after its switch interval, in a sleep, in any blocking call. The
// unwind has no thread state: nothing on its way may touch a Python object,
// and the module's boundary to the interpreter cannot let it through, which
// would end the process. So the thread parks for good where the unwind is
// caught, with everything on its stack left in place for the process's exit,
// as the interpreter itself parks such threads on newer versions. It holds no
// lock the exit needs: no mutex of the module is held across a call into
// Python.
//
// The unwind is caught where a call that may run Python code enters it
// (`calling_python`), else at the boundary (`guarded`, `dealloc_entry`).
// Between the two, references are left unreleased (`release_ref`) and buffer
// views unreleased, for the exiting process.
[[noreturn]] void park_for_exit() noexcept;

// Whether this thread holds the interpreter lock with its thread state. False
// while the finalizing interpreter's forced unwind runs through the thread.
bool holds_interpreter() noexcept;

// In a handler: whether the exception being handled is the forced unwind. It
// is the one exception foreign to C++ that reaches the module, and a foreign
// exception has no exception_ptr. Caught by `catch (...)`: a handler of
// abi::__forced_unwind& binds its reference to no object.
inline bool handling_forced_unwind() noexcept { return !std::current_exception(); }

// Returns `call()`, a call into the interpreter that may run Python code (a
// conversion, a hook of a subclass, a finaliser), parking the thread there if
// the interpreter ends it meanwhile. `call` must throw no C++ exception.
template <class Call>
auto calling_python(Call&& call) noexcept -> decltype(call()) {
    try {
        return call();
    } catch (...) {
        if (handling_forced_unwind()) park_for_exit();
        std::terminate();  // a C++ exception: the contract is broken
    }
}

// Releases one reference; the object's finaliser may run Python code. Without
// the thread state (a forced unwind on its way) the reference is left.
inline void release_ref(PyObject* p) noexcept {
    if (p == nullptr || !holds_interpreter()) return;
    calling_python([p] { Py_DECREF(p); });
}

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
        if (this != &other) release_ref(std::exchange(p_, std::exchange(other.p_, nullptr)));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { release_ref(p_); }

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
// for any other std::exception, MemoryError for an allocation failure (with
// the text of an OutOfMemory: what needed how much).
void raise_from_current_exception();

// What an entry of the interpreter returns on failure: null for a PyObject*,
// -1 for an int.
template <class R>
R failure_result() {
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return -1;
    }
}

// Runs `body` and turns any C++ exception into a Python one. `body` returns
// a PyObject* (null on failure) or an int (-1 on failure).
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        // A forced unwind from a call into Python that no calling_python
        // wraps: the destructors between it and here have run, touching no
        // Python object.
        if (handling_forced_unwind()) park_for_exit();
        raise_from_current_exception();
        return failure_result<decltype(body())>();
    }
}

// A new object of the heap type `type` from the type's alloc slot; null with
// a Python exception set on failure. The counterpart of free_instance.
PyObject* alloc_instance(PyTypeObject* type);

// Frees an object of a heap type through the type's free slot and drops the
// instance's reference to its type.
void free_instance(PyObject* self);

// The function-pointer type of METH_FASTCALL | METH_KEYWORDS members.
using FastcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A module function wrapped so that C++ exceptions stop at the interpreter
// boundary. Its first parameter is the module, not an object of a class.
template <FastcallFn F>
PyObject* function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] { return F(module, args, nargs, kwnames); });
}

// The PyMethodDef entry of a wrapped module function.
template <FastcallFn F>
PyCFunction fastcall_function() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<F>));
}

// ---- objects of the module's classes ----

// The start of every object of the module's classes; each object struct
// derives from it. The classes stay mutable, so Python code can replace a
// class's `__new__` and then make an object through `object.__new__(cls)`:
// memory the interpreter zeroed, with no field built. `built` tells the two
// apart. Only `new_instance` sets it, after the class has built every field,
// and every entry below tests it before a member body runs, so no member, slot
// or release ever reads a field of an object whose constructor did not run.
struct ObjectHead {
    PyObject_HEAD
    bool built;
};

inline ObjectHead* object_head(PyObject* self) { return reinterpret_cast<ObjectHead*>(self); }

// The object struct `T` of `self`, an object of the class `T` belongs to.
template <class T>
T* object_as(PyObject* self) {
    static_assert(std::is_base_of_v<ObjectHead, T>);
    return static_cast<T*>(object_head(self));
}

// Raises TypeError "<type name> object is not initialized" and returns false.
[[gnu::cold]] bool refuse_unbuilt(PyObject* self);

// True when `self`, an object of one of the module's classes, was built by
// its class; else false with the TypeError of `refuse_unbuilt` set.
inline bool check_built(PyObject* self) { return object_head(self)->built || refuse_unbuilt(self); }

// A new object of the heap type `type`: `build(T&)` constructs its fields in
// place, then the object is marked built. Null with a Python exception set
// when the allocation fails. Should `build` throw, the object is released
// unbuilt (its memory freed, no field destroyed) and the exception goes on.
template <class T, class Build>
PyObject* new_instance(PyTypeObject* type, Build&& build) {
    Ref obj = Ref::steal(alloc_instance(type));
    if (!obj) return nullptr;
    build(*object_as<T>(obj.get()));
    object_head(obj.get())->built = true;
    return obj.release();
}

namespace detail {

template <auto F>
struct MemberEntry;

template <class R, class... Args, R (*F)(PyObject*, Args...)>
struct MemberEntry<F> {
    static R run(PyObject* self, Args... args) noexcept {
        if (!check_built(self)) return failure_result<R>();
        return guarded([&] { return F(self, args...); });
    }
};

template <auto F, bool (*Is)(PyObject*)>
struct OperatorEntry;

template <class... Rest, PyObject* (*F)(PyObject*, PyObject*, Rest...), bool (*Is)(PyObject*)>
struct OperatorEntry<F, Is> {
    static PyObject* run(PyObject* left, PyObject* right, Rest... rest) noexcept {
        if (Is(left) && !check_built(left)) return nullptr;
        if (Is(right) && !check_built(right)) return nullptr;
        return guarded([&] { return F(left, right, rest...); });
    }
};

}  // namespace detail

// The entry of a class member whose first parameter is its receiver: a method,
// an attribute getter, or a slot (call, repr, comparison, attribute lookup,
// unary number operations). Refuses a receiver that is not built, then runs
// `F` with C++ exceptions stopped at the interpreter boundary.
template <auto F>
inline constexpr auto member_entry = &detail::MemberEntry<F>::run;

// The entry of a binary (or ternary) number slot, which the interpreter calls
// with the class's object on either side: every operand for which `Is` holds
// must be built.
template <auto F, bool (*Is)(PyObject*)>
inline constexpr auto operator_entry = &detail::OperatorEntry<F, Is>::run;

// The PyMethodDef entry of a METH_FASTCALL | METH_KEYWORDS method.
template <FastcallFn F>
PyCFunction fastcall_method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(member_entry<F>));
}

// The release of a class's objects: `Release` destroys the fields of a built
// object; an unbuilt one has none. The memory is freed either way. Objects of
// a `Collected` class (one with Py_TPFLAGS_HAVE_GC) are untracked first.
template <void (*Release)(PyObject*), bool Collected = false>
void dealloc_entry(PyObject* self) noexcept {
    if constexpr (Collected) PyObject_GC_UnTrack(self);
    try {
        if (object_head(self)->built) Release(self);
    } catch (...) {
        // Python code a release ran (a collection in an allocation) ended
        // the thread; the object is left to the exiting process.
        if (handling_forced_unwind()) park_for_exit();
        std::terminate();
    }
    free_instance(self);
}

// The cycle collector's visit of a class's objects: the type (an instance of
// a heap type keeps it alive), then, for a built object, what `Visit` visits.
template <int (*Visit)(PyObject*, visitproc, void*)>
int traverse_entry(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    if (!object_head(self)->built) return 0;
    return Visit(self, visit, arg);
}

// The cycle collector's clear of a class's objects; nothing for an unbuilt one.
template <int (*Clear)(PyObject*)>
int clear_entry(PyObject* self) noexcept {
    if (!object_head(self)->built) return 0;
    return guarded([&] { return Clear(self); });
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

// The fields that bind the use of a Scope, Tracer or Method to its creating
// thread. Releasing the object is not bound: any thread may release it, even
// after its creating thread has ended, and the release reads neither field.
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

// Takes the interpreter lock back for a thread that released it. While the
// interpreter shuts down, the lock ends a thread that asks for it (by a forced
// unwind through the caller's frames on some Python versions): such a thread
// parks here for good instead, with everything on its stack left in place for
// the process's exit, as the interpreter itself parks its threads on newer
// versions.
void restore_thread(PyThreadState* state) noexcept;

// Whether the interpreter is finalizing, when no thread but the finalizing one
// may run. Runs no Python code and nothing Python code can replace, so a
// deallocator may ask it; touches no exception state.
bool interpreter_finalizing() noexcept;

// Releases the interpreter lock for its lifetime and takes it back on every
// way out, unwinding included. No Python object may be touched meanwhile.
class AllowThreads {
public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;
    ~AllowThreads() { restore_thread(state_); }

private:
    PyThreadState* state_;
};

// Runs `release`, which frees memory and touches no Python object, without the
// interpreter lock when `large`, so that other threads run meanwhile; with it
// while the interpreter finalizes, when no other thread may run.
template <class Release>
void release_unlocked_if(bool large, Release&& release) {
    if (!large || interpreter_finalizing()) {
        release();
        return;
    }
    AllowThreads unlocked;
    release();
}

// ---- module attributes ----

// Appends `name` to the module's `__all__` (made when missing) and sets the
// attribute. Fatal "could not append __name__ to __all__" when the append fails.
bool add_public(PyObject* module, const char* name, PyObject* value);

}  // namespace kelto::py
