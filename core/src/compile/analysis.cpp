// The first phase: the cone of the outputs, its order, purity and the Mul/Neg
// nodes that an Add absorbs.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/idle_tables.h"
#include "base/sort_ids.h"
#include "compile/phases.h"
#include "graph/cone_walk.h"
#include "graph/graph.h"
#include "graph/intern_table.h"

namespace kelto {
namespace {

// Calls of one argument list.
using TripleSet = std::unordered_set<CallSite, CallInstanceHash, CallInstanceEq>;

// What the walk learns of one system: how many of its components the cone
// reaches, and, once the first is decided, their shared purity.
struct SystemUse {
    std::uint32_t components = 0;
    bool decided = false;
    std::uint8_t pure = 0;
};
using SystemUses = std::unordered_map<std::uint64_t, SystemUse>;

constexpr std::uint8_t kPureBit = 1;
constexpr std::uint8_t kFusableBit = 2;

CallSite triple_of(const Node& n, const Graph& graph) {
    return CallSite{FuncId{}, graph.call_target_binding(n.w1()), n.w2(), n.w3()};
}

// A call site with a binding or whose callee reads globals keeps its full
// argument list (bound values merged, then the globals); the globals of a
// callee met for the first time join the walk (an empty list when it has none).
void record_call_args(CompileAnalysis& a, const Graph& graph, const Node& n, std::vector<GlobalsList>& globals_of,
                      std::vector<NodeId>& pending) {
    const CallSite site = call_site_of(graph, n);
    GlobalsList& known = at(globals_of, raw(site.callee));
    if (!known) {
        known = graph.func(site.callee).globals(graph);
        pending.insert(pending.end(), known->begin(), known->end());
    }
    const GlobalsList& globals = known;
    if (site.binding == kNoBinding && globals->empty()) return;
    if (!a.call_args.contains(site)) {
        Operands args = graph.call_args(n.w1(), PoolRange{site.start, site.count});
        std::vector<NodeId> full(args.begin(), args.end());
        full.insert(full.end(), globals->begin(), globals->end());
        a.call_args.emplace(site, std::move(full));
    }
}

// The bits of the cone by node id. The analysis clears the ones it set when
// it ends; a fatal error that leaves it midway clears them all at once.
class ConeBits {
public:
    ConeBits(std::vector<std::uint64_t>& bits, std::uint32_t n_nodes) : bits_(bits), n_nodes_(n_nodes) {}
    ConeBits(const ConeBits&) = delete;
    ConeBits& operator=(const ConeBits&) = delete;
    ~ConeBits() {
        if (!cleared_) std::fill(bits_.begin(), bits_.end(), 0);
    }

    std::uint32_t n_nodes() const { return n_nodes_; }
    bool contains(NodeId id) const {
        const std::uint32_t i = raw(id);
        return i < n_nodes_ && ((bits_[i >> 6] >> (i & 63)) & 1) != 0;
    }
    void insert(NodeId id) { bits_[raw(id) >> 6] |= std::uint64_t{1} << (raw(id) & 63); }
    std::span<const std::uint64_t> words() const {
        return std::span<const std::uint64_t>(bits_).first((std::size_t{n_nodes_} + 63) / 64);
    }
    // Clears the words of `ids`, which must hold every id inserted.
    void clear(std::span<const NodeId> ids) {
        for (NodeId id : ids) bits_[raw(id) >> 6] = 0;
        cleared_ = true;
    }

private:
    std::vector<std::uint64_t>& bits_;
    std::uint32_t n_nodes_;
    bool cleared_ = false;
};

// The per-position tables reuse the thread's waiting vectors.
void adopt_tables(CompileAnalysis& a, AnalysisBuffers& b) {
    a.reachable = std::move(b.reachable);
    a.reachable.clear();
    a.pure = std::move(b.pure);
    a.fuse_into = std::move(b.fuse_into);
}

// The input position of each input symbol the graph has.
void record_inputs(AnalysisBuffers& b, const Graph& graph, std::span<const SymbolId> inputs) {
    for (std::uint32_t i = 0; i < inputs.size(); ++i) {
        std::uint32_t s = raw(inputs[i]);
        if (s < b.symbol_input.size() && s < graph.n_symbols()) {
            b.symbol_input[s] = i;
            b.symbols.insert(s);
        }
    }
}

// Reaches every node the outputs depend on, in no particular order, with the
// arguments of calls and the globals of their callees; counts the reached
// components of each system.
void walk_cone(CompileAnalysis& a, AnalysisBuffers& b, const Graph& graph, std::span<const NodeId> outputs,
               ConeBits& cone, SystemUses& systems) {
    TripleSet calls_walked;
    std::vector<GlobalsList> globals_of(graph.n_funcs());
    // The globals of a callee met in one walk are walked in the next; the walk
    // order does not matter, since the cone is sorted afterwards.
    std::vector<NodeId> pending(outputs.begin(), outputs.end());
    std::vector<NodeId> roots;
    while (!pending.empty()) {
        roots.swap(pending);
        pending.clear();
        walk_cone_unseen(
            roots,
            [&](NodeId id) {
                const Node& n = graph.node(id);
                // The arguments of one call are walked once however many of
                // its outputs are used.
                if (n.kind() == NodeKind::CallOutput) {
                    record_call_args(a, graph, n, globals_of, pending);
                    if (!calls_walked.insert(triple_of(n, graph)).second) return Operands();
                }
                // The components of one system share one list: walked once.
                if (n.kind() == NodeKind::Solve &&
                    ++systems.try_emplace(system_key(n), SystemUse{}).first->second.components > 1) {
                    return Operands();
                }
                return graph.operands(id);
            },
            [&](NodeId id) { return cone.contains(id); },
            [&](NodeId id) {
                if (!b.nodes.insert_new(raw(id))) return false;
                a.reachable.push_back(id);
                cone.insert(id);
                return true;
            });
    }
}

// Positions in ascending id order; the cone bits hold exactly the reached
// ids, so the sort takes linear time.
void number_positions(CompileAnalysis& a, AnalysisBuffers& b, const ConeBits& cone) {
    sort_distinct_ids(a.reachable, cone.n_nodes(), cone.words());
    const std::uint32_t n = a.n_positions();
    for (std::uint32_t p = 0; p < n; ++p) {
        b.node_pos[raw(a.reachable[p])] = p;
        b.node_bits[raw(a.reachable[p])] = 0;
    }
}

// Whether a node that reads its operands only may be pure: a symbol that is an
// input only when flagged pure (one that is not an input reads NaN: a constant).
bool leaf_may_be_pure(const CompileAnalysis& a, const Node& nd, std::span<const std::uint8_t> flags) {
    if (nd.kind() != NodeKind::Sym) return true;
    std::uint32_t in = a.input_of(SymbolId{nd.w1()});
    return in == kNone || (in < flags.size() && flags[in] != 0);
}

// A call reads its callee's globals too: its purity is that of its full
// argument list, when the site keeps one.
bool full_call_args_pure(const CompileAnalysis& a, const AnalysisBuffers& b, const Graph& graph, const Node& nd) {
    if (nd.kind() != NodeKind::CallOutput || a.call_args.empty()) return true;
    auto full = a.call_args.find(call_site_of(graph, nd));
    if (full == a.call_args.end()) return true;
    bool is_pure = true;
    for (NodeId arg : full->second) is_pure = is_pure && (b.node_bits[raw(arg)] & kPureBit) != 0;
    return is_pure;
}

// Purity and use counts in one pass over the operands: ascending positions
// decide operands before their users. The arguments of one call count once,
// whatever number of its outputs the cone reads.
void decide_purity(CompileAnalysis& a, AnalysisBuffers& b, const Graph& graph, std::span<const NodeId> outputs,
                   std::span<const std::uint8_t> flags, SystemUses& systems) {
    const std::uint32_t n = a.n_positions();
    std::vector<std::uint8_t>& is_output = b.is_output;
    is_output.assign(n, 0);
    for (NodeId o : outputs) is_output[a.position(o)] = 1;
    std::vector<std::uint32_t>& use_count = b.use_count;
    use_count.assign(n, 0);
    a.pure.assign(n, 0);
    // Without pure flags nothing is pure, and only operands that are a Mul or
    // Neg are counted: with none of those in the cone the operands teach
    // nothing and the pass skips them (a traced matrix product has 2^28).
    bool read_operands = a.pure_given;
    for (std::uint32_t p = 0; p < n && !read_operands; ++p) {
        const NodeKind k = graph.kind(a.reachable[p]);
        read_operands = k == NodeKind::Mul || k == NodeKind::Neg;
    }
    TripleSet calls_counted;
    for (std::uint32_t p = 0; p < n; ++p) {
        NodeId id = a.reachable[p];
        const Node& nd = graph.node(id);
        // Every reached component of a system reads the system's list: the
        // first one counts each operand once per component and decides the
        // purity that all of them share.
        SystemUse* system = nullptr;
        std::uint32_t weight = 1;
        if (nd.kind() == NodeKind::Solve) {
            system = &systems.find(system_key(nd))->second;
            if (system->decided) {
                a.pure[p] = system->pure;
                b.node_bits[raw(id)] = system->pure ? kPureBit : 0;
                continue;
            }
            weight = system->components;
        }
        const bool counted = nd.kind() != NodeKind::CallOutput || calls_counted.insert(triple_of(nd, graph)).second;
        // Only a Mul or Neg may be absorbed, so only theirs are counted; the
        // bits by id spare a position lookup per operand.
        std::uint8_t all_bits = kPureBit;
        if (read_operands) {
            for (NodeId op : graph.operands(id)) {
                const std::uint8_t bits = b.node_bits[raw(op)];
                if (counted && (bits & kFusableBit) != 0) use_count[b.node_pos[raw(op)]] += weight;
                all_bits &= bits;
            }
        }
        const bool is_pure =
            full_call_args_pure(a, b, graph, nd) && leaf_may_be_pure(a, nd, flags) && all_bits != 0;
        a.pure[p] = a.pure_given && is_pure ? 1 : 0;
        b.node_bits[raw(id)] = static_cast<std::uint8_t>(
            (a.pure[p] ? kPureBit : 0) | (nd.kind() == NodeKind::Mul || nd.kind() == NodeKind::Neg ? kFusableBit : 0));
        if (system != nullptr) {
            system->decided = true;
            system->pure = a.pure[p];
        }
    }
}

// An Add claims at most one single-use Mul or Neg, trying its smaller operand
// first.
void claim_fusions(CompileAnalysis& a, const AnalysisBuffers& b, const Graph& graph) {
    const std::uint32_t n = a.n_positions();
    a.fuse_into.assign(n, kNoPosition);
    for (std::uint32_t p = 0; p < n; ++p) {
        const Node& nd = graph.node(a.reachable[p]);
        if (nd.kind() != NodeKind::Add) continue;
        for (std::uint32_t operand : {nd.w1(), nd.w2()}) {
            std::uint32_t q = b.node_pos[operand];
            NodeKind k = graph.kind(NodeId{operand});
            if (!b.is_output[q] && b.use_count[q] == 1 && a.fuse_into[q] == kNoPosition &&
                (k == NodeKind::Mul || k == NodeKind::Neg)) {
                a.fuse_into[q] = p;
                break;
            }
        }
    }
}

}  // namespace

std::size_t CallInstanceHash::operator()(const CallSite& s) const {
    WordHasher h;
    h.add(raw(s.binding));
    h.add(s.start);
    h.add(s.count);
    return static_cast<std::size_t>(h.h);
}

std::unique_ptr<AnalysisBuffers> take_analysis_buffers(std::uint32_t n_nodes, std::uint32_t n_symbols) {
    std::unique_ptr<AnalysisBuffers> b = IdleTables<AnalysisBuffers>::take();
    b->nodes.reset(n_nodes);
    b->symbols.reset(n_symbols);
    if (b->node_pos.size() < n_nodes) b->node_pos.resize(n_nodes, kNone);
    if (b->node_bits.size() < n_nodes) b->node_bits.resize(n_nodes, 0);
    if (b->node_scratch.size() < n_nodes) b->node_scratch.resize(n_nodes, 0);
    if (b->cone_bits.size() < (std::size_t{n_nodes} + 63) / 64) b->cone_bits.resize((std::size_t{n_nodes} + 63) / 64, 0);
    if (b->symbol_input.size() < n_symbols) b->symbol_input.resize(n_symbols, kNone);
    return b;
}

void recycle_compile_buffers(std::unique_ptr<AnalysisBuffers> buffers) {
    IdleTables<AnalysisBuffers>::give(std::move(buffers));
}

void CompileAnalysis::release_buffers() {
    if (buffers_) {
        buffers_->reachable = std::move(reachable);
        buffers_->pure = std::move(pure);
        buffers_->fuse_into = std::move(fuse_into);
    }
    recycle_compile_buffers(std::move(buffers_));
}

CompileAnalysis& CompileAnalysis::operator=(CompileAnalysis&& other) {
    if (this != &other) {
        release_buffers();
        reachable = std::move(other.reachable);
        pure = std::move(other.pure);
        fuse_into = std::move(other.fuse_into);
        call_args = std::move(other.call_args);
        pure_given = other.pure_given;
        buffers_ = std::move(other.buffers_);
    }
    return *this;
}

CompileAnalysis::~CompileAnalysis() { release_buffers(); }

std::uint32_t CompileAnalysis::position(NodeId id) const {
    const AnalysisBuffers& b = *buffers_;
    std::uint32_t i = raw(id);
    if (!b.nodes.contains(i)) fatal_missing_key();
    return b.node_pos[i];
}

std::uint32_t CompileAnalysis::input_of(SymbolId s) const {
    const AnalysisBuffers& b = *buffers_;
    std::uint32_t i = raw(s);
    if (!b.symbols.contains(i)) return kNone;
    return b.symbol_input[i];
}

CompileAnalysis analyze_graph(const Graph& graph, std::span<const NodeId> outputs, std::span<const SymbolId> inputs,
                              std::optional<std::span<const std::uint8_t>> pure_flags) {
    CompileAnalysis a;
    a.buffers_ = take_analysis_buffers(graph.n_nodes(), graph.n_symbols());
    a.pure_given = pure_flags.has_value();
    AnalysisBuffers& b = *a.buffers_;
    adopt_tables(a, b);
    record_inputs(b, graph, inputs);
    ConeBits cone(b.cone_bits, graph.n_nodes());
    SystemUses systems;
    walk_cone(a, b, graph, outputs, cone, systems);
    number_positions(a, b, cone);
    decide_purity(a, b, graph, outputs, pure_flags.value_or(std::span<const std::uint8_t>{}), systems);
    claim_fusions(a, b, graph);
    cone.clear(a.reachable);
    return a;
}

}  // namespace kelto
