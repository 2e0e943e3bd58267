// Compile time per graph node for graphs of 10^3 to 10^6 nodes, with the
// ratio of each size's cost per node to the smallest size's, and the split
// over the phases as the PhaseObserver reports it.
//
// Every phase does a fixed amount of work per node and operand, so the work
// per node is the same at every size (instruction counts per node agree within
// a few percent from 10^3 to 10^5 nodes). What the ratio shows beyond 1 is the
// memory hierarchy: the graph reads far operands at random, and the per-node
// tables of 10^3 nodes stay in the first-level cache while those of 10^6 nodes
// do not.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "compile/compile.h"
#include "graph/graph.h"
#include "bench_timing.h"

using namespace kelto;

namespace {

using bench::seconds_since;

// A fixed pseudo-random sequence, so every run compiles the same graphs.
struct Lcg {
    std::uint64_t s = 0x2545F4914F6CDD1Dull;
    std::uint32_t next(std::uint32_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((s >> 33) % n);
    }
};

struct Workload {
    Graph g;
    std::vector<NodeId> outputs;
    std::vector<SymbolId> inputs;
    std::vector<std::uint8_t> pure;
};

// About `n` nodes: mostly arithmetic on recent values (with single-use products
// and negations that fuse), some reads of far values, unary functions, small
// reductions and an occasional 3 x 3 system; every 64th value is an output.
void build(Workload& w, std::uint32_t n) {
    Graph& g = w.g;
    Lcg rng;
    std::vector<NodeId> vals;
    for (std::uint32_t i = 0; i < 32; ++i) {
        std::string name = "x";
        name += std::to_string(i);
        vals.push_back(g.sym(name));
        w.inputs.push_back(SymbolId{i});
        w.pure.push_back(i % 2);
    }
    auto recent = [&] { return vals[vals.size() - 1 - rng.next(std::min<std::uint32_t>(vals.size(), 8))]; };
    auto any = [&] { return vals[rng.next(static_cast<std::uint32_t>(vals.size()))]; };
    while (g.n_nodes() < n) {
        NodeId a = recent(), b = any();
        switch (rng.next(10)) {
            case 0:
            case 1: {
                NodeId m = g.mul(a, b);
                vals.push_back(g.add(m, recent()));
                break;
            }
            case 2: {
                NodeId ng = g.neg(b);
                vals.push_back(g.add(a, ng));
                break;
            }
            case 3: vals.push_back(g.mul(a, b)); break;
            case 4: vals.push_back(g.unary(UnaryKind::Sin, a)); break;
            case 5: vals.push_back(g.reduce(ReduceKind::Sum, {a, b, recent(), any()})); break;
            case 6: vals.push_back(g.mul(a, g.constant(1.0 + rng.next(100)))); break;
            case 7:
                if (rng.next(8) == 0) {
                    std::vector<NodeId> m, r;
                    for (int i = 0; i < 9; ++i) m.push_back(i % 4 == 0 ? g.add(g.constant(9.0), any()) : any());
                    for (int i = 0; i < 3; ++i) r.push_back(recent());
                    std::vector<NodeId> x = g.solve(m, r);
                    vals.insert(vals.end(), x.begin(), x.end());
                    break;
                }
                [[fallthrough]];
            default: vals.push_back(g.add(a, b)); break;
        }
        if (vals.size() % 64 == 0) w.outputs.push_back(vals.back());
    }
    w.outputs.push_back(vals.back());
}

class PhaseTimes final : public PhaseObserver {
public:
    void record(std::uint32_t level, std::string_view message) override {
        if (level != 0) return;
        std::string text(message);
        std::size_t colon = text.find(':');
        std::lock_guard<std::mutex> lock(mu_);
        ns[text.substr(0, colon)] += std::stod(text.substr(colon + 1));
    }
    bool enabled(std::uint32_t level) const override { return level == 0; }
    std::map<std::string, double> ns;

private:
    std::mutex mu_;
};

// The phases of one closing of a scope: the function registered, imported
// into a fresh graph, then compiled. The Python module runs the import and
// the compile of a large graph at once on two threads; here they run one
// after the other, each timed alone.
struct CloseTimes {
    double import_s = 0.0;
    double compile_s = 0.0;
    std::map<std::string, double> phase_ns;
};

CloseTimes close_scope(Graph& g, std::span<const NodeId> outputs, std::span<const SymbolId> inputs) {
    CloseTimes t;
    auto t0 = std::chrono::steady_clock::now();
    FuncId f = g.register_func("program", inputs, outputs);
    Graph source;
    Graph::ImportMemo memo;
    source.import_func(g, f, memo);
    t.import_s = seconds_since(t0);
    auto times = std::make_shared<PhaseTimes>();
    install_phase_observer(times);
    t0 = std::chrono::steady_clock::now();
    (void)compile_tape(g, outputs, inputs);
    t.compile_s = seconds_since(t0);
    install_phase_observer(nullptr);
    t.phase_ns = times->ns;
    return t;
}

std::string phase_text(const std::map<std::string, double>& ns) {
    std::string text;
    for (const auto& [label, v] : ns) text += " " + label.substr(5) + " " + std::to_string(v * 1e-6).substr(0, 6) + " ms";
    return text;
}

std::vector<NodeId> inputs_of(Graph& g, std::size_t count, std::vector<SymbolId>& symbols) {
    std::vector<NodeId> ids;
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back(g.sym("in" + std::to_string(symbols.size())));
        symbols.push_back(SymbolId{g.node(ids.back()).w1()});
    }
    return ids;
}

// The chain v = sin(v) * y + z, three nodes a link: every operand is the
// node just made or one of two inputs, so the cost per node should not grow
// with the length.
void chain_table(const std::vector<std::uint32_t>& sizes) {
    std::printf("\nchain v = sin(v) * y + z: close (import + compile) per node\n");
    std::printf("%10s %12s %12s %10s\n", "nodes", "import ns", "compile ns", "ratio");
    double base = 0.0;
    for (std::uint32_t n : sizes) {
        Graph g;
        std::vector<SymbolId> symbols;
        std::vector<NodeId> in = inputs_of(g, 3, symbols);
        NodeId v = in[0];
        while (g.n_nodes() < n) v = g.add(g.mul(g.unary(UnaryKind::Sin, v), in[1]), in[2]);
        NodeId outs[] = {v};
        CloseTimes best;
        best.import_s = best.compile_s = 1e30;
        for (int r = 0; r < std::max(3, static_cast<int>(1000000 / n)); ++r) {
            CloseTimes t = close_scope(g, outs, symbols);
            if (t.import_s + t.compile_s < best.import_s + best.compile_s) best = t;
        }
        double per_node = (best.import_s + best.compile_s) * 1e9 / g.n_nodes();
        if (base == 0.0) base = per_node;
        std::printf("%10u %12.1f %12.1f %10.2f\n", g.n_nodes(), best.import_s * 1e9 / g.n_nodes(),
                    best.compile_s * 1e9 / g.n_nodes(), per_node / base);
    }
}

// A traced k x k product and a traced n x n system: trace, import and
// compile, with the compile's phases.
void kernel_rows(std::uint32_t k, const std::vector<std::uint32_t>& systems) {
    std::printf("\nlarge kernels (seconds)\n");
    {
        Graph g;
        std::vector<SymbolId> symbols;
        std::vector<NodeId> a = inputs_of(g, std::size_t(k) * k, symbols), b = inputs_of(g, std::size_t(k) * k, symbols);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<NodeId> c;
        g.reserve(std::size_t(k) * k, std::size_t(k) * k * 2 * k);
        for (std::uint32_t i = 0; i < k; ++i) {
            for (std::uint32_t j = 0; j < k; ++j) {
                std::vector<NodeId> row, col(k);
                row.reserve(2 * k);
                row.assign(a.begin() + std::size_t(i) * k, a.begin() + std::size_t(i) * k + k);
                for (std::uint32_t r = 0; r < k; ++r) col[r] = b[j + std::size_t(r) * k];
                c.push_back(g.dot(std::move(row), std::move(col)));
            }
        }
        double trace = seconds_since(t0);
        CloseTimes t = close_scope(g, c, symbols);
        std::printf("matmul %u: trace %.3f import %.3f compile %.3f total %.3f (%.2f ns/operand);%s\n", k, trace,
                    t.import_s, t.compile_s, trace + t.import_s + t.compile_s,
                    (trace + t.import_s + t.compile_s) * 1e9 / (2.0 * k * k * k), phase_text(t.phase_ns).c_str());
    }
    double last = 0.0;
    for (std::uint32_t n : systems) {
        Graph g;
        std::vector<SymbolId> symbols;
        std::vector<NodeId> m = inputs_of(g, std::size_t(n) * n, symbols), r = inputs_of(g, n, symbols);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<NodeId> x = g.solve(m, r);
        double trace = seconds_since(t0);
        CloseTimes t = close_scope(g, x, symbols);
        double total = trace + t.import_s + t.compile_s;
        std::printf("solve %u: trace %.3f import %.3f compile %.3f total %.3f growth %.2f;%s\n", n, trace, t.import_s,
                    t.compile_s, total, last > 0.0 ? total / last : 0.0, phase_text(t.phase_ns).c_str());
        last = total;
    }
}

}  // namespace

// Optional arguments replace the default sizes.
int main(int argc, char** argv) {
    std::vector<std::uint32_t> sizes{1000, 10000, 100000, 1000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::uint32_t>(std::stoul(argv[i])));
    }
    double base = 0.0;
    std::printf("%10s %10s %12s %10s %8s\n", "nodes", "ops", "ns/node", "ratio", "reps");
    std::vector<std::map<std::string, double>> splits;
    for (std::uint32_t n : sizes) {
        Workload w;
        build(w, n);
        int reps = std::max(3, static_cast<int>(3000000 / n));
        double best = 1e30;
        std::size_t n_ops = 0;
        for (int r = 0; r < reps; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            Tape t = compile_tape(w.g, w.outputs, w.inputs, std::span<const std::uint8_t>(w.pure));
            best = std::min(best, seconds_since(t0));
            n_ops = t.ops.size();
        }
        // One more compile, observed, for the split over the phases.
        auto times = std::make_shared<PhaseTimes>();
        install_phase_observer(times);
        (void)compile_tape(w.g, w.outputs, w.inputs, std::span<const std::uint8_t>(w.pure));
        install_phase_observer(nullptr);
        splits.push_back(times->ns);

        double per_node = best * 1e9 / w.g.n_nodes();
        if (base == 0.0) base = per_node;
        std::printf("%10u %10zu %12.1f %10.2f %8d\n", w.g.n_nodes(), n_ops, per_node, per_node / base, reps);
    }
    std::printf("\nphase split (percent of one observed compile):\n%10s", "nodes");
    for (const auto& [label, ns] : splits[0]) std::printf(" %14s", label.c_str() + 5);
    std::printf("\n");
    for (std::size_t i = 0; i < splits.size(); ++i) {
        double total = 0.0;
        for (const auto& [label, ns] : splits[i]) total += ns;
        std::printf("%10u", sizes[i]);
        for (const auto& [label, ns] : splits[i]) std::printf(" %13.1f%%", 100.0 * ns / total);
        std::printf("\n");
    }
    chain_table({10000, 100000, 1000000});
    kernel_rows(512, {250, 500, 1000});
    return 0;
}
