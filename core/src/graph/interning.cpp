// The graph's store: tables, interning maps and the structural hash.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "base/fatal.h"
#include "graph/graph.h"
#include "semantics/semantics.h"

namespace kelto {
namespace {

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// Hashes the record's raw fields for node_map_ only: kind, op and w1 packed into one word, w2 and
// w3 into another. Operand ids enter directly, so this key is meaningful only within one graph,
// unlike structural_hash.
std::uint64_t record_word_hash(const Node& n) {
    // Unused fields are zero in every record, so all four words can be hashed.
    WordHasher h;
    h.add(static_cast<std::uint64_t>(n.kind()) | (static_cast<std::uint64_t>(n.op()) << 8) |
          (static_cast<std::uint64_t>(n.w1()) << 32));
    h.add(static_cast<std::uint64_t>(n.w2()) | (static_cast<std::uint64_t>(n.w3()) << 32));
    return h.h;
}

// The list_map_ key: hashes the raw ids, so it only finds an identical list already in this
// graph's pool.
std::uint64_t ids_word_hash(std::span<const NodeId> ids) { return list_word_hash(ids); }

// Records of these kinds get kUnhashed at intern time and are hashed later by settle_hash.
bool hashed_on_request(NodeKind kind) {
    return kind == NodeKind::Reduce || kind == NodeKind::Dot || kind == NodeKind::Solve;
}

// The operand list of a Reduce, Dot or Solve record.
PoolRange list_of(const Node& n) {
    // A Solve keeps its component index in w1, so its list range comes from system_range; Reduce
    // and Dot keep (start, len) in w1 and w2.
    return n.kind() == NodeKind::Solve ? system_range(n) : PoolRange{n.w1(), n.w2()};
}


// Views a plain table word atomically, so readers of a shared graph that settle the same entry at
// once do not race; relaxed order is enough because every writer stores the same value.
std::atomic_ref<std::uint64_t> shared_word(std::uint64_t& word) { return std::atomic_ref<std::uint64_t>(word); }

// Grows a table for `more` entries without giving up geometric growth.
constexpr std::size_t kPrefaultBytes = std::size_t{64} << 20;

// Asking for max(want, 2 * capacity) keeps growth geometric: with capacity 100, size 90 and 20
// more, want is 110 but 200 is reserved, so a series of small reserves does not reallocate each
// time.
template <class T, class A>
void reserve_more(std::vector<T, A>& v, std::size_t more) {
    std::size_t want = v.size() + more;
    if (want > v.capacity()) v.reserve(std::max(want, 2 * v.capacity()));
}

// The symbol_map_ key: the length first, then whole 8-byte words, then the zero-padded tail. The
// tail word is added even when nothing is left over, and the leading length keeps names that
// differ only in trailing zero bytes apart.
std::uint64_t bytes_word_hash(std::string_view s) {
    WordHasher h;
    h.add(s.size());
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h.add(w);
    }
    std::uint64_t tail = 0;
    // An empty view may have no storage at all: memcpy must not see its null pointer.
    if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
    h.add(tail);
    return h.h;
}

// Callee and output share one word and the binding takes the second, matching the three fields
// call_target compares.
std::uint64_t target_word_hash(FuncId callee, std::uint32_t output, BindingId binding) {
    WordHasher h;
    h.add(raw(callee) | (static_cast<std::uint64_t>(output) << 32));
    h.add(raw(binding));
    return h.h;
}

// Keys list_hash_map_ by the range's identity (binding, start, len), not by its contents;
// intern_list gives equal contents one range, so identity suffices for unbound lists.
std::uint64_t list_key_hash(BindingId binding, PoolRange args) {
    WordHasher h;
    h.add(raw(binding));
    h.add(args.start | (static_cast<std::uint64_t>(args.len) << 32));
    return h.h;
}

// The binding's values are keyed by their pool range and the positions by count and value, the
// same fields find_binding compares.
std::uint64_t binding_word_hash(FuncId callee, std::span<const std::uint32_t> positions, PoolRange values) {
    WordHasher h;
    h.add(raw(callee));
    h.add(values.start | (static_cast<std::uint64_t>(values.len) << 32));
    h.add(positions.size());
    for (std::uint32_t p : positions) h.add(p);
    return h.h;
}

std::uint32_t to_u32(std::size_t n) {
    // kNone marks an empty InternTable slot, so no id may reach it; growing past it ends the
    // program rather than wrapping.
    if (n >= kNone) fatal("table exceeds the u32 id range");
    return static_cast<std::uint32_t>(n);
}

// Seeds of the per-kind structural hashes.
constexpr std::uint64_t kConstSeed = 0x6a09e667f3bcc909ull;
// Applied in a second mixing round that only constants receive.
constexpr std::uint64_t kConstFinal = 0x084160217307451eull;
constexpr std::uint64_t kSymSeed = 0xa678d9daf251c133ull;
constexpr std::uint64_t kAddSeed = 0x44b05394719c3d48ull;
constexpr std::uint64_t kMulSeed = 0xe2e7cd4df0e6b95dull;
constexpr std::uint64_t kNegSeed = 0x811f470770313572ull;
constexpr std::uint64_t kPowiSeed = 0x1f56c0c0ef7bb187ull;
constexpr std::uint64_t kUnarySeed = 0xbd8e3a7a6ec62d9cull;
constexpr std::uint64_t kBinarySeed = 0x5bc5b433ee10a9b1ull;
constexpr std::uint64_t kCmpSeed = 0xf9fd2ded6d5b25c6ull;
constexpr std::uint64_t kSelectSeed = 0x9834a7a6eca5a1dbull;
constexpr std::uint64_t kReduceSeed = 0x366c21606bf01df0ull;
constexpr std::uint64_t kDotSeed = 0xe2c2311ba18cfd93ull;
constexpr std::uint64_t kSolveSeed = 0x72db14d36a85161aull;
constexpr std::uint64_t kCallSeed = 0x11128e8ce9cf922full;

}  // namespace

// value == 0.0 holds for both zeros, so -0.0 comes back as +0.0; every NaN payload collapses to
// kQuietNan.
double canonical_constant(double value) {
    if (std::isnan(value)) return kQuietNan;
    if (value == 0.0) return 0.0;
    return value;
}

namespace {

// Builds each chunk byte by byte in little-endian order, so the result does not depend on the
// machine's byte order. The chunk length is XORed into its top byte, so a short final chunk
// differs from the same bytes padded with zeros.
std::uint64_t hash_write(std::uint64_t state, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::size_t len = std::min<std::size_t>(8, bytes.size() - i);
        std::uint64_t w = 0;
        for (std::size_t j = 0; j < len; ++j) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + j])) << (8 * j);
        w ^= static_cast<std::uint64_t>(len) << 56;
        state = hash_combine(state, w);
    }
    return state;
}

}  // namespace

// A one-byte terminator chunk is folded after the name's chunks, giving the header's name hash.
std::uint64_t name_hash(std::string_view name) { return hash_write(hash_write(0, name), "\xff"); }

Graph::Graph() {
    constant(0.0);
    constant(1.0);
}

// A Const record keeps its index into values_ in w1.
std::optional<double> Graph::const_value(NodeId id) const {
    const Node& n = node(id);
    if (n.kind() != NodeKind::Const) return std::nullopt;
    return constant_value(n.w1());
}

// The end is computed in 64 bits, so a start near the top of u32 plus a length cannot wrap and
// slip under the check.
std::span<const NodeId> Graph::pool_slice(PoolRange range) const {
    std::uint64_t end = static_cast<std::uint64_t>(range.start) + range.len;
    check_range(range.start, end, pool_.size());
    return std::span<const NodeId>(pool_).subspan(range.start, range.len);
}

// Fixed-arity kinds return up to three ids inline, list kinds a borrowed pool view that dangles
// once the pool grows, and a bound call a vector it owns.
Operands Graph::operands(NodeId id) const {
    const Node& n = node(id);
    auto ids = [](std::initializer_list<std::uint32_t> words) {
        std::array<NodeId, 3> a{};
        std::size_t k = 0;
        for (std::uint32_t w : words) a[k++] = NodeId{w};
        return Operands::inline_ids(std::span<const NodeId>(a.data(), k));
    };
    switch (n.kind()) {
        case NodeKind::Const:
        case NodeKind::Sym: return Operands();
        case NodeKind::Neg:
        case NodeKind::Powi:
        case NodeKind::Unary: return ids({n.w1()});
        case NodeKind::Add:
        case NodeKind::Mul:
        case NodeKind::Binary:
        case NodeKind::Cmp: return ids({n.w1(), n.w2()});
        case NodeKind::Select: return ids({n.w1(), n.w2(), n.w3()});
        case NodeKind::Reduce:
        case NodeKind::Dot: return Operands::borrowed(pool_slice({n.w1(), n.w2()}));
        case NodeKind::Solve: return Operands::borrowed(pool_slice(system_range(n)));
        // A CallOutput keeps its call-target index in w1 and its argument range in w2 and w3; the
        // binding is found through the target.
        case NodeKind::CallOutput: {
            std::span<const NodeId> args = pool_slice({n.w2(), n.w3()});
            BindingId b = call_target_binding(n.w1());
            if (b == kNoBinding) return Operands::borrowed(args);
            std::span<const NodeId> bound = pool_slice(binding(b).values);
            std::vector<NodeId> all;
            all.reserve(args.size() + bound.size());
            all.insert(all.end(), args.begin(), args.end());
            all.insert(all.end(), bound.begin(), bound.end());
            return Operands::owned(std::move(all));
        }
    }
    fatal_unreachable("node kind");
}

// Names are compared against the stored strings only when the hash tag matches. A new name is
// appended, so symbol ids are dense and in order of first use.
SymbolId Graph::symbol(std::string_view name) {
    std::uint64_t h = bytes_word_hash(name);
    std::uint32_t s = symbol_map_.find(h, [&](std::uint32_t i) { return names_[i] == name; });
    if (s == kNone) {
        s = to_u32(names_.size());
        names_.emplace_back(name);
        symbol_map_.insert(h, s);
    }
    return SymbolId{s};
}

// The Sym record carries op 0 and the symbol id in w1, so one name always interns to one node.
NodeId Graph::sym(std::string_view name) { return intern(make_node(NodeKind::Sym, 0, raw(symbol(name)))); }

void Graph::prefetch_symbol(std::string_view name) const { symbol_map_.prefetch(bytes_word_hash(name)); }

void Graph::prefetch_node(const Node& record) const { node_map_.prefetch(record_word_hash(record)); }

// Keyed on bits, so -0.0 and each NaN payload get entries of their own. Each new values_ index
// yields a new Const record, so constant indices and Const nodes correspond one to one.
NodeId Graph::constant(double value) {
    std::uint64_t bits = bits_of(value);
    WordHasher wh;
    wh.add(bits);
    std::uint32_t c = const_map_.find(wh.h, [&](std::uint32_t i) { return bits_of(values_[i]) == bits; });
    if (c == kNone) {
        c = to_u32(values_.size());
        values_.push_back(value);
        const_map_.insert(wh.h, c);
    }
    return intern(make_node(NodeKind::Const, 0, c));
}

// The lookup uses the caller's raw bits, but the node is made from the canonical value:
// cached_constant(-0.0) adds its own numbers_ entry yet returns NodeId 0, the node of +0.0.
NodeId Graph::cached_constant(double value) {
    std::uint64_t bits = bits_of(value);
    WordHasher wh;
    wh.add(bits);
    std::uint32_t e = number_map_.find(wh.h, [&](std::uint32_t i) { return numbers_[i].bits == bits; });
    if (e != kNone) return numbers_[e].node;
    NodeId id = constant(canonical_constant(value));
    number_map_.insert(wh.h, to_u32(numbers_.size()));
    numbers_.push_back({bits, id});
    return id;
}

// hashes_ runs parallel to nodes_, so both are reserved by the same count.
void Graph::reserve(std::size_t nodes, std::size_t pool_ids, std::size_t symbols) {
    reserve_more(nodes_, nodes);
    reserve_more(hashes_, nodes);
    reserve_more(pool_, pool_ids);
    // A list pool of many megabytes is about to be written through: its pages
    // are faulted in at once.
    if (pool_ids * sizeof(NodeId) >= kPrefaultBytes) prefault_for_write(pool_.data() + pool_.size(), pool_ids * sizeof(NodeId));
    reserve_more(names_, symbols);
    node_map_.reserve(node_map_.size() + nodes);
    symbol_map_.reserve(symbol_map_.size() + symbols);
}

// The operands' hashes are read here, so they must already exist; for list kinds only the list's
// range is checked. hashes_ grows with nodes_, so every node id has a hash slot.
NodeId Graph::intern(const Node& record) {
    std::uint64_t h = record_word_hash(record);
    std::uint32_t found = node_map_.find(h, [&](std::uint32_t i) { return nodes_[i] == record; });
    if (found != kNone) return NodeId{found};
    std::uint64_t sh = kUnhashed;
    if (hashed_on_request(record.kind())) {
        pool_slice(list_of(record));  // the list must exist even though it is read later
    } else {
        sh = structural_hash(record);
    }
    // Checked before anything is appended, so an overflow ends the program with the tables still
    // consistent.
    std::uint32_t id = to_u32(nodes_.size());
    nodes_.push_back(record);
    hashes_.push_back(sh);
    node_map_.insert(h, id);
    return NodeId{id};
}

PoolRange Graph::intern_list(std::span<const NodeId> ids) {
    // Every id must name a node; the list's hash is worked out only when a call
    // names the list, so the ids are checked here.
    std::uint32_t highest = 0;
    // One pass finds the largest id; the per-id check, which names the offending id, runs only
    // when that pass finds one out of range.
    for (NodeId id : ids) highest = std::max(highest, raw(id));
    if (!ids.empty() && highest >= n_nodes()) {
        for (NodeId id : ids) check_index(raw(id), n_nodes());
    }
    std::uint64_t h = ids_word_hash(ids);
    std::uint32_t len = to_u32(ids.size());
    std::uint32_t found = list_map_.find(h, [&](std::uint32_t i) {
        PoolRange r = lists_[i];
        return r.len == len && std::equal(ids.begin(), ids.end(), pool_.begin() + r.start);
    });
    if (found != kNone) return lists_[found];
    // The ids may be a view of the pool itself, which the append below may move.
    std::vector<NodeId> copy;
    std::less<const NodeId*> before;
    // std::less gives a total order even over unrelated pointers, so testing whether the caller's
    // span lies inside the pool is well defined.
    if (!ids.empty() && !before(ids.data(), pool_.data()) && before(ids.data(), pool_.data() + pool_.size())) {
        copy.assign(ids.begin(), ids.end());
        ids = copy;
    }
    PoolRange range{to_u32(pool_.size()), len};
    // Ends the program if the pool's new end would leave the u32 range, before anything is
    // inserted.
    to_u32(pool_.size() + ids.size());
    pool_.insert(pool_.end(), ids.begin(), ids.end());
    list_map_.insert(h, to_u32(lists_.size()));
    lists_.push_back(range);
    // Every interned list gets an unbound list-hash entry holding the marker; call_list_hash works
    // out the real value on first request.
    record_call_list_hash(kNoBinding, range, kUnhashed);
    return range;
}

// hash_combine is not commutative, so reordering the ids changes the result.
std::uint64_t Graph::list_hash(std::span<const NodeId> ids) const {
    std::uint64_t h = 0;
    for (NodeId id : ids) h = hash_combine(h, hash(id));
    return h;
}

// Operands are interned before their users, so every waiting node this hash needs has a smaller id
// than `id`; the walk collects them, then settles them in ascending order, and `id` last.
std::uint64_t Graph::settle_hash(NodeId id) const {
    // The list nodes still waiting that this hash needs, reached through
    // waiting nodes only: a settled hash was made from settled operands. The
    // components of one system read one list, which is scanned once.
    auto waits = [this](NodeId n) {
        return shared_word(hashes_[raw(n)]).load(std::memory_order_relaxed) == kUnhashed &&
               hashed_on_request(nodes_[raw(n)].kind());
    };
    std::vector<std::uint32_t> waiting;
    std::vector<std::uint32_t> stack{raw(id)};
    std::unordered_set<std::uint32_t> seen;
    std::unordered_set<std::uint64_t> lists_read;
    while (!stack.empty()) {
        std::uint32_t i = stack.back();
        stack.pop_back();
        if (!seen.insert(i).second) continue;
        waiting.push_back(i);
        const Node& n = nodes_[i];
        // lists_read keys the range, so the components of one system, which share a list, scan
        // that list only once.
        if (!hashed_on_request(n.kind()) || !lists_read.insert(range_key(list_of(n))).second) continue;
        for (NodeId op : pool_slice(list_of(n))) {
            if (waits(op)) stack.push_back(raw(op));
        }
    }
    // Ascending ids settle operands before their users.
    std::sort(waiting.begin(), waiting.end());
    for (std::uint32_t i : waiting) {
        if (i == raw(id)) break;
        // A Solve settled earlier in this loop together with a sibling component is skipped.
        if (!waits(NodeId{i})) continue;  // settled with its system
        if (nodes_[i].kind() == NodeKind::Solve) {
            settle_components(i);
        } else {
            shared_word(hashes_[i]).store(structural_hash(nodes_[i]), std::memory_order_relaxed);
        }
    }
    // A hash still equal to the marker after this, such as a real hash that collides with it, is
    // computed here and stored.
    if (nodes_[raw(id)].kind() == NodeKind::Solve && waits(id)) settle_components(raw(id));
    // A hash equal to the marker is returned without being kept.
    std::uint64_t h = shared_word(hashes_[raw(id)]).load(std::memory_order_relaxed);
    if (h != kUnhashed) return h;
    h = structural_hash(nodes_[raw(id)]);
    shared_word(hashes_[raw(id)]).store(h, std::memory_order_relaxed);
    return h;
}

// n comes from the list length, n * n + n: for n = 3 the list holds 12 ids and solve_size(12) is
// 3.
void Graph::settle_components(std::uint32_t first) const {
    // The components of one system were interned one after another, component
    // k at (id of component 0) + k, unless an earlier call made some of them.
    const Node& rec = nodes_[first];
    const std::uint32_t n = solve_size(rec.w3());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;  // (id, component), waiting
    // base is the expected id of component 0. It is signed because first - k goes negative when
    // first is smaller than its component index.
    const std::int64_t base = std::int64_t{first} - rec.w1();
    for (std::uint32_t k = 0; k < n; ++k) {
        std::int64_t i = base + k;
        if (i < 0 || i >= std::int64_t{n_nodes()}) continue;
        const Node& c = nodes_[static_cast<std::size_t>(i)];
        if (c.kind() == NodeKind::Solve && c.w1() == k && c.w2() == rec.w2() && c.w3() == rec.w3() &&
            shared_word(hashes_[static_cast<std::size_t>(i)]).load(std::memory_order_relaxed) == kUnhashed) {
            parts.emplace_back(static_cast<std::uint32_t>(i), k);
        }
    }
    // The requested component may lie outside the expected run if an earlier call built it; it is
    // added so that it is always settled.
    if (std::none_of(parts.begin(), parts.end(), [&](const auto& p) { return p.first == first; })) {
        parts.emplace_back(first, rec.w1());
    }
    std::span<const NodeId> list = pool_slice({rec.w2(), rec.w3()});
    std::vector<std::uint64_t> operand_hashes;
    operand_hashes.reserve(list.size());
    // Each operand hash is read once for every component; called from settle_hash, the waiting
    // operands were settled beforehand.
    for (NodeId op : list) operand_hashes.push_back(hash(op));
    // Eight chains at a time: each step waits on the one before it, so
    // independent chains fill the multiplier that one chain leaves idle.
    constexpr std::size_t kLanes = 8;
    for (std::size_t at0 = 0; at0 < parts.size(); at0 += kLanes) {
        const std::size_t lanes = std::min(kLanes, parts.size() - at0);
        std::uint64_t h[kLanes] = {};
        // The seed matches structural_hash's Solve case, so every lane ends with exactly the hash
        // that case would give for its component.
        for (std::size_t j = 0; j < lanes; ++j) h[j] = mix64(parts[at0 + j].second + kSolveSeed);
        for (std::uint64_t v : operand_hashes) {
            // All eight lanes are folded so the inner trip count is fixed; only the first `lanes`
            // results are stored.
            for (std::size_t j = 0; j < kLanes; ++j) h[j] = hash_combine(h[j], v);
        }
        for (std::size_t j = 0; j < lanes; ++j) {
            shared_word(hashes_[parts[at0 + j].first]).store(h[j], std::memory_order_relaxed);
        }
    }
}

// Built from content alone: constants by bits, symbols and callees by name, never by ids. Add and
// Mul order their operand hashes, so a + b and b + a hash alike: with hashes 7 and 3 both fold
// seed with 3, then 7.
std::uint64_t Graph::structural_hash(const Node& n) const {
    auto H = [this](std::uint32_t id) { return hash(NodeId{id}); };
    auto fold_list = [this](std::uint64_t h, PoolRange r) {
        for (NodeId id : pool_slice(r)) h = hash_combine(h, hash(id));
        return h;
    };
    switch (n.kind()) {
        // Uses the stored bits, so the builders' canonicalisation is what makes equal values hash
        // alike.
        case NodeKind::Const: return mix64(mix64(bits_of(constant_value(n.w1())) + kConstSeed) + kConstFinal);
        case NodeKind::Sym: return mix64(name_hash(symbol_name(SymbolId{n.w1()})) + kSymSeed);
        case NodeKind::Add:
        case NodeKind::Mul: {
            std::uint64_t a = H(n.w1()), b = H(n.w2());
            std::uint64_t seed = n.kind() == NodeKind::Add ? kAddSeed : kMulSeed;
            return hash_combine(mix64(seed + std::min(a, b)), std::max(a, b));
        }
        case NodeKind::Neg: return mix64(H(n.w1()) + kNegSeed);
        case NodeKind::Powi:
            return hash_combine(mix64(static_cast<std::uint64_t>(n.exponent()) + kPowiSeed), H(n.w1()));
        case NodeKind::Unary: return hash_combine(mix64(n.op() + kUnarySeed), H(n.w1()));
        case NodeKind::Binary:
        case NodeKind::Cmp: {
            std::uint64_t seed = n.kind() == NodeKind::Binary ? kBinarySeed : kCmpSeed;
            return hash_combine(hash_combine(mix64(n.op() + seed), H(n.w1())), H(n.w2()));
        }
        // Condition, then-branch and else-branch are folded in order, so swapping the branches
        // changes the hash.
        case NodeKind::Select: return hash_combine(hash_combine(mix64(H(n.w1()) + kSelectSeed), H(n.w2())), H(n.w3()));
        case NodeKind::Reduce: return fold_list(mix64(n.op() + kReduceSeed), {n.w1(), n.w2()});
        // The list holds a then b back to back; it is folded whole from the unmixed seed.
        case NodeKind::Dot: return fold_list(kDotSeed, {n.w1(), n.w2()});
        case NodeKind::Solve: return fold_list(mix64(n.w1() + kSolveSeed), {n.w2(), n.w3()});
        // The callee enters by name and output, the arguments by the list hash recorded for
        // (binding, range); an unbound list is hashed here on first use, and a missing entry ends
        // the program.
        case NodeKind::CallOutput: {
            CallTargetPair t = call_target_pair(n.w1());
            std::optional<std::uint64_t> l = call_list_hash(call_target_binding(n.w1()), {n.w2(), n.w3()});
            if (!l) fatal_missing_key();
            std::uint64_t r = hash_combine(name_hash(func(t.callee).name), t.output);
            return hash_combine(mix64(r + kCallSeed), *l);
        }
    }
    fatal_unreachable("node kind");
}

// The new function's id is its index in funcs_; a null record ends the program.
FuncId Graph::add_func(std::unique_ptr<Func> f) {
    if (!f) fatal_assert("function record present");
    FuncId id{to_u32(funcs_.size())};
    funcs_.push_back(std::move(f));
    return id;
}

// target_pairs_ and target_bindings_ are parallel vectors indexed by target, so both are appended
// together.
std::uint32_t Graph::call_target(FuncId callee, std::uint32_t output, BindingId binding) {
    std::uint64_t h = target_word_hash(callee, output, binding);
    std::uint32_t t = target_map_.find(h, [&](std::uint32_t i) {
        return target_pairs_[i] == CallTargetPair{callee, output} && target_bindings_[i] == binding;
    });
    if (t != kNone) return t;
    t = to_u32(target_pairs_.size());
    target_pairs_.push_back({callee, output});
    target_bindings_.push_back(binding);
    target_map_.insert(h, t);
    return t;
}

// Values are compared as a pool range, which is enough because equal lists are interned to one
// range. A missed lookup yields the table's kNone as the id.
BindingId Graph::find_binding(FuncId callee, std::span<const std::uint32_t> positions, PoolRange values) const {
    std::uint32_t b = binding_map_.find(binding_word_hash(callee, positions, values), [&](std::uint32_t i) {
        const Binding& e = bindings_[i];
        return e.callee == callee && e.values == values &&
               std::equal(e.positions.begin(), e.positions.end(), positions.begin(), positions.end());
    });
    return BindingId{b};
}

// Inserts without looking first, so a caller checks find_binding beforehand or the table gains a
// duplicate key.
BindingId Graph::add_binding(Binding b) {
    BindingId id{to_u32(bindings_.size())};
    binding_map_.insert(binding_word_hash(b.callee, b.positions, b.values), raw(id));
    bindings_.push_back(std::move(b));
    return id;
}

// Only unbound entries are settled here, from the list's own contents; a bound entry returns
// whatever was recorded.
std::optional<std::uint64_t> Graph::call_list_hash(BindingId binding, PoolRange args) const {
    std::uint32_t e = list_hash_map_.find(list_key_hash(binding, args), [&](std::uint32_t i) {
        const ListHashEntry& x = list_hashes_[i];
        return x.binding == binding && x.args == args;
    });
    if (e == kNone) return std::nullopt;
    std::uint64_t h = shared_word(list_hashes_[e].hash).load(std::memory_order_relaxed);
    if (binding == kNoBinding && h == kUnhashed) {
        h = list_hash(pool_slice(args));
        shared_word(list_hashes_[e].hash).store(h, std::memory_order_relaxed);
    }
    return h;
}

void Graph::record_call_list_hash(BindingId binding, PoolRange args, std::uint64_t hash) {
    // The first hash recorded for a key stays. The lookup also settles an existing unbound entry
    // as a side effect.
    if (call_list_hash(binding, args)) return;
    list_hash_map_.insert(list_key_hash(binding, args), to_u32(list_hashes_.size()));
    list_hashes_.push_back({binding, args, hash});
}

}  // namespace kelto
