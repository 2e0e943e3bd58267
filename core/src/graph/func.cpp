/*
 * Implements the record side of Func: tag-aware equality for parameter kinds and output keys,
 * hashing for the flow memo and the partial index, and output bookkeeping. add_output always
 * routes the new key through set_output_key, so partial_index_ maps each derivative (output,
 * parameter) pair to the output that holds it. The output-flow list and the flow memo are each
 * read and written under their own mutex, and a store swaps the new value in so that the displaced
 * pointer is destroyed only after the guard has unlocked.
 */
#include "graph/func.h"

#include <algorithm>
#include <utility>

#include "base/fatal.h"
#include "graph/intern_table.h"

namespace kelto {

bool param_kinds_eq(const ParamKind& x, const ParamKind& y) {
    if (x.tag != y.tag) return false;
    switch (x.tag) {
        case 1:
        // Payload words that a tag does not carry are ignored, so two tag-0 kinds with different
        // `a` still compare equal.
        case 6: return x.a == y.a && x.b == y.b;
        case 3:
        case 4:
        case 7: return x.a == y.a;
        default: return true;
    }
}

// Tag 2 keys differing only in `b` compare equal; derivative keys compare both the output and the
// parameter.
bool output_keys_eq(const OutputKey& x, const OutputKey& y) {
    if (x.tag != y.tag) return false;
    switch (x.tag) {
        case 1:
        case 6:
        case OutputKey::kDerivative: return x.a == y.a && x.b == y.b;
        case 2:
        case 3:
        case 4:
        case 5: return x.a == y.a;
        case 7: return x.a == y.a && x.byte == y.byte;
        default: return true;
    }
}

// Mixes the mode, the count and then each column in order, so [1,2] and [2,1] are different keys,
// as they are for operator==.
std::size_t Func::MemoKeyHash::operator()(const MemoKey& k) const {
    WordHasher h;
    h.add(k.mode);
    h.add(k.columns.size());
    for (std::uint32_t c : k.columns) h.add(c);
    return static_cast<std::size_t>(h.h);
}

std::size_t Func::PairHash::operator()(std::uint64_t k) const {
    WordHasher h;
    h.add(k);
    return static_cast<std::size_t>(h.h);
}

namespace {

// Output index in the high 32 bits, parameter in the low ones: a=1, b=2 gives 2^32 + 2.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

}  // namespace

Func::Func(std::string name_, std::vector<SymbolId> params_, std::shared_ptr<const FunctionBody> fixed_body_)
    : name(std::move(name_)),
      params(std::move(params_)),
      param_kinds(params.size()),
      fixed_body(std::move(fixed_body_)) {}

Func::~Func() = default;

const FuncOutput& Func::output(std::uint32_t i) const { return at(outputs_, i); }
const OutputKey& Func::output_key(std::uint32_t i) const { return at(output_keys_, i); }

std::uint32_t Func::add_output(OutputTag tag, std::uint32_t value, OutputKey key) {
    if (!key.is_derivative()) {
        globals_.clear();
        has_calls_.clear();
    }
    auto index = static_cast<std::uint32_t>(outputs_.size());
    outputs_.push_back({tag, value});
    // A placeholder own key lets set_output_key find nothing to erase and then index the real key
    // as usual.
    output_keys_.push_back(OutputKey::own());
    set_output_key(index, key);
    return index;
}

void Func::set_output_key(std::uint32_t index, OutputKey key) {
    OutputKey& slot = at(output_keys_, index);
    // The old derivative pair is dropped before the new one is added, so re-keying an output
    // leaves no stale index entry.
    if (slot.is_derivative()) partial_index_.erase(pair_key(slot.a, slot.b));
    if (key.is_derivative()) partial_index_[pair_key(key.a, key.b)] = index;
    slot = key;
}

std::optional<std::uint32_t> Func::partial(std::uint32_t a, std::uint32_t b) const {
    auto it = partial_index_.find(pair_key(a, b));
    if (it == partial_index_.end()) return std::nullopt;
    return it->second;
}

std::vector<NodeId> Func::own_output_nodes() const {
    std::vector<NodeId> nodes;
    std::size_t n = std::min(outputs_.size(), output_keys_.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (outputs_[i].tag == OutputTag::Node && !output_keys_[i].is_derivative()) {
            nodes.push_back(NodeId{outputs_[i].value});
        }
    }
    return nodes;
}

ColumnList Func::output_flow(std::uint32_t index) const {
    auto guard = output_flows_mutex_.lock();
    if (index >= output_flows_.size()) return nullptr;
    return output_flows_[index];
}

void Func::set_output_flow(std::uint32_t index, ColumnList flow) const {
    ColumnList previous;  // released after the lock
    auto guard = output_flows_mutex_.lock();
    // Gaps before `index` are filled with null lists, which output_flow reports as not yet known.
    if (output_flows_.size() <= index) output_flows_.resize(static_cast<std::size_t>(index) + 1);
    previous = std::exchange(output_flows_[index], std::move(flow));
}

FuncFlow Func::flow_memo_get(std::uint8_t mode, std::span<const std::uint32_t> columns) const {
    MemoKey key{mode, {columns.begin(), columns.end()}};
    auto guard = flow_memo_mutex_.lock();
    auto it = flow_memo_.find(key);
    if (it == flow_memo_.end()) return nullptr;
    return it->second;
}

void Func::flow_memo_insert(std::uint8_t mode, std::span<const std::uint32_t> columns, FuncFlow result) const {
    MemoKey key{mode, {columns.begin(), columns.end()}};
    FuncFlow previous;
    auto guard = flow_memo_mutex_.lock();
    // Replaces any earlier entry for the same mode and columns, such as a shorter list made before
    // outputs were added.
    FuncFlow& slot = flow_memo_[std::move(key)];
    previous = std::exchange(slot, std::move(result));
}

}  // namespace kelto
