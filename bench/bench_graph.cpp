// Nodes built per second through the graph builders, fresh and as interning
// hits, beside std::unordered_map inserting and finding the same records.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/graph.h"
#include "bench_timing.h"

using namespace kelto;

namespace {

// Each chain adds 1048576 nodes; the rate lambda at the end divides by this count, so it must
// match what build_chain makes.
constexpr int kNodes = 1 << 20;
// The chain cycles through 64 symbols, x0 to x63, taken in order by index modulo 64.
constexpr int kSymbols = 64;
// Every timing keeps the minimum over 5 repetitions, each with a fresh Graph.
constexpr int kReps = 5;

using bench::seconds_since;

// A chain of alternating sums and products over a few inputs: every step
// makes a fresh node the first time and is an interning hit the second time.
NodeId build_chain(Graph& g, const std::vector<NodeId>& syms) {
    // Each step takes the previous result as an operand, so no two steps in one pass build the
    // same node; main checks this through the node count.
    NodeId acc = syms[0];
    for (int i = 0; i < kNodes; ++i) {
        // The step alternates add on even i with mul on odd i, so i = 0 builds add(x0, x0) and i =
        // 1 builds mul(that, x1).
        NodeId s = syms[static_cast<std::size_t>(i) % syms.size()];
        acc = (i & 1) ? g.mul(acc, s) : g.add(acc, s);
    }
    return acc;
}

// Key holds the 16 bytes that the map hashes and compares, one per chain node.
struct Key {
    std::uint64_t lo, hi;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        std::hash<std::uint64_t> h;
        // The hash of hi is multiplied by an odd constant before the xor, so that lo == hi does
        // not cancel to zero.
        return h(k.lo) ^ (h(k.hi) * 0x9e3779b97f4a7c15ull);
    }
};

// Copies the first sizeof(Key) = 16 bytes of the node's memory into the key.
Key key_of(const Node& n) {
    Key k;
    std::memcpy(&k, &n, sizeof k);
    return k;
}

struct Times {
    // Both fields start far above any real time, so the first std::min replaces them.
    double fresh = 1e30, hits = 1e30;
};

}  // namespace

int main() {
    Times graph_t, map_t;
    std::vector<Key> keys;
    std::uint64_t sink = 0;
    for (int rep = 0; rep < kReps; ++rep) {
        Graph g;
        std::vector<NodeId> syms;
        for (int i = 0; i < kSymbols; ++i) {
            std::string name = std::to_string(i);  // ("x" + to_string trips a GCC 12 -Wrestrict false positive)
            name.insert(name.begin(), 'x');
            syms.push_back(g.sym(name));
        }
        // Chain nodes get ids from first up to n_nodes() - 1, after the 64 symbol nodes.
        std::uint32_t first = g.n_nodes();

        auto t0 = std::chrono::steady_clock::now();
        NodeId a = build_chain(g, syms);
        graph_t.fresh = std::min(graph_t.fresh, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        NodeId b = build_chain(g, syms);
        graph_t.hits = std::min(graph_t.hits, seconds_since(t0));
        // The second pass must return the same id and add no node, so the count past first must be
        // exactly kNodes.
        if (a != b || g.n_nodes() - first != static_cast<std::uint32_t>(kNodes)) {
            std::fprintf(stderr, "chain did not intern\n");
            return 1;
        }

        // Keys are gathered only in the first repetition and are reused in later ones.
        if (keys.empty()) {
            for (std::uint32_t id = first; id < g.n_nodes(); ++id) keys.push_back(key_of(g.node(NodeId{id})));
        }
        std::unordered_map<Key, std::uint32_t, KeyHash> map;
        t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], static_cast<std::uint32_t>(i));
        map_t.fresh = std::min(map_t.fresh, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        // Adding the found values to sink keeps the lookups from being dropped; find is
        // dereferenced without a check, because every key was inserted just above.
        for (const Key& k : keys) sink += map.find(k)->second;
        map_t.hits = std::min(map_t.hits, seconds_since(t0));
    }
    // Millions of nodes per second; for example 0.05 s gives 1048576 / 0.05 / 1e6, about 20.97.
    auto rate = [](double s) { return kNodes / s / 1e6; };
    std::printf("graph builders vs std::unordered_map, %d nodes, best of %d (sink %llu)\n", kNodes, kReps,
                static_cast<unsigned long long>(sink % 10));
    std::printf("%-8s %14s %14s %8s\n", "", "builders Mn/s", "map Mn/s", "ratio");
    std::printf("%-8s %14.2f %14.2f %8.2f\n", "fresh", rate(graph_t.fresh), rate(map_t.fresh),
                map_t.fresh / graph_t.fresh);
    std::printf("%-8s %14.2f %14.2f %8.2f\n", "hits", rate(graph_t.hits), rate(map_t.hits), map_t.hits / graph_t.hits);
    std::printf("ratio = builder throughput / map throughput (above 1: builders faster)\n");
    return 0;
}
