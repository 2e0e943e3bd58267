#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "semantics/semantics.h"
#include "simd/simd.h"
#include "simd_test_support.h"

namespace kelto::simd_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One system by the elimination every path up to 64 unknowns follows: strict
// magnitude pivoting (upper row on ties, NaN never chosen), true divisions,
// products rounded before differences, back substitution as a running
// difference in increasing column order. A is row-major; B and X hold k runs
// of n values.
std::vector<double> ref_solve(const double* a, const double* b, std::size_t n, std::size_t k) {
    std::vector<double> m(a, a + n * n), y(b, b + n * k), x(n * k);
    for (std::size_t p = 0; p + 1 < n; ++p) {
        std::size_t r = p;
        double best = std::fabs(m[p * n + p]);
        for (std::size_t i = p + 1; i < n; ++i) {
            if (std::fabs(m[i * n + p]) > best) {
                best = std::fabs(m[i * n + p]);
                r = i;
            }
        }
        if (r != p) {
            for (std::size_t j = 0; j < n; ++j) std::swap(m[p * n + j], m[r * n + j]);
            for (std::size_t c = 0; c < k; ++c) std::swap(y[c * n + p], y[c * n + r]);
        }
        for (std::size_t i = p + 1; i < n; ++i) {
            double l = m[i * n + p] / m[p * n + p];
            for (std::size_t j = p + 1; j < n; ++j) m[i * n + j] = m[i * n + j] - l * m[p * n + j];
            for (std::size_t c = 0; c < k; ++c) y[c * n + i] = y[c * n + i] - l * y[c * n + p];
        }
    }
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t i = n; i-- > 0;) {
            double t = y[c * n + i];
            for (std::size_t j = i + 1; j < n; ++j) t = t - m[i * n + j] * x[c * n + j];
            x[c * n + i] = t / m[i * n + i];
        }
    }
    return x;
}

// Right-looking blocked LU with panels of e columns on the augmented matrix;
// each trailing entry loses one lane-order dot product of e terms per block.
std::vector<double> ref_solve_blocked(const double* a, const double* b, std::size_t n, std::size_t k,
                                      std::size_t e) {
    const std::size_t w = n + k;
    std::vector<double> aug(n * w);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) aug[i * w + j] = a[i * n + j];
        for (std::size_t c = 0; c < k; ++c) aug[i * w + n + c] = b[c * n + i];
    }
    auto at = [&](std::size_t i, std::size_t j) -> double& { return aug[i * w + j]; };
    for (std::size_t j0 = 0; j0 < n; j0 += e) {
        const std::size_t j1 = std::min(j0 + e, n);
        for (std::size_t j = j0; j < j1; ++j) {
            if (j + 1 < n) {
                std::size_t p = j;
                double best = std::fabs(at(j, j));
                for (std::size_t i = j + 1; i < n; ++i) {
                    if (std::fabs(at(i, j)) > best) {
                        best = std::fabs(at(i, j));
                        p = i;
                    }
                }
                if (p != j) {
                    for (std::size_t c = 0; c < w; ++c) std::swap(at(j, c), at(p, c));
                }
            }
            for (std::size_t i = j + 1; i < n; ++i) {
                double f = at(i, j) / at(j, j);
                at(i, j) = f;
                for (std::size_t c = j + 1; c < j1; ++c) at(i, c) = at(i, c) - at(j, c) * f;
            }
        }
        for (std::size_t r = j0; r < j1; ++r) {
            for (std::size_t i = r + 1; i < j1; ++i) {
                for (std::size_t c = j1; c < w; ++c) at(i, c) = at(i, c) - at(r, c) * at(i, r);
            }
        }
        if (j0 + e >= n) break;
        std::vector<double> l(e), u(e);
        for (std::size_t i = j1; i < n; ++i) {
            for (std::size_t r = 0; r < e; ++r) l[r] = at(i, j0 + r);
            for (std::size_t c = j1; c < w; ++c) {
                for (std::size_t r = 0; r < e; ++r) u[r] = at(j0 + r, c);
                at(i, c) = at(i, c) - ref_dot(l.data(), u.data(), e);
            }
        }
    }
    std::vector<double> x(n * k);
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t i = n; i-- > 0;) {
            double s = at(i, n + c);
            for (std::size_t j = i + 1; j < n; ++j) s = s - at(i, j) * x[c * n + j];
            x[c * n + i] = s / at(i, i);
        }
    }
    return x;
}

std::vector<double> ref_batch(const std::vector<double>& a, const std::vector<double>& b, std::size_t n,
                              std::size_t k, std::size_t batch) {
    std::vector<double> out;
    for (std::size_t s = 0; s < batch; ++s) {
        std::vector<double> x = n <= 64 ? ref_solve(a.data() + s * n * n, b.data() + s * n * k, n, k)
                                        : ref_solve_blocked(a.data() + s * n * n, b.data() + s * n * k, n, k, n < 512 ? 16 : 32);
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

// Solves with one width; checks that a and b are left alone and, for n <= 16,
// that the work array is not touched either.
std::vector<double> run(const Width& w, const std::vector<double>& a, const std::vector<double>& b, std::size_t n,
                        std::size_t k, std::size_t batch) {
    std::vector<double> out(n * k * batch, kNaN);
    std::vector<double> work(solve_workspace_len(n, k) + 1, -7.0);
    const std::vector<double> a0 = a, b0 = b;
    w.solve(a.data(), a.size(), b.data(), b.size(), n, k, batch, out.data(), out.size(), work.data(), work.size());
    EXPECT_EQ(first_difference(a, a0), -1);
    EXPECT_EQ(first_difference(b, b0), -1);
    if (n <= 16) {
        for (double v : work) EXPECT_EQ(v, -7.0);
    }
    EXPECT_EQ(work.back(), -7.0);
    return out;
}

struct Shape {
    std::size_t n, k, batch;
};

void expect_matches_reference(const std::vector<Shape>& shapes, std::uint64_t seed) {
    for (const Shape& s : shapes) {
        auto a = random_values(s.n * s.n * s.batch, seed + 31 * s.n + s.k);
        auto b = random_values(s.n * s.k * s.batch, seed + 57 * s.n + s.k);
        auto want = ref_batch(a, b, s.n, s.k, s.batch);
        for (const Width& w : widths()) {
            EXPECT_EQ(first_difference(run(w, a, b, s.n, s.k, s.batch), want), -1)
                << w.name << " n=" << s.n << " k=" << s.k << " batch=" << s.batch;
        }
    }
}

// Lane-parallel groups (batch >= 4, k <= 4) and the per-system loop (batch < 4,
// k >= 5, and what is left after the groups) for every small size.
TEST(SimdSolve, SmallSystemsEveryPath) {
    std::vector<Shape> shapes;
    for (std::size_t n = 1; n <= 16; ++n) {
        for (std::size_t k : {0, 1, 2, 4}) {
            for (std::size_t batch : {1, 3, 4, 7, 8}) shapes.push_back({n, k, batch});
        }
        shapes.push_back({n, 5, 6});
        shapes.push_back({n, 9, 2});
    }
    expect_matches_reference(shapes, 1);
}

TEST(SimdSolve, MediumSystems) {
    std::vector<Shape> shapes;
    for (std::size_t n : {17, 20, 33, 64}) {
        for (std::size_t k : {0, 1, 3, 5, 8, 9}) shapes.push_back({n, k, 2});
    }
    shapes.push_back({0, 3, 5});
    expect_matches_reference(shapes, 2);
}

TEST(SimdSolve, BlockedSystems) {
    expect_matches_reference({{65, 1, 2}, {65, 0, 1}, {67, 3, 1}, {80, 2, 1}, {80, 5, 1}, {511, 1, 1}, {512, 1, 1}},
                             3);
}

// The blocked order is part of the results: it differs from the unblocked
// elimination, and the panel width changes the bits.
TEST(SimdSolve, BlockedOrderIsTheContract) {
    struct Case {
        std::size_t n, e, other_e;
    };
    for (const Case& c : {Case{80, 16, 0}, Case{512, 32, 16}}) {
        auto a = random_values(c.n * c.n, 11);
        auto b = random_values(c.n, 12);
        auto want = ref_solve_blocked(a.data(), b.data(), c.n, 1, c.e);
        auto other = c.other_e ? ref_solve_blocked(a.data(), b.data(), c.n, 1, c.other_e)
                               : ref_solve(a.data(), b.data(), c.n, 1);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < c.n; ++i) differ += !same_bits(want[i], other[i]);
        EXPECT_GT(differ, c.n / 4) << c.n;
        for (const Width& w : widths()) EXPECT_EQ(first_difference(run(w, a, b, c.n, 1, 1), want), -1) << w.name;
    }
}

// Pivot ties, signed zeros, NaN and zero columns, placed in one group of four
// (each lane picking its own rows) and solved alone.
TEST(SimdSolve, PivotRuleAndSpecialValues) {
    const std::vector<std::vector<double>> twos = {
        {1, 2, -1, 3},   // tie on the diagonal: no exchange
        {0, 1, 2, 3},    // exchange
        {0, 1, -0.0, 3}, // -0.0 does not beat +0.0: 0/0 multiplier
        {kNaN, 1, 5, 3}, // NaN pivot stays
    };
    const std::vector<std::vector<double>> threes = {
        {1, 0, 0, 2, 1, 0, -2, 0, 1},        // 2 and -2 below a smaller diagonal: upper one wins
        {1, 2, 3, kNaN, 1, 1, 4, 0, 1},      // NaN below the diagonal is never chosen
        {0, 1, 2, 0, 3, 4, 0, 5, 6},         // zero column
        {3, 1, 2, -3, 4, 1, 3, 0, 5},        // tie with the diagonal
    };
    for (const auto* set : {&twos, &threes}) {
        const std::size_t n = set == &twos ? 2 : 3, k = 2;
        std::vector<double> a, b = random_values(n * k * set->size(), 9);
        for (const auto& m : *set) a.insert(a.end(), m.begin(), m.end());
        auto want = ref_batch(a, b, n, k, set->size());
        for (const Width& w : widths()) {
            EXPECT_EQ(first_difference(run(w, a, b, n, k, 4), want), -1) << w.name << " n=" << n;
            for (std::size_t s = 0; s < set->size(); ++s) {
                std::vector<double> as((*set)[s]), bs(b.begin() + s * n * k, b.begin() + (s + 1) * n * k);
                std::vector<double> got = run(w, as, bs, n, k, 1);
                EXPECT_EQ(first_difference(got, std::vector<double>(want.begin() + s * n * k,
                                                                    want.begin() + (s + 1) * n * k)),
                          -1)
                    << w.name << " n=" << n << " system " << s;
            }
        }
    }
    // The named outcomes themselves.
    for (const Width& w : widths()) {
        std::vector<double> b{1, 1};
        auto x = run(w, {0, 1, -0.0, 3}, b, 2, 1, 1);
        EXPECT_TRUE(std::isnan(x[0]) && std::isnan(x[1])) << w.name;
        x = run(w, {0, 1, 2, 3}, b, 2, 1, 1);
        EXPECT_EQ(x[0], -1.0);
        EXPECT_EQ(x[1], 1.0);
        x = run(w, {0}, {1, 0, -2}, 1, 3, 1);
        EXPECT_TRUE(std::isinf(x[0]) && std::isnan(x[1]) && std::isinf(x[2]) && x[2] < 0) << w.name;
    }
}

TEST(SimdSolve, RightHandSidesAreIndependent) {
    for (std::size_t n : {3, 20, 70}) {
        for (std::size_t k : {5, 8, 9}) {
            auto a = random_values(n * n, 100 + n);
            auto b = random_values(n * k, 200 + k);
            for (const Width& w : widths()) {
                auto all = run(w, a, b, n, k, 1);
                for (std::size_t c = 0; c < k; ++c) {
                    std::vector<double> bc(b.begin() + c * n, b.begin() + (c + 1) * n);
                    std::vector<double> one = run(w, a, bc, n, 1, 1);
                    EXPECT_EQ(first_difference(one, std::vector<double>(all.begin() + c * n, all.begin() + (c + 1) * n)),
                              -1)
                        << w.name << " n=" << n << " k=" << k << " c=" << c;
                }
            }
        }
    }
}

TEST(SimdSolve, EmptyBatchReadsNothing) {
    for (const Width& w : widths()) {
        w.solve(nullptr, 0, nullptr, 0, 3, 1, 0, nullptr, 0, nullptr, 0);
        w.solve(nullptr, 0, nullptr, 0, 80, 1, 0, nullptr, 0, nullptr, 0);
        w.solve(nullptr, 0, nullptr, 0, 0, 4, 9, nullptr, 0, nullptr, 0);  // n = 0: nothing to solve
    }
}

// Failures in the order the paths meet them; values written before the
// failing access stay.
TEST(SimdSolve, ShortOperandsFailWhereTheyAreReached) {
    struct Case {
        const char* name;
        std::size_t n, k, batch;
        std::size_t a_cut, b_cut, out_cut;  // values removed from the needed lengths (b_cut ~0: b empty)
        std::string message;
        std::size_t written;  // values of out written before the failure
    };
    const std::size_t n = 3, k = 2;
    const std::size_t nn = n * n, nk = n * k;
    const Case cases[] = {
        {"group a", n, k, 4, 1, 0, 0, index_error(4 * nn - 1, 4 * nn - 1), 0},
        {"group a, k = 0", n, 0, 4, 1, 0, 0, index_error(4 * nn - 1, 4 * nn - 1), 0},
        {"group b", n, k, 4, 0, 1, 0, index_error(4 * nk - 1, 4 * nk - 1), 0},
        // Right-hand side 0 complete, then the last one's rows n-1 .. for lanes 0..2.
        {"group out", n, k, 4, 0, 0, 1, index_error(4 * nk - 1, 4 * nk - 1), 4 * n + 3},
        {"second group a", n, k, 8, 1, 0, 0, index_error(4 * nn - 1, 4 * nn - 1), 4 * nk},
        {"per-system out", n, k, 3, 0, 0, 1, range_error(3 * nk, 3 * nk - 1), 2 * nk},
        {"per-system b before a", n, k, 3, 1, ~std::size_t{0}, 0, range_error(nk, 0), 0},
        {"per-system a, k = 0", n, 0, 3, 1, 0, 0, range_error(3 * nn, 3 * nn - 1), 0},
        {"k = 5 out", n, 5, 5, 0, 0, 1, range_error(5 * n * 5, 5 * n * 5 - 1), 4 * n * 5},
        {"medium out", 20, 1, 2, 0, 0, 1, range_error(40, 39), 20},
    };
    for (const Width& w : widths()) {
        for (const Case& c : cases) {
            auto a = random_values(c.n * c.n * c.batch, 1);
            auto b = random_values(c.n * c.k * c.batch, 2);
            std::vector<double> out(c.n * c.k * c.batch, kNaN);
            std::vector<double> work(solve_workspace_len(c.n, c.k));
            const std::size_t b_len = c.b_cut == ~std::size_t{0} ? 0 : b.size() - c.b_cut;
            EXPECT_EQ(panic_text([&] {
                          w.solve(a.data(), a.size() - c.a_cut, b.data(), b_len, c.n, c.k, c.batch, out.data(),
                                  out.size() - c.out_cut, work.data(), work.size());
                      }),
                      c.message)
                << w.name << " " << c.name;
            std::size_t written = 0;
            for (double v : out) written += !std::isnan(v);
            EXPECT_EQ(written, c.written) << w.name << " " << c.name;
        }
    }
}

TEST(SimdSolve, WorkLengthBoundaries) {
    struct Case {
        std::size_t n, work_len;
        std::string message;  // empty: solves
    };
    const std::size_t w512 = 513;
    const Case cases[] = {
        {65, 5610, ""},
        {65, 5609, range_error(200, 199)},
        {65, 5409, "mid > len"},
        {20, 20 * 21 - 1, "mid > len"},
        {512, 512 * w512 + 32 * w512 + 127, "mid > len"},
        {512, 512 * w512 + 32 * w512 + 128 + 1923, range_error(1924, 1923)},
        {512, 512 * w512 + 32 * w512 + 128 + 1924, ""},
    };
    ASSERT_EQ(solve_workspace_len(65, 1), 5674u);  // reserved; 5610 is what the path touches
    for (const Width& w : widths()) {
        for (const Case& c : cases) {
            auto a = random_values(c.n * c.n, 5);
            auto b = random_values(c.n, 6);
            std::vector<double> out(c.n, kNaN), work(c.work_len);
            std::string got = panic_text([&] {
                w.solve(a.data(), a.size(), b.data(), b.size(), c.n, 1, 1, out.data(), out.size(), work.data(),
                        work.size());
            });
            if (c.message.empty()) {
                EXPECT_EQ(got, "<no panic>") << w.name << " n=" << c.n << " work=" << c.work_len;
                if (c.n == 65) {
                    EXPECT_EQ(first_difference(out, ref_solve_blocked(a.data(), b.data(), 65, 1, 16)), -1);
                }
            } else {
                EXPECT_EQ(got, c.message) << w.name << " n=" << c.n << " work=" << c.work_len;
                for (double v : out) EXPECT_TRUE(std::isnan(v));
            }
        }
    }
}

TEST(SimdSolve, PublicEntryUsesTheChosenWidth) {
    const std::size_t n = 5, k = 2, batch = 6;
    auto a = random_values(n * n * batch, 3);
    auto b = random_values(n * k * batch, 4);
    std::vector<double> out(n * k * batch), work(solve_workspace_len(n, k));
    solve_batch(a, b, n, k, batch, out, work);
    EXPECT_EQ(first_difference(out, ref_batch(a, b, n, k, batch)), -1);
}

// The pivot rule on the augmented-matrix paths: equal magnitudes keep the
// upper row, and a diagonal entry as large as any below it is not exchanged.
// Choosing the other row of a tie changes the bits of the solution.
TEST(SimdSolve, PivotTiesOnTheGeneralPaths) {
    struct Case {
        const char* name;
        std::size_t n;
        double diagonal;
        std::size_t upper, lower;  // rows of equal magnitude in column 0
    };
    const Case cases[] = {
        {"unblocked, tie below the diagonal", 20, 0.5, 4, 11},
        {"unblocked, tie with the diagonal", 40, -5.0, 0, 9},
        {"blocked, tie below the diagonal", 70, 0.5, 3, 66},
        {"blocked, tie with the diagonal", 70, 5.0, 0, 17},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.n, k = 2;
        auto a = random_values(n * n, 40 + n);
        auto b = random_values(n * k, 50 + n);
        a[0] = c.diagonal;
        a[c.upper * n] = 5.0;
        a[c.lower * n] = -5.0;
        auto want = ref_batch(a, b, n, k, 1);
        // The same system with the two tied rows swapped picks the other row first.
        auto swapped = a;
        for (std::size_t j = 0; j < n; ++j) std::swap(swapped[c.upper * n + j], swapped[c.lower * n + j]);
        auto swapped_b = b;
        for (std::size_t r = 0; r < k; ++r) std::swap(swapped_b[r * n + c.upper], swapped_b[r * n + c.lower]);
        if (c.upper != 0) {
            EXPECT_NE(first_difference(ref_batch(swapped, swapped_b, n, k, 1), want), -1)
                << c.name << ": the tie does not show in the bits";
        }
        for (const Width& w : widths()) {
            EXPECT_EQ(first_difference(run(w, a, b, n, k, 1), want), -1) << w.name << " " << c.name;
        }
    }
}

}  // namespace
}  // namespace kelto::simd_test
