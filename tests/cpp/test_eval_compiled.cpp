// End to end: graphs built with the builders, compiled with compile_tape and
// run by Tape::eval, against references written here with glibc's math and
// plain loops.
//
// Scalar results must match bit for bit. Products use small integers, whose
// sums are exact in any order, so the result does not depend on the lane width
// the process runs with; solves are compared with a plain elimination within a
// tolerance.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "compile/compile.h"
#include "graph/graph.h"
#include "graph_reference.h"
#include "input_graph.h"
#include "semantics/semantics.h"
#include "tape/dump.h"

namespace kelto {
namespace {

using test::compare_ref;
using test::eliminate;
using test::InputGraph;
using test::powi_ref;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> run(const Tape& t, const std::vector<double>& inputs) {
    std::vector<double> work(t.work_len(), -1.0e300), out(t.outputs.size());
    t.eval(inputs, work, out);
    return out;
}

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

std::size_t count_ops(const Tape& t, OpKind kind) {
    std::size_t n = 0;
    for (const TapeOp& op : t.ops) n += op.kind() == kind;
    return n;
}

// ---------------------------------------------------------------------------
// Scalar expressions: one output over a few inputs, at several points.

using Build = std::function<NodeId(Graph&, const std::vector<NodeId>&)>;
using Ref = std::function<double(const std::vector<double>&)>;

struct ExprCase {
    std::string name;
    std::uint32_t n_inputs;
    Build build;
    Ref ref;
    std::vector<std::vector<double>> points;
};

class EvalCompiledExpr : public ::testing::TestWithParam<ExprCase> {};

TEST_P(EvalCompiledExpr, MatchesReference) {
    const ExprCase& c = GetParam();
    InputGraph p(c.n_inputs);
    Tape t = p.compile({c.build(p.g, p.syms)});
    for (const std::vector<double>& point : c.points) {
        double got = run(t, point)[0];
        double want = c.ref(point);
        std::string at;
        for (double v : point) at += std::to_string(v) + " ";
        EXPECT_TRUE(same(got, want)) << c.name << " at " << at << ": " << got << " vs " << want << "\n"
                                     << dump_tape(t);
    }
}

// Unary references: glibc, with the scalar semantics' clamps spelled out.
double exp_ref(double x) { return x > 80.0 ? ((x - 80.0) + 1.0) * 5.54062238439351e34 : std::exp(x); }
double ln_ref(double x) { return x <= 1e-30 ? -69.07755278982137 : std::log(x); }
double sqrt_ref(double x) { return x <= 0.0 ? 0.0 : std::sqrt(x); }
double sign_ref(double x) { return x > 0.0 ? 1.0 : x < 0.0 ? -1.0 : x; }
double lgamma_ref(double x) {
    int sign = 0;
    return lgamma_r(x, &sign);
}

struct UnaryRow {
    UnaryKind kind;
    double (*ref)(double);
    std::vector<double> extra;  // points beyond the common ones
};

std::vector<ExprCase> unary_cases() {
    const UnaryRow rows[] = {
        {UnaryKind::Exp, exp_ref, {79.5, 80.0, 81.0, 90.5, 700.0}},
        {UnaryKind::Ln, ln_ref, {1e-30, 1e-31, 2e-30, 1e300}},
        {UnaryKind::Sqrt, sqrt_ref, {4.0, 1e-300, -4.0}},
        {UnaryKind::Sin, [](double x) { return std::sin(x); }, {1e6}},
        {UnaryKind::Cos, [](double x) { return std::cos(x); }, {1e6}},
        {UnaryKind::Sinh, [](double x) { return std::sinh(x); }, {700.0}},
        {UnaryKind::Cosh, [](double x) { return std::cosh(x); }, {-700.0}},
        {UnaryKind::Tanh, [](double x) { return std::tanh(x); }, {30.0}},
        {UnaryKind::Atan, [](double x) { return std::atan(x); }, {1e300}},
        {UnaryKind::Floor, [](double x) { return std::floor(x); }, {-0.25}},
        {UnaryKind::Tan, [](double x) { return std::tan(x); }, {1.5707963267948966}},
        {UnaryKind::Log10, [](double x) { return std::log10(x); }, {1000.0}},
        {UnaryKind::Log2, [](double x) { return std::log2(x); }, {1024.0}},
        {UnaryKind::Log1p, [](double x) { return std::log1p(x); }, {1e-20}},
        {UnaryKind::Expm1, [](double x) { return std::expm1(x); }, {1e-20}},
        {UnaryKind::Cbrt, [](double x) { return std::cbrt(x); }, {-27.0}},
        {UnaryKind::Abs, [](double x) { return std::fabs(x); }, {-kNan}},
        {UnaryKind::Sign, sign_ref, {-1e-300}},
        {UnaryKind::Ceil, [](double x) { return std::ceil(x); }, {-0.75}},
        {UnaryKind::Round, [](double x) { return std::round(x); }, {0.49999999999999994, -2.5, 4503599627370497.0}},
        {UnaryKind::Trunc, [](double x) { return std::trunc(x); }, {-0.75}},
        {UnaryKind::Asin, [](double x) { return std::asin(x); }, {}},
        {UnaryKind::Acos, [](double x) { return std::acos(x); }, {}},
        {UnaryKind::Asinh, [](double x) { return std::asinh(x); }, {}},
        {UnaryKind::Acosh, [](double x) { return std::acosh(x); }, {}},
        {UnaryKind::Atanh, [](double x) { return std::atanh(x); }, {}},
        {UnaryKind::Erf, [](double x) { return std::erf(x); }, {}},
        {UnaryKind::Erfc, [](double x) { return std::erfc(x); }, {}},
        {UnaryKind::Lgamma, lgamma_ref, {-2.5, -3.0}},
        {UnaryKind::Tgamma, [](double x) { return std::tgamma(x); }, {-2.5, -3.0, 171.5}},
        // No glibc counterpart: a reference would restate the semantics' own
        // series and hash, so these use it.
        {UnaryKind::Digamma, [](double x) { return unary_eval(UnaryKind::Digamma, x); }, {-2.5, -3.0, 7.25}},
        {UnaryKind::Trigamma, [](double x) { return unary_eval(UnaryKind::Trigamma, x); }, {-2.5, -3.0, 7.25}},
        {UnaryKind::RandUniform, [](double x) { return unary_eval(UnaryKind::RandUniform, x); }, {}},
    };
    const std::vector<double> common{-2.5, -1.0, -0.5, -0.0, 0.0, 0.3, 0.5, 1.0, 2.5, 10.0, kInf, -kInf, kNan};
    std::vector<ExprCase> cases;
    for (const UnaryRow& r : rows) {
        ExprCase c;
        c.name = std::string(unary_name(r.kind));
        c.n_inputs = 1;
        UnaryKind kind = r.kind;
        c.build = [kind](Graph& g, const std::vector<NodeId>& x) { return g.unary(kind, x[0]); };
        double (*f)(double) = r.ref;
        c.ref = [f](const std::vector<double>& v) { return f(v[0]); };
        for (double v : common) c.points.push_back({v});
        for (double v : r.extra) c.points.push_back({v});
        cases.push_back(std::move(c));
    }
    return cases;
}

// Min and Max skip NaN elements, keep the later of two equal values, and give
// NaN only when every element is NaN.
double extreme_ref(const std::vector<double>& v, bool min) {
    bool any = false;
    double acc = kNan;
    for (double x : v) {
        if (std::isnan(x)) continue;
        if (!any || (min ? x <= acc : x >= acc)) acc = x;
        any = true;
    }
    return any || v.empty() ? acc : kNan;
}

std::vector<ExprCase> other_cases() {
    using V = const std::vector<double>&;
    using X = const std::vector<NodeId>&;
    std::vector<ExprCase> cases;
    const std::vector<std::vector<double>> pairs{
        {1.5, 2.0}, {-3.0, 0.25}, {0.0, -0.0}, {-0.0, 0.0}, {2.0, 2.0}, {kInf, -kInf}, {kNan, 1.0}, {1.0, kNan},
        {7.5, -2.0}, {1e308, 10.0}, {-5.0, 0.0}};

    // Arithmetic; a - b is a + (-b) and a / b is a * b^-1 in the graph.
    cases.push_back({"add", 2, [](Graph& g, X x) { return g.add(x[0], x[1]); }, [](V v) { return v[0] + v[1]; }, pairs});
    cases.push_back({"sub", 2, [](Graph& g, X x) { return g.add(x[0], g.neg(x[1])); },
                     [](V v) { return v[0] - v[1]; }, pairs});
    cases.push_back({"mul", 2, [](Graph& g, X x) { return g.mul(x[0], x[1]); }, [](V v) { return v[0] * v[1]; }, pairs});
    cases.push_back({"div", 2, [](Graph& g, X x) { return g.mul(x[0], g.powi(x[1], -1)); },
                     [](V v) { return v[0] * (1.0 / v[1]); }, pairs});
    cases.push_back({"neg", 1, [](Graph& g, X x) { return g.neg(x[0]); }, [](V v) { return -v[0]; },
                     {{1.5}, {0.0}, {-0.0}, {kInf}, {kNan}}});
    cases.push_back({"mul_add", 3, [](Graph& g, X x) { return g.add(g.mul(x[0], x[1]), x[2]); },
                     [](V v) { return v[0] * v[1] + v[2]; },
                     {{0.1, 0.2, 0.3}, {1e308, 10.0, -kInf}, {3.0, -0.0, 0.0}, {kNan, 0.0, 1.0}}});

    // Binary functions.
    cases.push_back({"powf", 2, [](Graph& g, X x) { return g.binary(BinaryKind::Powf, x[0], x[1]); },
                     [](V v) { return std::pow(v[0], v[1]); }, pairs});
    cases.push_back({"mod", 2, [](Graph& g, X x) { return g.binary(BinaryKind::Mod, x[0], x[1]); },
                     [](V v) { return std::fmod(v[0], v[1]); }, pairs});
    cases.push_back({"atan2", 2, [](Graph& g, X x) { return g.binary(BinaryKind::Atan2, x[0], x[1]); },
                     [](V v) { return std::atan2(v[0], v[1]); }, pairs});
    // glibc's hypot rounds differently from the semantics' formula on some
    // inputs; these are exact, including through the scaling for huge and tiny
    // operands, and glibc's infinity-beats-NaN rule.
    cases.push_back({"hypot", 2, [](Graph& g, X x) { return g.binary(BinaryKind::Hypot, x[0], x[1]); },
                     [](V v) { return std::hypot(v[0], v[1]); },
                     {{3.0, 4.0}, {-5.0, 12.0}, {0x3p600, 0x4p600}, {0x3p-600, -0x4p-600}, {0.0, -7.0},
                      {kInf, kNan}, {kNan, -kInf}, {kNan, 1.0}}});

    // Comparisons: 1 or 0; NaN compares unordered.
    for (CmpKind k : {CmpKind::Gt, CmpKind::Ge, CmpKind::Lt, CmpKind::Le, CmpKind::Eq, CmpKind::Ne}) {
        std::string name = "cmp";
        name += std::to_string(static_cast<int>(k));
        cases.push_back({name, 2, [k](Graph& g, X x) { return g.cmp(k, x[0], x[1]); },
                         [k](V v) { return compare_ref(k, v[0], v[1]); }, pairs});
    }

    // Select takes the then-value for a nonzero or NaN condition; -0.0 is false.
    cases.push_back({"select", 3, [](Graph& g, X x) { return g.select(x[0], x[1], x[2]); },
                     [](V v) { return (v[0] != 0.0 || std::isnan(v[0])) ? v[1] : v[2]; },
                     {{1.0, 10.0, 20.0}, {0.0, 10.0, 20.0}, {-0.0, 10.0, 20.0}, {kNan, 10.0, 20.0},
                      {-3.0, 10.0, 20.0}, {-kInf, 10.0, 20.0}, {1e-320, 10.0, 20.0}}});
    cases.push_back({"select_of_cmp", 4,
                     [](Graph& g, X x) { return g.select(g.cmp(CmpKind::Lt, x[0], x[1]), x[2], x[3]); },
                     [](V v) { return v[0] < v[1] ? v[2] : v[3]; },
                     {{1.0, 2.0, 5.0, 6.0}, {2.0, 1.0, 5.0, 6.0}, {kNan, 1.0, 5.0, 6.0}}});

    // Integer powers of exact values, where any order of the multiplications
    // gives one result; x^0 is 1 for every x, NaN included.
    for (int n : {-3, -1, 0, 1, 2, 3, 5, 7}) {
        std::string name = "powi";
        name += n < 0 ? "_minus" + std::to_string(-n) : std::to_string(n);
        cases.push_back({name, 1, [n](Graph& g, X x) { return g.powi(x[0], n); },
                         [n](V v) { return powi_ref(v[0], n); },
                         {{1.5}, {-2.0}, {0.5}, {3.0}, {0.0}, {-0.0}, {kInf}, {kNan}}});
    }

    // Reductions over exact values: the sum and product do not depend on the
    // order the graph gives the operands. No two values tie for Min or Max.
    const std::vector<std::vector<double>> lists{
        {1.5, -2.0, 4.0, 0.25, 8.0, -0.5}, {3.0, kNan, -1.0, 7.0, 2.0, 0.125}, {kNan, kNan, kNan, kNan, kNan, kNan},
        {kInf, 1.0, 2.0, 3.0, 4.0, 5.0}};
    auto sum = [](V v) {
        double s = 0.0;
        for (double x : v) s = s + x;
        return s;
    };
    auto product = [](V v) {
        double s = 1.0;
        for (double x : v) s = s * x;
        return s;
    };
    const std::pair<ReduceKind, Ref> reductions[] = {
        {ReduceKind::Sum, sum},
        {ReduceKind::Product, product},
        {ReduceKind::Min, [](V v) { return extreme_ref(v, true); }},
        {ReduceKind::Max, [](V v) { return extreme_ref(v, false); }},
    };
    for (const auto& [kind, ref] : reductions) {
        cases.push_back({std::string(reduce_name(kind)), 6,
                         [kind](Graph& g, X x) { return g.reduce(kind, x); }, ref, lists});
    }

    // A dot product of nine terms: two chunks of four and a tail.
    cases.push_back({"dot", 18,
                     [](Graph& g, X x) {
                         return g.dot({x.begin(), x.begin() + 9}, {x.begin() + 9, x.end()});
                     },
                     [](V v) {
                         double s = 0.0;
                         for (int i = 0; i < 9; ++i) s = s + v[i] * v[9 + i];
                         return s;
                     },
                     {{1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 2, -3, 4, -5, 6, -7, 8, -9},
                      {0.5, 0, 0, 0, 0, 0, 0, 0, 0.25, 4, 1, 1, 1, 1, 1, 1, 1, 8}}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Unary, EvalCompiledExpr, ::testing::ValuesIn(unary_cases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Scalar, EvalCompiledExpr, ::testing::ValuesIn(other_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(EvalCompiled, UnaryTableCoversEveryKind) {
    std::vector<ExprCase> cases = unary_cases();
    ASSERT_EQ(cases.size(), 33u);
    for (std::uint8_t k = 0; k < 33; ++k) EXPECT_EQ(cases[k].name, unary_name(static_cast<UnaryKind>(k)));
}

// ---------------------------------------------------------------------------
// Products: rows sharing a column, row sets against several columns, with
// folded sums, differences and negations. Small integers keep every sum exact.

double dot_ref(const std::vector<double>& v, std::size_t row, std::size_t col, std::size_t k) {
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) s = s + v[row + i] * v[col + i];
    return s;
}

std::vector<double> small_integers(std::size_t n, int seed) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(static_cast<int>((i * 7 + seed * 13) % 9) - 4);
    return v;
}

TEST(EvalCompiled, GemvWithEpilogues) {
    // Rows 0..4 of 5 values, the column at 25, b at 30, c at 31.
    InputGraph p(32);
    std::vector<NodeId> d;
    for (std::uint32_t r = 0; r < 5; ++r) d.push_back(p.g.dot(p.take(5 * r, 5), p.take(25, 5)));
    std::vector<NodeId> outs{p.g.add(d[0], p.syms[30]), p.g.add(p.syms[31], p.g.neg(d[1])), p.g.neg(d[2]),
                             p.g.add(d[3], d[4])};
    Tape t = p.compile(outs);
    ASSERT_EQ(count_ops(t, OpKind::Gemv), 1u) << dump_tape(t);
    EXPECT_EQ(count_ops(t, OpKind::Dot) + count_ops(t, OpKind::Add) + count_ops(t, OpKind::Neg), 0u)
        << dump_tape(t);

    for (int seed = 0; seed < 3; ++seed) {
        std::vector<double> v = small_integers(32, seed);
        std::vector<double> got = run(t, v);
        auto row = [&](std::size_t r) { return dot_ref(v, 5 * r, 25, 5); };
        std::vector<double> want{row(0) + v[30], v[31] - row(1), -row(2), row(3) + row(4)};
        for (std::size_t o = 0; o < want.size(); ++o) EXPECT_TRUE(same(got[o], want[o])) << o << ": " << got[o];
    }
}

TEST(EvalCompiled, GemmWithEpilogues) {
    // Rows at 0, 6, 12 (six values each), columns at 18 and 24, b at 30, c at 31.
    InputGraph p(32);
    NodeId e[3][2];
    for (std::uint32_t i = 0; i < 3; ++i) {
        for (std::uint32_t j = 0; j < 2; ++j) e[i][j] = p.g.dot(p.take(6 * i, 6), p.take(18 + 6 * j, 6));
    }
    std::vector<NodeId> outs{p.g.add(e[0][0], p.syms[30]), p.g.add(p.syms[31], p.g.neg(e[1][1])), p.g.neg(e[2][0]),
                             e[0][1], e[1][0], e[2][1]};
    Tape t = p.compile(outs);
    ASSERT_EQ(count_ops(t, OpKind::Gemm), 1u) << dump_tape(t);
    for (const TapeOp& op : t.ops) {
        if (op.kind() == OpKind::Gemm) {
            EXPECT_NE(op.as_gemm().addend, AddendMode::NoEpilogue);
        }
    }

    for (int seed = 0; seed < 3; ++seed) {
        std::vector<double> v = small_integers(32, seed);
        std::vector<double> got = run(t, v);
        auto at = [&](std::size_t i, std::size_t j) { return dot_ref(v, 6 * i, 18 + 6 * j, 6); };
        std::vector<double> want{at(0, 0) + v[30], v[31] - at(1, 1), -at(2, 0), at(0, 1), at(1, 0), at(2, 1)};
        for (std::size_t o = 0; o < want.size(); ++o) EXPECT_TRUE(same(got[o], want[o])) << o << ": " << got[o];
    }
}

// ---------------------------------------------------------------------------
// Solves against a plain Gaussian elimination with partial pivoting.

// A matrix that needs row exchanges, and right-hand sides, from a seed.
std::vector<double> system_values(std::size_t count, int seed) {
    std::vector<double> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = std::sin(static_cast<double>(i * 3 + seed) * 0.7) * 4.0;
    return v;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-12 * (1.0 + std::fabs(want[i]))) << i;
    }
}

struct SolveShape {
    const char* name;
    std::size_t n;
    std::size_t matrices;
    std::size_t rhs_per_matrix;
    std::uint32_t nrhs, batch;  // the one Solve op expected
};

class EvalCompiledSolve : public ::testing::TestWithParam<SolveShape> {};

TEST_P(EvalCompiledSolve, MatchesElimination) {
    const SolveShape& s = GetParam();
    const std::size_t per_matrix = s.n * s.n + s.rhs_per_matrix * s.n;
    InputGraph p(static_cast<std::uint32_t>(per_matrix * s.matrices));
    std::vector<NodeId> outs;
    for (std::size_t m = 0; m < s.matrices; ++m) {
        const auto base = static_cast<std::uint32_t>(m * per_matrix), n = static_cast<std::uint32_t>(s.n);
        std::vector<NodeId> a = p.take(base, n * n);
        for (std::uint32_t r = 0; r < s.rhs_per_matrix; ++r) {
            std::vector<NodeId> xs = p.g.solve(a, p.take(base + n * n + r * n, n));
            outs.insert(outs.end(), xs.begin(), xs.end());
        }
    }
    Tape t = p.compile(outs);
    ASSERT_EQ(count_ops(t, OpKind::Solve), 1u) << dump_tape(t);
    for (const TapeOp& op : t.ops) {
        if (op.kind() != OpKind::Solve) continue;
        EXPECT_EQ(op.as_solve().nrhs, s.nrhs);
        EXPECT_EQ(op.as_solve().batch, s.batch);
    }

    for (int seed = 0; seed < 3; ++seed) {
        std::vector<double> v = system_values(per_matrix * s.matrices, seed);
        std::vector<double> want;
        for (std::size_t m = 0; m < s.matrices; ++m) {
            const std::size_t base = m * per_matrix;
            std::vector<double> a(v.begin() + static_cast<std::ptrdiff_t>(base),
                                  v.begin() + static_cast<std::ptrdiff_t>(base + s.n * s.n));
            for (std::size_t r = 0; r < s.rhs_per_matrix; ++r) {
                std::size_t from = base + s.n * s.n + r * s.n;
                std::vector<double> b(v.begin() + static_cast<std::ptrdiff_t>(from),
                                      v.begin() + static_cast<std::ptrdiff_t>(from + s.n));
                std::vector<double> x = eliminate(a, b, s.n);
                want.insert(want.end(), x.begin(), x.end());
            }
        }
        expect_near_all(run(t, v), want);
    }
}

const SolveShape kSolveShapes[] = {
    {"Single", 3, 1, 1, 1, 1},
    {"SingleLarge", 20, 1, 1, 1, 1},
    {"SolveMany", 4, 1, 3, 3, 1},
    {"SolveBatch", 3, 3, 1, 1, 3},
    {"SolveBatchOfShared", 2, 2, 2, 2, 2},
};

INSTANTIATE_TEST_SUITE_P(EvalCompiled, EvalCompiledSolve, ::testing::ValuesIn(kSolveShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto
