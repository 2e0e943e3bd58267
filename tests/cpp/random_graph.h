// Random graphs over every node kind the compiler groups or fuses: scalar
// chains, selects, reductions, dot rows sharing column vectors (matrix
// kernels with epilogues), and solves. Inputs are x0, x1, ...; one more symbol
// is no input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.h"

namespace kelto::test {

// The x symbols are created first and in order, and inputs holds SymbolId{i} for each x_i, so the
// i-th input is x_i; the extra symbol "not_an_input" is created right after them but never added
// to inputs.
struct RandomGraph {
    Graph g;
    std::vector<SymbolId> inputs;
    std::vector<NodeId> outputs;
};

inline RandomGraph make_random_graph(std::mt19937& rng) {
    RandomGraph r;
    Graph& g = r.g;
    // Returns a uniform index in [0, n - 1]; every call passes n of at least 1, since pool is
    // never empty and each literal bound is positive.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::vector<NodeId> pool;
    // Between 2 and 6 inputs.
    std::size_t n_in = 2 + pick(5);
    for (std::size_t i = 0; i < n_in; ++i) {
        pool.push_back(g.sym("x" + std::to_string(i)));
        r.inputs.push_back(SymbolId{static_cast<std::uint32_t>(i)});
    }
    // The extra symbol is in the pool, so nodes may read it, yet it stays out of r.inputs.
    pool.push_back(g.sym("not_an_input"));
    // One constant from 0.5 to 6.5, so the pool starts with n_in + 2 entries.
    pool.push_back(g.constant(0.5 + static_cast<double>(pick(7))));
    auto any = [&] { return pool[pick(pool.size())]; };
    // Recent values, so chains and single uses are common.
    auto recent = [&] { return pool[pool.size() - 1 - pick(std::min<std::size_t>(pool.size(), 4))]; };
    // Between 10 and 69 construction steps.
    std::size_t steps = 10 + pick(60);
    for (std::size_t s = 0; s < steps; ++s) {
        NodeId a = recent(), b = any(), c = any();
        // Values 0 to 16; 13 has no case of its own, so it falls to the default negation.
        switch (pick(17)) {
            case 0: pool.push_back(g.add(a, b)); break;
            case 1: pool.push_back(g.mul(a, b)); break;
            case 2: {
                NodeId m = g.mul(a, b);
                pool.push_back(g.add(m, c));
                break;
            }
            case 3: {
                NodeId n = g.neg(a);
                pool.push_back(g.add(c, n));
                break;
            }
            // Exponents from -3 to 3, zero and negatives included.
            case 4: pool.push_back(g.powi(a, static_cast<std::int64_t>(pick(7)) - 3)); break;
            case 5: {
                static constexpr UnaryKind kinds[] = {UnaryKind::Sin, UnaryKind::Tanh, UnaryKind::Atan, UnaryKind::Exp,
                                                      UnaryKind::Sqrt, UnaryKind::Abs};
                pool.push_back(g.unary(kinds[pick(6)], a));
                break;
            }
            case 6: pool.push_back(g.binary(pick(2) ? BinaryKind::Atan2 : BinaryKind::Hypot, a, b)); break;
            case 7: {
                NodeId k = g.cmp(static_cast<CmpKind>(pick(6)), a, b);
                // The second recent() is drawn anew, so the false branch need not be a.
                pool.push_back(g.select(k, c, recent()));
                break;
            }
            case 8: {
                std::vector<NodeId> ids;
                for (std::size_t i = 0, n = 2 + pick(4); i < n; ++i) ids.push_back(any());
                // Between 2 and 5 operands, drawn from anywhere in the pool, so repeats are
                // possible.
                pool.push_back(g.reduce(static_cast<ReduceKind>(pick(4)), ids));
                break;
            }
            case 9: {
                std::vector<NodeId> x, y;
                for (std::size_t i = 0, n = 2 + pick(3); i < n; ++i) {
                    x.push_back(recent());
                    y.push_back(any());
                }
                // Both vectors hold 2 to 4 terms; x leans on recent values.
                pool.push_back(g.dot(x, y));
                break;
            }
            case 10:
            case 11: {
                // A diagonally dominant system; sometimes two sharing the matrix.
                std::size_t n = 2 + pick(2);
                std::vector<NodeId> m, rhs, rhs2;
                for (std::size_t i = 0; i < n * n; ++i) {
                    // Index i lies on the diagonal when i % (n + 1) == 0: for n = 3 these are 0, 4
                    // and 8, which get 10 + |v| while every other entry is arbitrary.
                    m.push_back(i % (n + 1) == 0 ? g.add(g.constant(10.0), g.unary(UnaryKind::Abs, any())) : any());
                }
                for (std::size_t i = 0; i < n; ++i) {
                    rhs.push_back(recent());
                    rhs2.push_back(any());
                }
                std::vector<NodeId> x = g.solve(m, rhs);
                // solve yields n nodes; only one of them enters the pool.
                pool.push_back(x[pick(n)]);
                // The second system reuses m with a different right-hand side.
                if (pick(2)) pool.push_back(g.solve(m, rhs2)[pick(n)]);
                break;
            }
            case 12: pool.push_back(g.constant(static_cast<double>(pick(9)) - 4.0)); break;
            case 14:
            case 15: {
                // Rows against one shared column vector, sometimes the same rows
                // against a second one; then readers that may fold into the product.
                std::size_t k = 2 + pick(5), n_rows = 2 + pick(3), n_cols = 1 + pick(2);
                std::vector<std::vector<NodeId>> rows(n_rows), cols(n_cols);
                for (auto& r : rows) {
                    for (std::size_t i = 0; i < k; ++i) r.push_back(pick(2) ? recent() : any());
                }
                for (auto& c : cols) {
                    for (std::size_t i = 0; i < k; ++i) c.push_back(any());
                }
                std::vector<NodeId> dots;
                for (const auto& c : cols) {
                    // Dots are ordered column by column, every row against the first vector before
                    // any against the second.
                    for (const auto& r : rows) dots.push_back(g.dot(r, c));
                }
                for (NodeId d : dots) {
                    // other may be d itself.
                    NodeId other = dots[pick(dots.size())];
                    switch (pick(8)) {
                        case 0: pool.push_back(g.add(d, any())); break;
                        case 1: pool.push_back(g.add(any(), g.neg(d))); break;
                        case 2: pool.push_back(g.neg(d)); break;
                        case 3: pool.push_back(g.add(d, other)); break;
                        case 4: pool.push_back(g.add(other, g.neg(d))); break;
                        case 5: pool.push_back(g.add(d, g.unary(UnaryKind::Sin, other))); break;
                        // Choices 6 and 7 both land here, so a quarter of the dots enter the pool
                        // bare.
                        default: pool.push_back(d); break;
                    }
                }
                break;
            }
            case 16: {
                // An addend built before the rows, so it may follow the product in node order.
                NodeId early = g.unary(UnaryKind::Atan, any());
                std::vector<NodeId> c{any(), any(), any()};
                // Both three-term dots share c, and early was made before either of them.
                NodeId d0 = g.dot({recent(), any(), any()}, c), d1 = g.dot({any(), recent(), any()}, c);
                pool.push_back(g.add(d0, early));
                // Either d1 bare, or early minus d1 with the product on the right.
                pool.push_back(pick(2) ? d1 : g.add(early, g.neg(d1)));
                break;
            }
            default: pool.push_back(g.neg(a)); break;
        }
    }
    // Between 1 and 5 outputs, two thirds of them recent; duplicates are allowed.
    for (std::size_t i = 0, n = 1 + pick(5); i < n; ++i) r.outputs.push_back(pick(3) ? recent() : any());
    return r;
}

}  // namespace kelto::test
