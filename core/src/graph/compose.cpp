// Import of a function, with its callees, from one graph into another. Every
// node is rebuilt through the builders, so folding, identities and
// hash-consing apply again in the destination.
#include <algorithm>
#include <unordered_map>

#include "base/fatal.h"
#include "base/sort_ids.h"
#include "graph/graph.h"

namespace kelto {
namespace {


// Copies one function's cone. The source pool is read through fresh views
// only, and every list is copied before the destination grows, so importing a
// graph into itself is safe too.
class FuncImport {
public:
    FuncImport(Graph& dst, const Graph& src, Graph::ImportMemo& memo)
        : dst_(dst),
          src_(src),
          memo_(memo),
          nodes_(src.n_nodes(), NodeId{kNone}),
          symbols_(src.n_symbols(), NodeId{kNone}) {}

    NodeId mapped(NodeId n) const {
        NodeId m = at(nodes_, raw(n));
        if (m == NodeId{kNone}) fatal_missing_key();
        return m;
    }

    std::vector<NodeId> mapped_list(std::span<const NodeId> ids) const {
        std::vector<NodeId> out;
        out.reserve(ids.size());
        for (NodeId n : ids) out.push_back(mapped(n));
        return out;
    }

    // The destination's node for a source symbol, looked up by name once.
    NodeId symbol(SymbolId s) {
        NodeId& known = at(symbols_, raw(s));
        if (known == NodeId{kNone}) {
            const std::uint32_t early = ahead_.empty() ? kNone : at(ahead_, raw(s));
            known = early != kNone ? dst_.intern(make_node(NodeKind::Sym, 0, early)) : dst_.sym(src_.symbol_name(s));
        }
        return known;
    }

    void copy(NodeId n) {
        NodeId& slot = at(nodes_, raw(n));
        if (slot == NodeId{kNone}) slot = rebuild(n);
    }

    // The destination's Sym nodes of `symbols`, entered in their order.
    std::vector<NodeId> symbols(std::span<const SymbolId> symbols) {
        std::vector<NodeId> out;
        out.reserve(symbols.size());
        ahead(
            symbols.size(), [&](std::size_t i) { return raw(symbols[i]); },
            [&](std::size_t i) { out.push_back(symbol(symbols[i])); });
        return out;
    }

    // Copies the nodes of `order` in order, symbols ahead (see `ahead`) unless
    // the cone has calls: a callee's import enters its own symbols, which
    // would then come after symbols entered ahead of the call.
    void copy_all(std::span<const NodeId> order, bool has_calls) {
        if (has_calls) {
            for (NodeId n : order) copy(n);
            return;
        }
        ahead(
            order.size(),
            [&](std::size_t i) {
                const Node& rec = src_.node(order[i]);
                return rec.kind() == NodeKind::Sym ? rec.w1() : kNone;
            },
            [&](std::size_t i) {
                prefetch_copy(order, i);
                copy(order[i]);
            });
    }

private:
    // Runs step(0) .. step(count - 1), where step i may look up the source
    // symbol symbol_at(i) (kNone for none). Symbols are the one kind of lookup
    // that needs nothing from the steps before it, so the symbol table slot of
    // a symbol is loaded a few steps early, and the symbol entered and its
    // node's slot loaded a few steps later, still ahead of its step: the cache
    // misses of two large tables overlap with the steps in between. Symbols
    // are entered in the order of their steps all the same.
    template <class SymbolAt, class Step>
    void ahead(std::size_t count, SymbolAt&& symbol_at, Step&& step) {
        constexpr std::size_t kLoadAhead = 16;
        constexpr std::size_t kEnterAhead = 8;
        if (ahead_.empty()) ahead_.assign(src_.n_symbols(), kNone);
        auto at_step = [&](std::size_t i) -> std::uint32_t { return i < count ? symbol_at(i) : kNone; };
        for (std::size_t i = 0; i < kEnterAhead; ++i) enter_ahead(at_step(i));
        for (std::size_t i = 0; i < count; ++i) {
            if (std::uint32_t s = at_step(i + kLoadAhead); s != kNone) {
                dst_.prefetch_symbol(src_.symbol_name(SymbolId{s}));
            }
            enter_ahead(at_step(i + kEnterAhead));
            step(i);
        }
    }

    // Loads the table slot of the node that step i + kCopyAhead will most
    // likely intern, so that the cache miss of a large table overlaps the
    // steps in between. The guess: its record with the operands mapped, those
    // still to be copied in the window taken as new nodes in step order (a
    // step interns at most one node), Add and Mul operands ordered as their
    // builders order them. A wrong guess costs one useless load.
    void prefetch_copy(std::span<const NodeId> order, std::size_t i) const {
        constexpr std::size_t kCopyAhead = 8;
        if (i + kCopyAhead >= order.size()) return;
        const Node& rec = src_.node(order[i + kCopyAhead]);
        std::uint32_t w[3] = {0, 0, 0};
        std::size_t arity = 0;
        switch (rec.kind()) {
            case NodeKind::Neg:
            case NodeKind::Unary: arity = 1; break;
            case NodeKind::Add:
            case NodeKind::Mul:
            case NodeKind::Binary:
            case NodeKind::Cmp: arity = 2; break;
            case NodeKind::Select: arity = 3; break;
            default: return;
        }
        const std::uint32_t words[3] = {rec.w1(), rec.w2(), rec.w3()};
        for (std::size_t k = 0; k < arity; ++k) {
            const NodeId known = at(nodes_, words[k]);
            if (known != NodeId{kNone}) {
                w[k] = raw(known);
                continue;
            }
            std::size_t t = kCopyAhead;
            while (t > 0 && raw(order[i + t - 1]) != words[k]) --t;
            if (t == 0) return;
            w[k] = dst_.n_nodes() + static_cast<std::uint32_t>(t - 1);
        }
        if (rec.kind() == NodeKind::Add || rec.kind() == NodeKind::Mul) {
            if (w[0] > w[1]) std::swap(w[0], w[1]);
        }
        dst_.prefetch_node(make_node(rec.kind(), rec.op(), w[0], w[1], w[2]));
    }

    void enter_ahead(std::uint32_t s) {
        if (s == kNone || at(symbols_, s) != NodeId{kNone}) return;
        std::uint32_t& early = at(ahead_, s);
        if (early == kNone) early = raw(dst_.symbol(src_.symbol_name(SymbolId{s})));
        dst_.prefetch_node(make_node(NodeKind::Sym, 0, early));
    }

    NodeId rebuild(NodeId n) {
        const Node rec = src_.node(n);
        switch (rec.kind()) {
            case NodeKind::Const: return dst_.constant(src_.constant_value(rec.w1()));
            case NodeKind::Sym: return symbol(SymbolId{rec.w1()});
            case NodeKind::CallOutput: return rebuild_call(rec);
            default: break;
        }
        if (rec.kind() == NodeKind::Solve) return rebuild_solve(rec);
        // The operands of the fixed-arity kinds sit in the record's words.
        auto op = [&](std::uint32_t word) { return mapped(NodeId{word}); };
        switch (rec.kind()) {
            case NodeKind::Add: return dst_.add(op(rec.w1()), op(rec.w2()));
            case NodeKind::Mul: return dst_.mul(op(rec.w1()), op(rec.w2()));
            case NodeKind::Neg: return dst_.neg(op(rec.w1()));
            case NodeKind::Powi: return dst_.powi(op(rec.w1()), rec.exponent());
            case NodeKind::Unary: return dst_.unary(static_cast<UnaryKind>(rec.op()), op(rec.w1()));
            case NodeKind::Binary: return dst_.binary(static_cast<BinaryKind>(rec.op()), op(rec.w1()), op(rec.w2()));
            case NodeKind::Cmp: return dst_.cmp(static_cast<CmpKind>(rec.op()), op(rec.w1()), op(rec.w2()));
            case NodeKind::Select: return dst_.select(op(rec.w1()), op(rec.w2()), op(rec.w3()));
            default: break;
        }
        std::vector<NodeId> ops = mapped_list(src_.operands(n).as_slice());
        switch (rec.kind()) {
            case NodeKind::Reduce: return dst_.reduce(static_cast<ReduceKind>(rec.op()), std::move(ops));
            case NodeKind::Dot: return dst_.dot_joined(ops);
            default: break;
        }
        fatal_unreachable("node kind");
    }

    // The components of one system share their list: it is mapped and the
    // system rebuilt once, and every component takes its node from that.
    NodeId rebuild_solve(const Node& rec) {
        PoolRange system{rec.w2(), rec.w3()};
        auto it = systems_.find(range_key(system));
        if (it == systems_.end()) {
            std::vector<NodeId> ops = mapped_list(src_.pool_slice(system));
            std::size_t n = solve_size(static_cast<std::uint32_t>(ops.size()));
            std::vector<NodeId> rhs(ops.begin() + static_cast<std::ptrdiff_t>(n * n), ops.end());
            ops.resize(n * n);
            it = systems_.emplace(range_key(system), dst_.solve(std::move(ops), std::move(rhs))).first;
        }
        return at(it->second, rec.w1());
    }

    NodeId rebuild_call(const Node& rec) {
        CallTargetPair pair = src_.call_target_pair(rec.w1());
        BindingId b = src_.call_target_binding(rec.w1());
        FuncId callee = dst_.import_func(src_, pair.callee, memo_);

        PoolRange src_args{rec.w2(), rec.w3()};
        PoolRange args;
        auto it = arg_ranges_.find(range_key(src_args));
        if (it != arg_ranges_.end()) {
            args = it->second;
        } else {
            args = dst_.intern_list(mapped_list(src_.pool_slice(src_args)));
            arg_ranges_.emplace(range_key(src_args), args);
        }

        BindingId bound = kNoBinding;
        if (b != kNoBinding) {
            const Binding& sb = src_.binding(b);
            std::vector<NodeId> values = mapped_list(src_.pool_slice(sb.values));
            std::vector<std::pair<std::uint32_t, NodeId>> pairs;
            std::size_t n = std::min(sb.positions.size(), values.size());
            for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(sb.positions[i], values[i]);
            bound = dst_.intern_binding(callee, pairs);
        }
        return dst_.call_output(callee, pair.output, bound, args);
    }

    Graph& dst_;
    const Graph& src_;
    Graph::ImportMemo& memo_;
    std::vector<NodeId> nodes_;    // per source node: its copy, kNone until copied
    std::vector<NodeId> symbols_;  // per source symbol: its Sym node here, kNone until needed
    std::vector<std::uint32_t> ahead_;  // per source symbol: its symbol here once entered ahead, else kNone
    std::unordered_map<std::uint64_t, PoolRange> arg_ranges_;
    std::unordered_map<std::uint64_t, std::vector<NodeId>> systems_;  // per source system range
};

bool same_signature(const Func& g, const Func& f, std::span<const SymbolId> params,
                    std::span<const FuncOutput> outputs) {
    if (f.fixed_body || g.fixed_body) return false;
    if (!std::equal(g.params.begin(), g.params.end(), params.begin(), params.end())) return false;
    if (!std::equal(g.param_kinds.begin(), g.param_kinds.end(), f.param_kinds.begin(), f.param_kinds.end(),
                    param_kinds_eq)) {
        return false;
    }
    auto same_output = [](const FuncOutput& x, const FuncOutput& y) {
        return x.tag == y.tag && (x.tag == OutputTag::Zero || x.value == y.value);
    };
    if (!std::equal(g.outputs().begin(), g.outputs().end(), outputs.begin(), outputs.end(), same_output)) {
        return false;
    }
    return std::equal(g.output_keys().begin(), g.output_keys().end(), f.output_keys().begin(),
                      f.output_keys().end(), output_keys_eq);
}

}  // namespace

FuncId Graph::import_func(const Graph& src, FuncId fid, ImportMemo& memo) {
    if (auto it = memo.find(fid); it != memo.end()) return it->second;
    const Func& f = src.func(fid);

    FuncImport copy(*this, src, memo);
    std::vector<NodeId> roots;
    for (const FuncOutput& o : f.outputs()) {
        if (o.tag == OutputTag::Node) roots.push_back(NodeId{o.value});
    }
    // Ascending ids put every operand before its users.
    std::vector<NodeId> order = src.cone(roots, false);
    sort_distinct_ids(order, src.n_nodes());

    // The copies take about the room of the originals: one node each, and the
    // lists of list nodes (the components of a system share theirs).
    std::size_t list_ids = 0, symbols = 0;
    bool calls = false;
    std::uint64_t last_system = ~std::uint64_t{0};
    for (NodeId n : order) {
        const Node& rec = src.node(n);
        if (rec.kind() == NodeKind::Sym) ++symbols;
        if (rec.kind() == NodeKind::CallOutput) calls = true;
        if (rec.kind() == NodeKind::Reduce || rec.kind() == NodeKind::Dot) list_ids += rec.w2();
        if (rec.kind() == NodeKind::Solve && system_key(rec) != last_system) {
            list_ids += rec.w3();
            last_system = system_key(rec);
        }
    }
    // The parameters (most of them in the cone too) and the cone's symbols.
    reserve(order.size(), list_ids, std::max(symbols, f.params.size()));

    // Symbols match across graphs by name only; the parameters' come first.
    std::vector<SymbolId> params;
    params.reserve(f.params.size());
    for (NodeId n : copy.symbols(f.params)) {
        const Node& s = node(n);
        if (s.kind() != NodeKind::Sym) fatal_unreachable("sym yields a symbol");
        params.push_back(SymbolId{s.w1()});
    }
    copy.copy_all(order, calls);

    std::vector<FuncOutput> outputs;
    outputs.reserve(f.n_outputs());
    std::size_t next_root = 0;
    for (const FuncOutput& o : f.outputs()) {
        if (o.tag != OutputTag::Node) {
            outputs.push_back(o);
            continue;
        }
        if (next_root >= roots.size()) fatal("one per expression");
        outputs.push_back({OutputTag::Node, raw(copy.mapped(roots[next_root++]))});
    }

    for (std::uint32_t g = 0; g < n_funcs(); ++g) {
        if (same_signature(func(FuncId{g}), f, params, outputs)) {
            memo.emplace(fid, FuncId{g});
            return FuncId{g};
        }
    }

    FuncId id = add_func(std::make_unique<Func>(f.name, std::move(params), f.fixed_body));
    Func& created = func(id);
    created.param_kinds = f.param_kinds;
    for (std::uint32_t i = 0; i < f.n_outputs(); ++i) {
        created.add_output(outputs[i].tag, outputs[i].value, f.output_key(i));
    }
    memo.emplace(fid, id);
    return id;
}

}  // namespace kelto
