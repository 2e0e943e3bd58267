// The hash-consed expression graph of one scope or of one program's symbolic
// form.
//
// Every table grows by appending only, so ids and pool ranges stay valid for
// the graph's life. Every distinct node record exists once, and each node keeps
// a structural hash computed from its content alone (never from ids), so the
// same expression hashes alike in every graph. A graph is used by one thread at
// a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/ids.h"
#include "base/isqrt.h"
#include "base/kinds.h"
#include "base/mix64.h"
#include "base/node.h"
#include "graph/flow.h"
#include "graph/func.h"
#include "graph/intern_table.h"
#include "graph/mark_set.h"
#include "graph/template_cache.h"

namespace kelto {

// NaN becomes the one quiet NaN (bits 0x7ff8000000000000), -0.0 becomes +0.0.
// Applied to every computed or user-supplied number before it becomes a constant.
double canonical_constant(double value);

// The structural hash's primitives besides mix64: the combining step, and the
// hash of a byte string (chunks of up to 8 bytes, then 0xFF). Inline:
// interning folds them over every operand of every list.
inline std::uint64_t hash_combine(std::uint64_t h, std::uint64_t v) {
    return mix64(h * kGoldenGamma + v + 0x6a09e667f3bcc909ull);
}
std::uint64_t name_hash(std::string_view name);

// c to the integer power n as the builders fold it (powi_eval, canonical);
// none when n leaves the i32 range or a zero is raised to a negative power.
std::optional<double> fold_powi(double c, std::int64_t n);

// The size n of the system in a Solve record's operand list, which holds the
// n x n matrix and then the n right-hand sides: floor(sqrt(list_len)).
inline std::uint32_t solve_size(std::uint32_t list_len) { return isqrt(list_len); }

// First half of a call target: which output of which function.
struct CallTargetPair {
    FuncId callee{};
    std::uint32_t output = 0;
    friend bool operator==(const CallTargetPair&, const CallTargetPair&) = default;
};

// One call in a graph: the CallOutput nodes of one call (one per output read)
// share their target's callee and binding and their argument range.
struct CallSite {
    FuncId callee{};
    BindingId binding = kNoBinding;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    friend bool operator==(const CallSite&, const CallSite&) = default;
};
struct CallSiteHash {
    std::size_t operator()(const CallSite& s) const {
        WordHasher h;
        h.add(raw(s.callee));
        h.add(raw(s.binding));
        h.add(s.start);
        h.add(s.count);
        return static_cast<std::size_t>(h.h);
    }
};

// A partial application of a callee. `slots` has one entry per callee
// parameter: bit 31 set and the index into `positions`/`values` for a bound
// one, else the parameter's index in the call's own argument list.
struct Binding {
    std::vector<std::uint32_t> positions;  // ascending, distinct
    std::vector<std::int32_t> slots;
    PoolRange values;
    FuncId callee{};
};

class Graph {
public:
    // Starts with the constants 0.0 and 1.0 as NodeId 0 and 1.
    Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    Graph(Graph&&) = default;
    Graph& operator=(Graph&&) = default;

    // ---- reading (every lookup by id is checked) ----
    std::uint32_t n_nodes() const { return static_cast<std::uint32_t>(nodes_.size()); }
    const Node& node(NodeId id) const { return at(nodes_, raw(id)); }
    NodeKind kind(NodeId id) const { return node(id).kind(); }
    // The structural hash; a list node's is worked out on first request.
    std::uint64_t hash(NodeId id) const {
        std::uint64_t h = std::atomic_ref<std::uint64_t>(at(hashes_, raw(id))).load(std::memory_order_relaxed);
        return h != kUnhashed ? h : settle_hash(id);
    }
    NodeId zero() const { return NodeId{0}; }
    NodeId one() const { return NodeId{1}; }

    std::uint32_t n_constants() const { return static_cast<std::uint32_t>(values_.size()); }
    double constant_value(std::uint32_t index) const { return at(values_, index); }
    // The value of a Const node, none for any other kind.
    std::optional<double> const_value(NodeId id) const;

    std::uint32_t n_symbols() const { return static_cast<std::uint32_t>(names_.size()); }
    std::string_view symbol_name(SymbolId id) const { return at(names_, raw(id)); }

    std::span<const NodeId> pool() const { return pool_; }
    // A view into the pool; it dangles when the pool grows.
    std::span<const NodeId> pool_slice(PoolRange range) const;

    // The operand ids of a node; a bound call lists its own arguments, then the
    // bound values.
    Operands operands(NodeId id) const;

    // Room for `nodes` more nodes, `pool_ids` more pool entries and `symbols`
    // more symbols, taken at once by callers that know what they are about to
    // build.
    void reserve(std::size_t nodes, std::size_t pool_ids, std::size_t symbols = 0);

    // ---- the store's primitives ----
    NodeId sym(std::string_view name);
    // The symbol of a name, entered on first use; sym(name) interns its node.
    SymbolId symbol(std::string_view name);
    // Hints that symbol(name), or intern(record), follows soon.
    void prefetch_symbol(std::string_view name) const;
    void prefetch_node(const Node& record) const;
    // Keys on the exact bit pattern: no canonicalisation here.
    NodeId constant(double value);
    NodeId intern(const Node& record);
    PoolRange intern_list(std::span<const NodeId> ids);
    // Hash of a record whose operands already exist.
    std::uint64_t structural_hash(const Node& record) const;
    // hash_combine over the stored hashes of the ids, from 0.
    std::uint64_t list_hash(std::span<const NodeId> ids) const;

    // The NumberCache: the constant node of a caller's number, found by the
    // number's raw bits, else made from its canonical value and remembered.
    NodeId cached_constant(double value);

    // ---- builders: fold constants, apply the fixed identities, then intern ----
    // There are no subtraction or division kinds: a - b is add(a, neg(b)) and
    // a / b is mul(a, powi(b, -1)). List arguments are taken by value: a caller
    // holding a pool view copies it before the pool can grow.
    NodeId add(NodeId a, NodeId b);
    NodeId mul(NodeId a, NodeId b);
    NodeId neg(NodeId a);
    NodeId powi(NodeId a, std::int64_t n);
    NodeId unary(UnaryKind kind, NodeId a);
    NodeId binary(BinaryKind kind, NodeId a, NodeId b);
    NodeId cmp(CmpKind kind, NodeId a, NodeId b);
    // t where c is nonzero or NaN, else e.
    NodeId select(NodeId c, NodeId t, NodeId e);
    NodeId reduce(ReduceKind kind, std::vector<NodeId> ids);
    // Sum of a[i] * b[i]; the lists must have one length.
    NodeId dot(std::vector<NodeId> a, std::vector<NodeId> b);
    // dot(a, b) of the two lists back to back: `ab` holds a, then b.
    NodeId dot_joined(std::span<const NodeId> ab);
    // Components of x in m x = r, m row-major n x n; m must have n * n entries.
    std::vector<NodeId> solve(std::vector<NodeId> m, std::vector<NodeId> r);

    // ---- functions, call targets, bindings ----
    std::uint32_t n_funcs() const { return static_cast<std::uint32_t>(funcs_.size()); }
    const Func& func(FuncId id) const { return *at(funcs_, raw(id)); }
    Func& func(FuncId id) { return *at(funcs_, raw(id)); }
    FuncId add_func(std::unique_ptr<Func> f);

    std::uint32_t n_call_targets() const { return static_cast<std::uint32_t>(target_pairs_.size()); }
    CallTargetPair call_target_pair(std::uint32_t target) const { return at(target_pairs_, target); }
    BindingId call_target_binding(std::uint32_t target) const { return at(target_bindings_, target); }
    // The index of the target (callee, output, binding), appended on first use.
    std::uint32_t call_target(FuncId callee, std::uint32_t output, BindingId binding);

    std::uint32_t n_bindings() const { return static_cast<std::uint32_t>(bindings_.size()); }
    const Binding& binding(BindingId id) const { return at(bindings_, raw(id)); }
    // kNoBinding when no binding with these contents exists.
    BindingId find_binding(FuncId callee, std::span<const std::uint32_t> positions, PoolRange values) const;
    // Appends a binding whose contents are not interned yet.
    BindingId add_binding(Binding b);

    // The list hash map: the hash of the argument list a CallOutput names, keyed
    // (binding or kNoBinding, start, len).
    std::optional<std::uint64_t> call_list_hash(BindingId binding, PoolRange args) const;
    // Records an entry unless one exists for the key.
    void record_call_list_hash(BindingId binding, PoolRange args, std::uint64_t hash);

private:
    // Stands in the hash table for a hash not worked out yet. The hash of a
    // Reduce, Dot or Solve node folds its whole operand list, and the n
    // components of one system share one list of n * n + n ids, so hashing
    // them when they are made would cost n^3 steps for an n x n system; they
    // are hashed when first asked for instead, the components of one system
    // together. The list hash of an interned list waits the same way until a
    // call names the list. A real hash equal to the marker is merely worked
    // out again at every request. Settling writes through atomic references,
    // so readers of a shared graph may settle the same entry at once: each
    // writes the one value it computes.
    static constexpr std::uint64_t kUnhashed = 0x5d1c0b3e8a7f6429ull;

    std::uint64_t settle_hash(NodeId id) const;
    // Hashes the Solve components over one system, starting at `first`, that
    // still wait, several chains at a time over the shared list.
    void settle_components(std::uint32_t first) const;

    struct NumberEntry {
        std::uint64_t bits;
        NodeId node;
    };
    struct ListHashEntry {
        BindingId binding;
        PoolRange args;
        std::uint64_t hash;
    };

    std::vector<Node> nodes_;
    mutable std::vector<std::uint64_t> hashes_;  // kUnhashed until settled
    std::vector<double> values_;
    // Operand lists run to gigabytes (a traced 512 x 512 product holds 2^28
    // ids): huge pages spare a fault per 4 KiB page while it fills and a TLB
    // miss per list read later.
    std::vector<NodeId, LargePageAllocator<NodeId>> pool_;
    std::vector<std::string> names_;
    std::vector<std::unique_ptr<Func>> funcs_;
    std::vector<CallTargetPair> target_pairs_;
    std::vector<BindingId> target_bindings_;
    std::vector<Binding> bindings_;
    std::vector<PoolRange> lists_;  // interned lists, in order of first interning
    std::vector<NumberEntry> numbers_;
    mutable std::vector<ListHashEntry> list_hashes_;  // unbound entries kUnhashed until settled

    InternTable node_map_;
    InternTable const_map_;
    InternTable number_map_;
    InternTable list_map_;
    InternTable list_hash_map_;
    InternTable symbol_map_;
    InternTable target_map_;
    InternTable binding_map_;

    // ==== functions, call sites, import, cones and dependency flow ====
    // (calls.cpp, compose.cpp, cone.cpp, flow.cpp)
public:
    // Registers a function with tag-0 parameters and one own output per node.
    FuncId register_func(std::string_view name, std::span<const SymbolId> params, std::span<const NodeId> outputs);
    // The CallOutput node of output `output` of `callee` called with `args` (one
    // id per unbound parameter). An identically zero output gives the zero node
    // and creates nothing.
    NodeId call_output(FuncId callee, std::uint32_t output, BindingId binding, PoolRange args);
    // The binding of `callee` with the given (position, value) pairs; for a
    // position given twice the smaller value id stays. kNoBinding for no pairs.
    BindingId intern_binding(FuncId callee, std::span<const std::pair<std::uint32_t, NodeId>> pairs);
    // A call's arguments expanded to one id per callee parameter: a view of the
    // pool when the target is unbound, a new list otherwise.
    Operands call_args(std::uint32_t target, PoolRange args) const;

    // Source FuncId -> destination FuncId for one top-level import.
    using ImportMemo = std::unordered_map<FuncId, FuncId>;
    // Copies function `f` of `src`, with its callees, into this graph through
    // the builders, so folding and hash-consing apply again; reuses an
    // identical function already here.
    FuncId import_func(const Graph& src, FuncId f, ImportMemo& memo);

    // The nodes the roots depend on in visit order, roots included: call
    // arguments and bound values, and the callees' globals when asked, never a
    // callee's body. Exactly the cone is marked in `set` afterwards.
    std::vector<NodeId> walk_cone(std::span<const NodeId> roots, MarkSet& set, bool enter_globals) const;
    // walk_cone with a set from the thread-local pool.
    std::vector<NodeId> cone(std::span<const NodeId> roots, bool enter_globals) const;
    // The cone, globals entered, in ascending order (an evaluation order); each
    // node marked with its index in the result.
    std::vector<NodeId> sorted_cone(std::span<const NodeId> roots, MarkSet& set) const;

    // The graph's own pool of mark sets, for code that holds the graph
    // exclusively while it adds nodes (the derivative sweeps).
    MarkSet take_mark_set() { return mark_sets_.take(); }
    void give_back_mark_set(MarkSet set) { mark_sets_.give_back(std::move(set)); }
    std::size_t idle_mark_sets() const { return mark_sets_.idle(); }

    // The tape compiler's cache of call templates, usable through a shared
    // reference by several compiling threads.
    const TemplateCache& templates() const { return *templates_; }

    // Node-level flow of the roots' cone against `wanted` (symbol -> column),
    // with columns below `bound`.
    FlowAnalysis flow(std::span<const NodeId> roots, FlowMode mode, const SymbolColumns& wanted,
                      std::uint32_t bound) const;
    // One column list per output of `f`, each over the requested columns of
    // `f` (parameters, then globals). Memoised in the Func.
    FuncFlow func_flow(FuncId f, FlowMode mode, std::span<const std::uint32_t> columns) const;
    // The differentiable-mode column list of output `output` over all columns.
    ColumnList func_output_flow(FuncId f, std::uint32_t output) const;
    // The symbol of column `column` of `f`: a parameter's, else a global's.
    SymbolId param_symbol(FuncId f, std::uint32_t column) const;
    // The node a call (target, argument range) passes for column `column` of
    // its callee: an argument, a bound value, or a global of the callee.
    NodeId call_arg(std::uint32_t target, PoolRange args, std::uint32_t column) const;

private:
    MarkSetPool mark_sets_;
    std::unique_ptr<TemplateCache> templates_ = std::make_unique<TemplateCache>();
};

// The call site of a CallOutput node; fatal for any other node.
CallSite call_site_of(const Graph& graph, const Node& node);

}  // namespace kelto
