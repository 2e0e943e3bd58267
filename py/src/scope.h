// The state of one trace and the `Scope` class that hands it out.
//
// A `ScopeState` holds the scope's graph and the map of programs composed
// into it. The `Scope` and every `Tracer` and `Method` made from it share it
// by a reference count. All of them are used only on the thread that made the
// scope, so the graph's access check needs no atomics; but any thread may
// release one of them (the cycle collector runs on whichever thread allocates)
// while the scope's own thread works on its graph without the interpreter
// lock, so the count is atomic. Nothing in the state belongs to its thread:
// the graph keeps its own mark sets, and the per-thread pools and tables that
// work on it borrows go back to the working thread before the work returns.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "binding.h"
#include "graph/graph.h"

namespace kelto::py {

// A randomly seeded hasher for maps keyed by process-wide ids.
struct SeededHash {
    std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    std::size_t operator()(std::uint64_t key) const { return static_cast<std::size_t>(mix64(key ^ seed)); }
};

// Program id -> the function under which `compose` imported that program.
using ProgramMap = std::unordered_map<std::uint64_t, FuncId, SeededHash>;

class ScopeState {
public:
    ScopeState() : graph("the scope's graph"), programs("the scope's program map") {}
    ScopeState(const ScopeState&) = delete;
    ScopeState& operator=(const ScopeState&) = delete;

    AccessCell<Graph> graph;
    // Taken before the graph when both are needed.
    AccessCell<ProgramMap> programs;

private:
    friend class ScopeRef;
    std::atomic<std::size_t> refs_{0};
};

// One count of a ScopeState; the last count releases it. Counts are taken on
// the scope's own thread and dropped on any thread.
class ScopeRef {
public:
    ScopeRef() = default;
    static ScopeRef make() { return ScopeRef(new ScopeState()); }
    ScopeRef(const ScopeRef& o) : p_(o.p_) {
        // A new count is copied from one held, so the state cannot go meanwhile.
        if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    ScopeRef(ScopeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ScopeRef& operator=(ScopeRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ScopeRef() { delete take_last(); }

    // Gives up this count: the state when it was the last, for the caller to
    // delete, else null. Every use of the state through other counts happens
    // before the state is handed out.
    ScopeState* take_last() {
        ScopeState* p = std::exchange(p_, nullptr);
        if (p == nullptr || p->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return nullptr;
        return p;
    }

    ScopeState& operator*() const { return *p_; }
    ScopeState* operator->() const { return p_; }
    ScopeState* get() const { return p_; }

private:
    explicit ScopeRef(ScopeState* p) : p_(p) { p_->refs_.fetch_add(1, std::memory_order_relaxed); }
    ScopeState* p_ = nullptr;
};

// From this many nodes on, deleting a graph takes longer than handing the
// interpreter lock to another thread and back (about 1.6 ns a node here: 2.3
// ms for 1.4 million), so a scope's graph or a program that large is deleted
// without the lock.
constexpr std::uint32_t kUnlockedReleaseNodes = 1u << 16;

// Drops the count of a released Scope, Tracer or Method, on whichever thread
// releases it. The last count deletes the state; a large graph is deleted
// with the interpreter lock released, as it is closed, except while the
// interpreter finalizes, when no other thread may run.
void release_scope_ref(ScopeRef& ref);

// The node of a Python number in a scope's graph: the graph's NumberCache
// keyed by the raw bits, else a new constant of the canonical value.
NodeId cached_constant(ScopeState& state, double value);

// The Python object of a `Scope`.
struct ScopeObject : ObjectHead {
    std::vector<SymbolId> inputs;  // one per input handed out, repeats kept
    ScopeRef state;
    ThreadBound bound;
};

inline constexpr const char* kScopeFullName = "_kelto::Scope";

// Appends the node of each element of `outputs` (a list of tracers of this
// scope and numbers) to `nodes`; false with a Python exception set at the
// first element that is neither, a tracer of another scope, or one whose
// conversion raised.
bool output_nodes(ScopeState& state, PyObject* outputs, std::vector<NodeId>& nodes);

// Closes a scope over `outputs`: registers the function "program" in its graph,
// imports it into a fresh graph that becomes the program's symbolic form, and
// compiles the tape from the scope's graph; for a graph of thousands of nodes
// both at once, on this thread and a worker, with the interpreter lock
// released. A new Program object, or null with a Python exception set. The
// scope stays open.
PyObject* close_scope(PyObject* scope, std::vector<NodeId> outputs);

}  // namespace kelto::py
