// Compiled tapes of random graphs compute what the graphs say.
//
// The oracle evaluates the graph node by node in id order; a small interpreter
// written here runs the tape, and the real interpreter runs it too. All use the
// shared scalar semantics, sum dot products in the dense kernels' documented
// lane order and solve linear systems by the one plain elimination (largest
// pivot, true divisions), so every value must match bit for bit.
// Work slots start as garbage, and between prolog and main part every slot
// past the state is clobbered and the impure inputs change, so a value read
// before it was written, read after it was overwritten, or carried from the
// prolog outside the state shows up as a wrong output.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "compile/compile.h"
#include "graph/graph.h"
#include "graph_reference.h"
#include "random_graph.h"
#include "semantics/semantics.h"
#include "tape/dump.h"
#include "tape/eval.h"

namespace kelto {
namespace {

constexpr double kGarbage = -7.25e77;

using test::compare_ref;
using test::dot_lanes;
using test::eliminate;
using test::powi_ref;

double dot_ref(std::span<const double> v) {
    std::size_t n = v.size() / 2;
    return dot_lanes(v.first(n), v.subspan(n));
}

// Every node's value; the inputs bind their symbols, any other symbol is NaN.
std::vector<double> eval_graph(const Graph& g, std::span<const SymbolId> inputs, std::span<const double> values) {
    std::vector<double> symbols(g.n_symbols(), std::nan(""));
    for (std::size_t i = 0; i < inputs.size(); ++i) symbols[raw(inputs[i])] = values[i];
    return test::GraphReference(g, test::Arithmetic::Kernels).values(g.n_nodes(), symbols);
}

class TapeRunner {
public:
    explicit TapeRunner(const Tape& t) : t_(t), work_(t.n_slots, kGarbage) {}

    void run(std::span<const double> inputs, std::size_t from, std::size_t to) {
        in_ = inputs;
        for (std::size_t i = from; i < to; ++i) step(i);
    }
    void clobber_past_state() {
        for (std::size_t s = t_.state_len; s < work_.size(); ++s) work_[s] = kGarbage;
    }
    double read(ValueRef r) const {
        if (r.is_input()) return r.index() < in_.size() ? in_[r.index()] : std::nan("");
        EXPECT_LT(r.index(), work_.size());
        return work_.at(r.index());
    }

private:
    std::vector<double> list(std::uint32_t start, std::uint32_t count) const {
        std::vector<double> v;
        for (std::uint32_t j = 0; j < count; ++j) v.push_back(read(ValueRef{t_.pool.at(start + j)}));
        return v;
    }
    std::vector<double> block(BlockOperand b, std::uint32_t count) const {
        std::vector<double> v;
        for (std::uint32_t j = 0; j < count; ++j) {
            switch (b.mode) {
                case BlockMode::InputRun: v.push_back(read(ValueRef::input(b.start + j))); break;
                case BlockMode::PoolList: v.push_back(read(ValueRef{t_.pool.at(b.start + j)})); break;
                case BlockMode::WorkRun: v.push_back(read(ValueRef::slot(b.start + j))); break;
            }
        }
        return v;
    }

    // Output i becomes a - p, a + p or -p by its word; with bit 2 the addend is
    // another output's plain product, else the addend block's element i.
    void epilogue(AddendMode mode, std::uint32_t addend_start, std::uint32_t words_start, std::vector<double>& out) {
        if (mode == AddendMode::NoEpilogue) return;
        const auto n = static_cast<std::uint32_t>(out.size());
        std::vector<double> addend(n, std::nan(""));
        if (mode != AddendMode::EpilogueOnly) addend = block({static_cast<BlockMode>(mode), addend_start}, n);
        const std::vector<double> plain = out;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t w = t_.pool.at(words_start + i);
            double a = (w & 4) ? plain.at(w >> 3) : addend[i];
            switch (w & 3) {
                case 1: out[i] = a - plain[i]; break;
                case 2: out[i] = plain[i] + a; break;
                case 3: out[i] = -plain[i]; break;
                default: break;
            }
        }
    }

    void step(std::size_t i) {
        const TapeOp& op = t_.ops[i];
        std::uint32_t d = t_.dst[i];
        auto put = [&](std::uint32_t k, double x) { work_.at(d + k) = x; };
        auto r = [&](std::size_t j) { return read(op.operand(j)); };
        switch (op.kind()) {
            case OpKind::Const: put(0, op.const_value()); break;
            case OpKind::Add: put(0, r(0) + r(1)); break;
            case OpKind::Mul: put(0, r(0) * r(1)); break;
            case OpKind::MulAdd: put(0, r(0) * r(1) + r(2)); break;
            case OpKind::Sub: put(0, r(0) - r(1)); break;
            case OpKind::Neg: put(0, -r(0)); break;
            case OpKind::Powi: put(0, powi_ref(r(0), op.powi_exponent())); break;
            case OpKind::Unary: put(0, unary_eval(op.unary_kind(), r(0))); break;
            case OpKind::Binary: put(0, binary_eval(op.binary_kind(), r(0), r(1))); break;
            case OpKind::Cmp: put(0, compare_ref(op.cmp_kind(), r(0), r(1))); break;
            case OpKind::Select: {
                double c = r(0);
                put(0, (c != 0.0 || std::isnan(c)) ? r(1) : r(2));
                break;
            }
            case OpKind::Reduce: put(0, reduce_values(op.reduce_kind(), list(op.list_start(), op.list_count()))); break;
            case OpKind::Dot: put(0, dot_ref(list(op.list_start(), 2 * op.list_count()))); break;
            case OpKind::Gemv: {
                GemvOp g = op.as_gemv();
                std::vector<double> a = block(g.a, g.rows * g.cols), x = block(g.x, g.cols);
                std::vector<double> out(g.rows);
                for (std::uint32_t r = 0; r < g.rows; ++r) {
                    out[r] = dot_lanes(std::span(a).subspan(r * g.cols, g.cols), x);
                }
                epilogue(g.addend, g.addend_start, g.words_start, out);
                for (std::uint32_t r = 0; r < g.rows; ++r) put(r, out[r]);
                break;
            }
            case OpKind::Gemm: {
                GemmOp g = op.as_gemm();
                std::vector<double> a = block(g.a, g.m * g.k), b = block(g.b, g.n * g.k);
                std::vector<double> out(g.m * g.n);
                for (std::uint32_t i = 0; i < g.m; ++i) {
                    for (std::uint32_t j = 0; j < g.n; ++j) {
                        out[i * g.n + j] = dot_lanes(std::span(a).subspan(i * g.k, g.k), std::span(b).subspan(j * g.k, g.k));
                    }
                }
                epilogue(g.addend, g.addend_start, g.words_start, out);
                for (std::uint32_t k = 0; k < out.size(); ++k) put(k, out[k]);
                break;
            }
            case OpKind::Solve: {
                SolveOp s = op.as_solve();
                std::vector<double> a = block(s.a, s.n * s.n * s.batch), b = block(s.b, s.n * s.nrhs * s.batch);
                // The result block never overlaps what the op reads in place.
                for (std::uint32_t m = 0; m < s.batch; ++m) {
                    std::vector<double> am(a.begin() + m * s.n * s.n, a.begin() + (m + 1) * s.n * s.n);
                    for (std::uint32_t k = 0; k < s.nrhs; ++k) {
                        std::uint32_t sys = m * s.nrhs + k;
                        std::vector<double> bk(b.begin() + sys * s.n, b.begin() + (sys + 1) * s.n);
                        std::vector<double> x = eliminate(am, bk, s.n);
                        for (std::uint32_t c = 0; c < s.n; ++c) put(sys * s.n + c, x[c]);
                    }
                }
                break;
            }
            default: ADD_FAILURE() << "unexpected op " << int(op.kind());
        }
    }

    const Tape& t_;
    std::vector<double> work_;
    std::span<const double> in_;
};

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(CompileOracle, RandomGraphsEvaluateAsTheGraphSays) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    std::ptrdiff_t products = 0, gemms = 0, folded = 0;
    for (int round = 0; round < 300; ++round) {
        test::RandomGraph r = test::make_random_graph(rng);
        std::size_t n_in = r.inputs.size();
        std::vector<std::uint8_t> pure(n_in);
        for (auto& p : pure) p = rng() % 2;
        bool with_flags = round % 3 != 0;
        std::optional<std::span<const std::uint8_t>> flags;
        if (with_flags) flags = std::span<const std::uint8_t>(pure);
        Tape t = compile_tape(r.g, r.outputs, r.inputs, flags);
        ASSERT_EQ(t.dst.size(), t.ops.size());
        if (!with_flags) {
            EXPECT_EQ(t.prolog_len, 0u);
        }

        // The prolog sees inputs a; the main part sees a's pure inputs and b's others.
        std::vector<double> a(n_in), b(n_in), mixed(n_in);
        for (std::size_t i = 0; i < n_in; ++i) {
            a[i] = val(rng);
            b[i] = val(rng);
            mixed[i] = with_flags && pure[i] ? a[i] : b[i];
        }
        TapeRunner run(t);
        run.run(a, 0, t.prolog_len);
        run.clobber_past_state();
        run.run(mixed, t.prolog_len, t.ops.size());

        std::vector<double> expected = eval_graph(r.g, r.inputs, mixed);
        for (std::size_t o = 0; o < r.outputs.size(); ++o) {
            bool ok = same(run.read(t.outputs[o]), expected[raw(r.outputs[o])]);
            ASSERT_TRUE(ok) << "round " << round << " output " << o << "\n" << dump_tape(t);
        }

        // The real interpreter: whole runs, and the prolog on other inputs
        // followed by the main part over a clobbered work array.
        std::vector<double> work(t.work_len(), kGarbage), out(r.outputs.size());
        t.eval(mixed, work, out);
        for (std::size_t o = 0; o < r.outputs.size(); ++o) {
            bool ok = same(out[o], expected[raw(r.outputs[o])]);
            ASSERT_TRUE(ok) << "round " << round << " output " << o << ": " << out[o] << " vs "
                            << expected[raw(r.outputs[o])] << "\n" << dump_tape(t);
        }
        std::fill(work.begin(), work.end(), kGarbage);
        std::fill(out.begin(), out.end(), kGarbage);
        t.interpret(a, work, 0, t.prolog_len);
        std::fill(work.begin() + static_cast<std::ptrdiff_t>(t.state_len), work.end(), kGarbage);
        eval_main(t, mixed, work, out);
        for (std::size_t o = 0; o < r.outputs.size(); ++o) {
            ASSERT_TRUE(same(out[o], expected[raw(r.outputs[o])])) << "round " << round << " output " << o;
        }
        products += std::count_if(t.ops.begin(), t.ops.end(), [](const TapeOp& op) {
            return op.kind() == OpKind::Gemv || op.kind() == OpKind::Gemm;
        });
        gemms += std::count_if(t.ops.begin(), t.ops.end(), [](const TapeOp& op) { return op.kind() == OpKind::Gemm; });
        folded += std::count_if(t.ops.begin(), t.ops.end(), [](const TapeOp& op) {
            return (op.kind() == OpKind::Gemv && op.as_gemv().addend != AddendMode::NoEpilogue) ||
                   (op.kind() == OpKind::Gemm && op.as_gemm().addend != AddendMode::NoEpilogue);
        });
    }
    // The generator reaches the product kernels and their epilogues often.
    EXPECT_GT(products, 100);
    EXPECT_GT(gemms, 50);
    EXPECT_GT(folded, 50);
}

}  // namespace
}  // namespace kelto
