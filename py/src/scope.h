// The state of one trace and the `Scope` class that hands it out.
//
// A `ScopeState` holds the scope's graph and the map of programs composed
// into it. The `Scope` and every `Tracer` and `Method` made from it share it
// by a single-thread reference count: all of them are bound to the thread that
// made the scope, so the count and the graph's access check need no atomics.
#pragma once

#include <Python.h>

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
    std::size_t refs_ = 0;
};

// One count of a ScopeState; the last count releases it. Used only on the
// scope's own thread.
class ScopeRef {
public:
    ScopeRef() = default;
    static ScopeRef make() { return ScopeRef(new ScopeState()); }
    ScopeRef(const ScopeRef& o) : p_(o.p_) {
        if (p_) ++p_->refs_;
    }
    ScopeRef(ScopeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ScopeRef& operator=(ScopeRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ScopeRef() {
        if (p_ && --p_->refs_ == 0) delete p_;
    }

    ScopeState& operator*() const { return *p_; }
    ScopeState* operator->() const { return p_; }
    ScopeState* get() const { return p_; }

private:
    explicit ScopeRef(ScopeState* p) : p_(p) { ++p_->refs_; }
    ScopeState* p_ = nullptr;
};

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
