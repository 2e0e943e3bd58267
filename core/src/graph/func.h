// A function registered in a graph: name, parameters, outputs with their keys,
// the partial-derivative index, and the caches that compiles and flow analyses
// fill through a shared reference to the graph.
//
// A Func holds mutexes, so the graph owns it at a stable address. Its record
// fields change only under exclusive access to the graph; its caches may be
// used by several threads at once, each behind its own lock, held for one
// lookup or one store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/sync.h"

namespace kelto {

class Graph;
// The interface through which call ops reach a compiled callee; defined with
// the function-body machinery.
class FunctionBody;

// Kind of a parameter: tag 0 ordinary, tag 2 pure (same value for every call
// instance). Tags 1 and 6 carry two payload words, 3, 4 and 7 one, the others
// none; equality compares only the words a tag carries.
struct ParamKind {
    std::uint32_t tag = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
};
bool param_kinds_eq(const ParamKind& x, const ParamKind& y);

// What an output is: a node of the graph, an output of the fixed body, or
// identically zero (then `value` means nothing).
enum class OutputTag : std::uint32_t { Node = 0, FixedBody = 1, Zero = 2 };
struct FuncOutput {
    OutputTag tag = OutputTag::Node;
    std::uint32_t value = 0;
};

// Why an output exists: tag 0 an own output, tag 8 the partial derivative of
// output `a` with respect to parameter `b`. Tags 1 to 7 are carried and
// compared only: 1 and 6 by both words, 2 to 5 by `a`, 7 by `a` and `byte`.
struct OutputKey {
    std::uint8_t tag = 0;
    std::uint8_t byte = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;

    static constexpr std::uint8_t kOwn = 0;
    static constexpr std::uint8_t kDerivative = 8;
    static OutputKey own() { return {}; }
    static OutputKey derivative(std::uint32_t output, std::uint32_t param) { return {kDerivative, 0, output, param}; }
    bool is_derivative() const { return tag == kDerivative; }
};
bool output_keys_eq(const OutputKey& x, const OutputKey& y);

// Per output of a Func: flag 1 when a body computes it, as its output
// `position`; flag 0 when it does not.
struct OutputMapEntry {
    std::uint32_t flag = 0;
    std::uint32_t position = 0;
};
using OutputMap = std::vector<OutputMapEntry>;

// One compiled body of a function with the outputs it computes.
struct BodyCacheEntry {
    OutputMap map;
    std::shared_ptr<const FunctionBody> body;
    std::uint64_t n_outputs = 0;  // the body's output count; bodies never change
};

struct BodyCache {
    PoisonMutex mutex;
    std::vector<BodyCacheEntry> entries;  // guarded by `mutex`
};

// Compiles `outputs` of a graph over `inputs` (a function's parameters, then
// its globals) into a body of outputs.size() outputs; `pure` (one byte per
// input) is absent when no input is pure. The tape compiler supplies it: the
// body cache sits below the compiler.
using BodyCompiler = std::shared_ptr<const FunctionBody> (*)(const Graph& graph, std::span<const NodeId> outputs,
                                                             std::span<const SymbolId> inputs,
                                                             std::optional<std::span<const std::uint8_t>> pure);

// The symbol of each global of a function; fatal for a global that is not a symbol.
std::vector<SymbolId> global_symbols(std::span<const NodeId> globals, const Graph& graph);
// A body's inputs: the parameters, then the global symbols.
std::vector<SymbolId> body_input_list(std::span<const SymbolId> params, std::span<const SymbolId> globals);
// One byte per body input: 1 for a pure parameter and for every global.
std::vector<std::uint8_t> body_pure_flags(std::span<const ParamKind> kinds, std::span<const SymbolId> globals);

// The dependency columns of one output, ascending, shared across threads.
using ColumnList = std::shared_ptr<const std::vector<std::uint32_t>>;
// One column list per output of a function, in output order.
using FuncFlow = std::shared_ptr<const std::vector<ColumnList>>;

// A value computed once and shared; unlike std::call_once it can be cleared.
// Concurrent first users may each compute it; the first stored value wins and
// everyone sees that one.
template <class T>
class OnceCell {
public:
    std::optional<T> get() const {
        auto guard = mutex_.lock();
        return value_;
    }
    // Stores `v` unless a value is there already; returns the stored value.
    T set(T v) const {
        auto guard = mutex_.lock();
        if (!value_) value_ = std::move(v);
        return *value_;
    }
    void clear() {
        auto guard = mutex_.lock();
        value_.reset();
    }

private:
    mutable PoisonMutex mutex_;
    mutable std::optional<T> value_;
};

using GlobalsList = std::shared_ptr<const std::vector<NodeId>>;

class Func {
public:
    // Every parameter starts as an ordinary (tag 0) parameter; no outputs yet.
    Func(std::string name, std::vector<SymbolId> params, std::shared_ptr<const FunctionBody> fixed_body = nullptr);
    Func(const Func&) = delete;
    Func& operator=(const Func&) = delete;
    ~Func();

    std::string name;  // UTF-8 bytes; part of the structural hash of its calls
    std::vector<SymbolId> params;  // may name one symbol twice
    std::vector<ParamKind> param_kinds;  // one per parameter
    // Computes the function without compiling its graph; the system never sets it.
    std::shared_ptr<const FunctionBody> fixed_body;

    std::uint32_t n_params() const { return static_cast<std::uint32_t>(params.size()); }
    std::uint32_t n_outputs() const { return static_cast<std::uint32_t>(outputs_.size()); }
    std::span<const FuncOutput> outputs() const { return outputs_; }
    std::span<const OutputKey> output_keys() const { return output_keys_; }
    const FuncOutput& output(std::uint32_t i) const;
    const OutputKey& output_key(std::uint32_t i) const;

    // Appends an output and returns its index. An own output (any key but a
    // derivative key) clears the globals and the has-calls cells, which are
    // defined over the own outputs.
    std::uint32_t add_output(OutputTag tag, std::uint32_t value, OutputKey key);
    // Replaces the key of output `index`, keeping the partial index in step.
    void set_output_key(std::uint32_t index, OutputKey key);
    // The output holding d output `a` / d parameter `b`, if one was added.
    std::optional<std::uint32_t> partial(std::uint32_t a, std::uint32_t b) const;

    // The node of every own output (a node output whose key is not a
    // derivative key), in output order.
    std::vector<NodeId> own_output_nodes() const;

    // ---- caches (usable through a shared reference) ----
    BodyCache& body_cache() const { return body_cache_; }

    // A body computing every requested output, with where each output of this
    // function sits among the body's (`graph` holds the function). The cached
    // body that covers the request with the fewest outputs wins, the earliest
    // on a tie; else `compile` builds one for the requested outputs in order
    // of first appearance (repeats and identically zero outputs left out) and
    // the cache keeps it. The lock is never held while compiling, so a
    // compile may ask for other bodies. An index past the outputs is fatal.
    std::pair<OutputMap, std::shared_ptr<const FunctionBody>> body_for_outputs(
        const Graph& graph, std::span<const std::uint32_t> requested, BodyCompiler compile) const;
    // Whether `entry` computes every requested output (an identically zero
    // output needs no body).
    bool covers(const BodyCacheEntry& entry, std::span<const std::uint32_t> requested) const;

    // Differentiable-mode columns of output `index` over all columns.
    ColumnList output_flow(std::uint32_t index) const;
    void set_output_flow(std::uint32_t index, ColumnList flow) const;

    FuncFlow flow_memo_get(std::uint8_t mode, std::span<const std::uint32_t> columns) const;
    void flow_memo_insert(std::uint8_t mode, std::span<const std::uint32_t> columns, FuncFlow result) const;

    // The Sym nodes that the outputs read without receiving them as parameters,
    // through calls too; ascending. Computed once per fill of its cell.
    GlobalsList globals(const Graph& g) const;
    // Whether the cone of the own outputs, not entering callees' globals,
    // holds a CallOutput node. Computed once per fill of its cell.
    bool has_calls(const Graph& g) const;
    // The cells as they stand, without computing anything.
    const OnceCell<GlobalsList>& globals_cell() const { return globals_; }
    const OnceCell<bool>& has_calls_cell() const { return has_calls_; }

private:
    struct MemoKey {
        std::uint8_t mode;
        std::vector<std::uint32_t> columns;
        friend bool operator==(const MemoKey&, const MemoKey&) = default;
    };
    struct MemoKeyHash {
        std::size_t operator()(const MemoKey& k) const;
    };
    struct PairHash {
        std::size_t operator()(std::uint64_t k) const;
    };

    std::vector<FuncOutput> outputs_;
    std::vector<OutputKey> output_keys_;
    // (a << 32 | b) -> output holding d output a / d parameter b
    std::unordered_map<std::uint64_t, std::uint32_t, PairHash> partial_index_;

    mutable BodyCache body_cache_;
    mutable PoisonMutex output_flows_mutex_;
    mutable std::vector<ColumnList> output_flows_;
    mutable PoisonMutex flow_memo_mutex_;
    mutable std::unordered_map<MemoKey, FuncFlow, MemoKeyHash> flow_memo_;
    OnceCell<GlobalsList> globals_;
    OnceCell<bool> has_calls_;
};

}  // namespace kelto
