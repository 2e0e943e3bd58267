// Dependency flow of nodes and of function outputs, and a function's implicit
// inputs (its globals). A call is never crossed by walking the callee's body:
// its flow is the union of the flows of the arguments on which the callee's
// output depends, as the callee's own function-level flow says.
#include "graph/flow.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "base/fatal.h"
#include "base/sort_short.h"
#include "graph/graph.h"

namespace kelto {

// ---- FlowSet ----

FlowSet FlowSet::singleton(std::uint32_t column, std::uint32_t bound) {
    // Above the bound, a one-column sparse list. Otherwise the word count follows the column, not
    // the bound: column 70 gives 70/64+1 = 2 words, with bit 6 set in the second.
    if (bound > kDenseBound) return sparse({column});
    std::vector<std::uint64_t> words(column / 64 + 1, 0);
    words.back() = std::uint64_t{1} << (column % 64);
    return dense(std::move(words));
}

FlowSet FlowSet::dense(std::vector<std::uint64_t> words) {
    FlowSet s;
    s.form_ = Form::Dense;
    s.words_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(words));
    return s;
}

FlowSet FlowSet::sparse(std::vector<std::uint32_t> columns) {
    FlowSet s;
    s.form_ = Form::Sparse;
    s.columns_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(columns));
    return s;
}

// Empty for any other form, so callers such as union_of must check form() first.
std::span<const std::uint64_t> FlowSet::words() const {
    if (form_ != Form::Dense) return {};
    return *words_;
}

std::span<const std::uint32_t> FlowSet::columns() const {
    if (form_ != Form::Sparse) return {};
    return *columns_;
}

namespace {

void append_members(std::span<const std::uint64_t> words, std::vector<std::uint32_t>& out) {
    for (std::size_t w = 0; w < words.size(); ++w) {
        // `bits &= bits - 1` clears the lowest set bit, which countr_zero located; words go in
        // order, so members come out ascending. Words {0b101} give 0 and 2.
        for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            out.push_back(static_cast<std::uint32_t>(64 * w + std::countr_zero(bits)));
        }
    }
}

}  // namespace

std::vector<std::uint32_t> FlowSet::members() const {
    std::vector<std::uint32_t> out;
    switch (form_) {
        case Form::Empty: break;
        case Form::Dense: append_members(*words_, out); break;
        // Already ascending, since sparse arrays are kept strictly ascending.
        case Form::Sparse: out = *columns_; break;
    }
    return out;
}

// Compares array pointers; two Empty sets give false.
bool FlowSet::shares_storage_with(const FlowSet& other) const {
    if (form_ != other.form_) return false;
    if (form_ == Form::Dense) return words_ == other.words_;
    if (form_ == Form::Sparse) return columns_ == other.columns_;
    return false;
}

namespace {

// The union over `n` contributors fetched by `get(i)`.
template <class Get>
FlowSet union_of(std::size_t n, Get&& get) {
    const FlowSet* only = nullptr;
    std::size_t non_empty = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const FlowSet& s = get(i);
        if (s.is_empty()) continue;
        // Keeps the first non-empty set; with just one of them the result is a copy sharing its
        // array, and no new array is built.
        if (non_empty++ == 0) only = &s;
    }
    if (non_empty == 0) return FlowSet();
    if (non_empty == 1) return *only;

    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> columns;
    // Dense contributors are OR'd into words grown to the widest one; sparse ones are
    // concatenated; empty ones match neither branch.
    for (std::size_t i = 0; i < n; ++i) {
        const FlowSet& s = get(i);
        if (s.form() == FlowSet::Form::Dense) {
            std::span<const std::uint64_t> w = s.words();
            if (words.size() < w.size()) words.resize(w.size(), 0);
            for (std::size_t k = 0; k < w.size(); ++k) words[k] |= w[k];
        } else if (s.form() == FlowSet::Form::Sparse) {
            std::span<const std::uint32_t> c = s.columns();
            columns.insert(columns.end(), c.begin(), c.end());
        }
    }
    if (columns.empty()) return FlowSet::dense(std::move(words));
    // Any sparse contributor makes the result sparse: dense bits join as columns, then sort and
    // unique restore strict order. Dense {3} with sparse {3, 5000} gives [3,5000,3], then
    // [3,3,5000], then [3,5000].
    append_members(words, columns);
    sort_short(columns);
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return FlowSet::sparse(std::move(columns));
}

}  // namespace

FlowSet union_flows(std::span<const FlowSet* const> sets) {
    return union_of(sets.size(), [&](std::size_t i) -> const FlowSet& { return *sets[i]; });
}

// ---- FlowAnalysis ----

const FlowSet* FlowAnalysis::find(NodeId n) const {
    // The mark value is the node's position in the sorted cone, which is also its index into
    // sets_.
    if (!marks_.get().marked(n)) return nullptr;
    return &at(sets_, marks_.get().value(n));
}

const FlowSet& FlowAnalysis::set_of(NodeId n) const {
    const FlowSet* s = find(n);
    if (!s) fatal("a node of the cone");
    return *s;
}

// ---- the flow of a cone ----

namespace {

// Computes the set of every node of a sorted cone, in ascending order, so each
// operand, argument, bound value and global has its set before its user.
class ConeFlow {
public:
    // Keeps references to `wanted` and `marks`, which must outlive run.
    ConeFlow(const Graph& g, FlowMode mode, const SymbolColumns& wanted, std::uint32_t bound, const MarkSet& marks)
        : g_(g), mode_(mode), wanted_(wanted), bound_(bound), marks_(marks) {}

    // sets_[i] belongs to cone[i], matching the position sorted_cone stored as the mark, so
    // set_in_cone reads earlier entries; the vector is moved out, so one ConeFlow gives its sets
    // once.
    std::vector<FlowSet> run(std::span<const NodeId> cone) {
        sets_.reserve(cone.size());
        for (NodeId n : cone) sets_.push_back(node_flow(n));
        return std::move(sets_);
    }

private:
    const FlowSet& set_in_cone(NodeId n) const {
        // Fatal when the node is not marked in the cone.
        if (!marks_.marked(n)) fatal("in the cone");
        return at(sets_, marks_.value(n));
    }

    FlowSet operand_union(std::span<const NodeId> ops) const {
        return union_of(ops.size(), [&](std::size_t i) -> const FlowSet& { return set_in_cone(ops[i]); });
    }

    FlowSet node_flow(NodeId n) {
        const Node& rec = g_.node(n);
        switch (rec.kind()) {
            case NodeKind::Const: return FlowSet();
            case NodeKind::Sym: {
                std::uint32_t c = wanted_.find(SymbolId{rec.w1()});
                // A symbol outside `wanted` contributes nothing.
                return c == kNone ? FlowSet() : FlowSet::singleton(c, bound_);
            }
            case NodeKind::CallOutput: return call_flow(rec);
            default: break;
        }
        Operands ops = g_.operands(n);
        std::span<const NodeId> used = ops.as_slice();
        // In Differentiable mode a comparison yields an empty set, and a select drops its first
        // operand, keeping only its two branches.
        if (mode_ == FlowMode::Differentiable) {
            if (rec.kind() == NodeKind::Cmp) return FlowSet();
            if (rec.kind() == NodeKind::Select) used = used.subspan(1);
        }
        return operand_union(used);
    }

    FlowSet call_flow(const Node& rec) {
        std::uint32_t target = rec.w1();
        PoolRange args{rec.w2(), rec.w3()};
        CallTargetPair pair = g_.call_target_pair(target);
        BindingId b = g_.call_target_binding(target);
        Operands full = g_.call_args(target, args);
        GlobalsList globals = g_.func(pair.callee).globals(g_);
        std::span<const NodeId> params = full.as_slice();
        // The callee's columns are its parameters and then its globals: column j below
        // params.size() is argument j, and higher columns are the callee's global Sym nodes, which
        // sorted_cone reached by entering callees' globals.
        auto actual = [&](std::uint32_t j) -> NodeId {
            if (j < params.size()) return params[j];
            return at(*globals, j - params.size());
        };

        const CallSite key{pair.callee, b, args.start, args.len};
        auto it = sites_.find(key);
        // The sites_ memo is keyed by callee, binding and argument range, so calls sharing a site
        // ask func_flow once.
        if (it == sites_.end()) {
            std::vector<std::uint32_t> wanted_columns;
            auto n_columns = static_cast<std::uint32_t>(params.size() + globals->size());
            for (std::uint32_t j = 0; j < n_columns; ++j) {
                // Only columns whose actual node has a non-empty set can contribute. With two
                // parameters whose sets are {x} and {}, and one global whose set is {y}, the
                // wanted columns are [0,2].
                if (!set_in_cone(actual(j)).is_empty()) wanted_columns.push_back(j);
            }
            it = sites_.emplace(key, g_.func_flow(pair.callee, mode_, wanted_columns)).first;
        }
        const std::vector<ColumnList>& lists = *it->second;
        // An output index past the lists contributes nothing.
        if (pair.output >= lists.size()) return FlowSet();
        const std::vector<std::uint32_t>& columns = *lists[pair.output];
        // The call's set is the union of the sets of the actuals named by the callee output's
        // columns.
        return union_of(columns.size(), [&](std::size_t i) -> const FlowSet& { return set_in_cone(actual(columns[i])); });
    }

    const Graph& g_;
    FlowMode mode_;
    const SymbolColumns& wanted_;
    std::uint32_t bound_;
    const MarkSet& marks_;
    std::vector<FlowSet> sets_;
    std::unordered_map<CallSite, FuncFlow, CallSiteHash> sites_;
};

// The mode as the byte stored in flow memo keys.
std::uint8_t mode_byte(FlowMode mode) { return static_cast<std::uint8_t>(mode); }

}  // namespace

FlowAnalysis Graph::flow(std::span<const NodeId> roots, FlowMode mode, const SymbolColumns& wanted,
                         std::uint32_t bound) const {
    LocalMarkSet marks;
    std::vector<NodeId> order = sorted_cone(roots, marks.get());
    std::vector<FlowSet> sets = ConeFlow(*this, mode, wanted, bound, marks.get()).run(order);
    // The marks travel with the sets, because find maps a node to its position through them.
    return FlowAnalysis(std::move(marks), std::move(sets));
}

FuncFlow Graph::func_flow(FuncId fid, FlowMode mode, std::span<const std::uint32_t> columns) const {
    const Func& f = func(fid);
    std::uint32_t n_out = f.n_outputs();
    // The memo is keyed by mode and exact column list. A hit covering every output is returned; a
    // shorter hit, made before outputs were added, is extended from `first`.
    FuncFlow known = f.flow_memo_get(mode_byte(mode), columns);
    if (known && known->size() >= n_out) return known;
    if (!known && n_out == 0) fatal("all outputs known");
    std::uint32_t first = known ? static_cast<std::uint32_t>(known->size()) : 0;

    SymbolColumns wanted;
    std::uint32_t bound = 0;
    for (std::uint32_t c : columns) {
        wanted.set(param_symbol(fid, c), c);
        // The bound is the highest column plus one: columns [0,5] give bound 6, so the sets are
        // dense.
        bound = std::max(bound, c + 1);
    }
    std::vector<NodeId> roots;
    for (std::uint32_t i = first; i < n_out; ++i) {
        if (f.output(i).tag == OutputTag::Node) roots.push_back(NodeId{f.output(i).value});
    }

    std::optional<LocalMarkSet> marks;
    std::vector<FlowSet> sets;
    // With no columns or no new node outputs the cone is skipped; the new lists are then empty,
    // apart from FixedBody outputs, which list every requested column.
    if (!columns.empty() && !roots.empty()) {
        marks.emplace();
        std::vector<NodeId> order = sorted_cone(roots, marks->get());
        sets = ConeFlow(*this, mode, wanted, bound, marks->get()).run(order);
    }

    auto result = std::make_shared<std::vector<ColumnList>>();
    result->reserve(n_out);
    if (known) result->assign(known->begin(), known->end());
    for (std::uint32_t i = first; i < n_out; ++i) {
        const FuncOutput& out = f.output(i);
        std::vector<std::uint32_t> list;
        if (out.tag == OutputTag::Node) {
            if (!columns.empty()) {
                NodeId node{out.value};
                if (!marks || !marks->get().marked(node)) fatal("a node of the cone");
                list = at(sets, marks->get().value(node)).members();
            }
        } else if (out.tag == OutputTag::FixedBody) {
            list.assign(columns.begin(), columns.end());
        }
        result->push_back(std::make_shared<const std::vector<std::uint32_t>>(std::move(list)));
    }
    FuncFlow shared = std::move(result);
    // Concurrent callers may each compute this, and the last insert replaces the earlier one.
    f.flow_memo_insert(mode_byte(mode), columns, shared);
    return shared;
}

// Differentiable flow over every column (parameters, then globals). On a miss, every output's list
// is computed and stored at once.
ColumnList Graph::func_output_flow(FuncId fid, std::uint32_t output) const {
    const Func& f = func(fid);
    if (ColumnList cached = f.output_flow(output)) return cached;
    std::uint32_t n_columns = f.n_params() + static_cast<std::uint32_t>(f.globals(*this)->size());
    std::vector<std::uint32_t> all(n_columns);
    for (std::uint32_t c = 0; c < n_columns; ++c) all[c] = c;
    FuncFlow lists = func_flow(fid, FlowMode::Differentiable, all);
    for (std::size_t i = 0; i < lists->size(); ++i) f.set_output_flow(static_cast<std::uint32_t>(i), (*lists)[i]);
    ColumnList found = f.output_flow(output);
    // Fatal when `output` is past the function's outputs.
    if (!found) fatal("just found");
    return found;
}

// ---- columns of a function ----

GlobalsList Func::globals(const Graph& g) const {
    // The walk enters callees' globals, so symbols that callees read without parameters count too.
    // A Sym node counts when its symbol is not among the parameters, tested by binary search on a
    // sorted copy. The list is in node-id order; if another thread stored first, its list is
    // returned instead.
    if (std::optional<GlobalsList> cached = globals_.get()) return *cached;
    std::vector<NodeId> roots;
    for (const FuncOutput& o : outputs_) {
        if (o.tag == OutputTag::Node) roots.push_back(NodeId{o.value});
    }
    std::vector<SymbolId> sorted_params = params;
    std::sort(sorted_params.begin(), sorted_params.end());
    std::vector<NodeId> list;
    for (NodeId n : g.cone(roots, true)) {
        const Node& rec = g.node(n);
        if (rec.kind() != NodeKind::Sym) continue;
        if (!std::binary_search(sorted_params.begin(), sorted_params.end(), SymbolId{rec.w1()})) list.push_back(n);
    }
    std::sort(list.begin(), list.end());
    return globals_.set(std::make_shared<const std::vector<NodeId>>(std::move(list)));
}

bool Func::has_calls(const Graph& g) const {
    if (std::optional<bool> cached = has_calls_.get()) return *cached;
    bool found = false;
    // Only own outputs are walked and callee globals are not entered; the scan stops at the first
    // CallOutput.
    for (NodeId n : g.cone(own_output_nodes(), false)) {
        if (g.kind(n) == NodeKind::CallOutput) {
            found = true;
            break;
        }
    }
    return has_calls_.set(found);
}

SymbolId Graph::param_symbol(FuncId fid, std::uint32_t column) const {
    const Func& f = func(fid);
    // Columns past the parameters index the globals, each of which must be a Sym node.
    if (column < f.n_params()) return f.params[column];
    GlobalsList globals = f.globals(*this);
    const Node& rec = node(at(*globals, column - f.n_params()));
    if (rec.kind() != NodeKind::Sym) fatal("a global is a symbol");
    return SymbolId{rec.w1()};
}

}  // namespace kelto
