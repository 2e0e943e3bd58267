/*
 * Checks that the graph's node builders simplify, fold and order operands the way the expected
 * records say. Each Case runs in a fresh Env. It returns the node a builder produced and a record
 * interned directly through make_node or make_powi, which skip every simplification. Because
 * interning gives equal records one id, comparing raw ids compares whole structures. Separate
 * tests cover Reduce operand order, the shared Solve list, the fatal texts on bad input, fold_powi
 * on its own and a deep chain built without recursion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "graph/graph.h"
#include "panic_text.h"

namespace kelto {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// kNegNaN has a different bit pattern from kNaN, so cases can check that builders turn any NaN
// result into the single kNaN constant.
const double kNaN = std::bit_cast<double>(0x7ff8000000000000ull);
const double kNegNaN = std::bit_cast<double>(0xfff8000000000000ull);

// Compares doubles by their bits, so -0.0 and 0.0, and different NaN patterns, do not count as
// equal.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A fresh graph holding x, y and z in that order, plus helpers that intern records exactly as
// given, without the builders' folding or operand sorting.
struct Env {
    Graph g;
    NodeId x = g.sym("x");
    NodeId y = g.sym("y");
    NodeId z = g.sym("z");
    NodeId c(double v) { return g.constant(v); }
    // Operand slots a record does not use default to raw id 0, so expected records match the
    // builders' padding.
    NodeId rec(NodeKind k, std::uint8_t op, NodeId a, NodeId b = NodeId{0}, NodeId c = NodeId{0}) {
        return g.intern(make_node(k, op, raw(a), raw(b), raw(c)));
    }
    // Interns a power node directly, so the expected result keeps nested or odd exponents that
    // powi would rewrite.
    NodeId pow_node(NodeId a, std::int64_t n) { return g.intern(make_powi(a, n)); }
    NodeId un(UnaryKind k, NodeId a) { return rec(NodeKind::Unary, static_cast<std::uint8_t>(k), a); }
    NodeId bin(BinaryKind k, NodeId a, NodeId b) { return rec(NodeKind::Binary, static_cast<std::uint8_t>(k), a, b); }
    // A Reduce record over ids in (hash, id) order, sorted here independently of the builder.
    NodeId reduce_node(ReduceKind k, std::vector<NodeId> ids) {
        std::sort(ids.begin(), ids.end(), [&](NodeId a, NodeId b) {
            return g.hash(a) != g.hash(b) ? g.hash(a) < g.hash(b) : raw(a) < raw(b);
        });
        // The sorted ids are pooled, and the Reduce record stores the pool start and length as its
        // two operand words.
        PoolRange r = g.intern_list(ids);
        return g.intern(make_node(NodeKind::Reduce, static_cast<std::uint8_t>(k), r.start, r.len));
    }
};

// One parameterised case: a name used for the test suffix and the printed value, and a function
// that builds both nodes in the given Env.
struct Case {
    const char* name;
    // Returns (built through the builders, expected record built directly).
    std::function<std::pair<NodeId, NodeId>(Env&)> run;
};

// gtest prints a parameter through this overload, so a failure shows the case name instead of raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BuilderCase : public testing::TestWithParam<Case> {};

// A new Env per case, so ids from one case never leak into another.
TEST_P(BuilderCase, BuildsTheExpectedNode) {
    Env e;
    auto [got, want] = GetParam().run(e);
    // On a mismatch, the kinds of both nodes are printed to show which rewrite happened or did
    // not.
    EXPECT_EQ(raw(got), raw(want)) << "kind got " << int(e.g.kind(got)) << ", want " << int(e.g.kind(want));
}

using U = UnaryKind;
using B = BinaryKind;

// Arithmetic identities: zero and one drop out, constants fold, Add and Mul put the lower id
// first, and a -0.0 result becomes the zero node.
const Case kArithmetic[] = {
    {"add_x_zero", [](Env& e) { return std::pair{e.g.add(e.x, e.g.zero()), e.x}; }},
    {"add_zero_x", [](Env& e) { return std::pair{e.g.add(e.g.zero(), e.x), e.x}; }},
    {"add_orders_ids", [](Env& e) { return std::pair{e.g.add(e.y, e.x), e.rec(NodeKind::Add, 0, e.x, e.y)}; }},
    {"add_overflow_is_inf", [](Env& e) { return std::pair{e.g.add(e.c(1e308), e.c(1e308)), e.c(kInf)}; }},
    {"add_inf_minus_inf_is_canonical_nan",
     [](Env& e) { return std::pair{e.g.add(e.c(kInf), e.c(-kInf)), e.c(kNaN)}; }},
    {"add_negative_zero_is_not_zero",
     [](Env& e) { return std::pair{e.g.add(e.x, e.c(-0.0)), e.rec(NodeKind::Add, 0, e.x, e.c(-0.0))}; }},
    {"mul_zero_nan", [](Env& e) { return std::pair{e.g.mul(e.g.zero(), e.c(kNaN)), e.g.zero()}; }},
    {"mul_inf_zero", [](Env& e) { return std::pair{e.g.mul(e.c(kInf), e.g.zero()), e.g.zero()}; }},
    {"mul_x_zero", [](Env& e) { return std::pair{e.g.mul(e.x, e.g.zero()), e.g.zero()}; }},
    {"mul_x_one", [](Env& e) { return std::pair{e.g.mul(e.x, e.g.one()), e.x}; }},
    {"mul_one_x", [](Env& e) { return std::pair{e.g.mul(e.g.one(), e.x), e.x}; }},
    {"mul_half_negative_zero", [](Env& e) { return std::pair{e.g.mul(e.c(0.5), e.c(-0.0)), e.g.zero()}; }},
    {"mul_constants", [](Env& e) { return std::pair{e.g.mul(e.c(3), e.c(-4)), e.c(-12)}; }},
    {"mul_orders_ids", [](Env& e) { return std::pair{e.g.mul(e.z, e.x), e.rec(NodeKind::Mul, 0, e.x, e.z)}; }},
    {"neg_neg", [](Env& e) { return std::pair{e.g.neg(e.g.neg(e.x)), e.x}; }},
    {"neg_x", [](Env& e) { return std::pair{e.g.neg(e.x), e.rec(NodeKind::Neg, 0, e.x)}; }},
    {"neg_nan_is_canonical", [](Env& e) { return std::pair{e.g.neg(e.c(kNegNaN)), e.c(kNaN)}; }},
    {"neg_zero", [](Env& e) { return std::pair{e.g.neg(e.g.zero()), e.g.zero()}; }},
    {"neg_negative_zero_constant", [](Env& e) { return std::pair{e.g.neg(e.c(-0.0)), e.g.zero()}; }},
    {"neg_constant", [](Env& e) { return std::pair{e.g.neg(e.c(2.5)), e.c(-2.5)}; }},
};
// Each case name becomes the test name suffix, so names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Arithmetic, BuilderCase, testing::ValuesIn(kArithmetic),
                         [](const auto& info) { return std::string(info.param.name); });

// Integer powers and Powf. powi keeps exponents that fit in i32 as Pow nodes and sends larger ones
// through Powf with a constant exponent. Whole Powf exponents in range become powi.
const Case kPowers[] = {
    {"powi_one", [](Env& e) { return std::pair{e.g.powi(e.x, 1), e.x}; }},
    {"powi_zero", [](Env& e) { return std::pair{e.g.powi(e.x, 0), e.g.one()}; }},
    {"powi_zero_of_zero", [](Env& e) { return std::pair{e.g.powi(e.g.zero(), 0), e.g.one()}; }},
    {"powi_zero_of_nan", [](Env& e) { return std::pair{e.g.powi(e.c(kNaN), 0), e.g.one()}; }},
    {"powi_zero_to_minus_one_is_a_node",
     [](Env& e) { return std::pair{e.g.powi(e.g.zero(), -1), e.pow_node(e.g.zero(), -1)}; }},
    {"powi_negative_zero_to_minus_two_is_a_node",
     [](Env& e) { return std::pair{e.g.powi(e.c(-0.0), -2), e.pow_node(e.c(-0.0), -2)}; }},
    {"powi_of_powi_multiplies", [](Env& e) { return std::pair{e.g.powi(e.g.powi(e.x, 2), 3), e.pow_node(e.x, 6)}; }},
    {"powi_of_powi_cancels", [](Env& e) { return std::pair{e.g.powi(e.g.powi(e.x, -1), -1), e.x}; }},
    {"powi_of_powi_to_zero_exponent",
     [](Env& e) { return std::pair{e.g.powi(e.g.powi(e.x, 0x40000000), 0), e.g.one()}; }},
    {"powi_of_powi_leaving_i32_stays_nested",
     [](Env& e) {
         // 65536 × 65536 = 2^32 does not fit in i32, so the two exponents are not merged.
         return std::pair{e.g.powi(e.g.powi(e.x, 65536), 65536), e.pow_node(e.pow_node(e.x, 65536), 65536)};
     }},
    {"powi_of_powi_i32_min_times_minus_one_stays_nested",
     [](Env& e) {
         // INT32_MIN × -1 = 2^31, one above INT32_MAX, so this pair also stays nested.
         std::int64_t m = std::numeric_limits<std::int32_t>::min();
         return std::pair{e.g.powi(e.g.powi(e.x, m), -1), e.pow_node(e.pow_node(e.x, m), -1)};
     }},
    {"powi_i32_min_is_a_node",
     [](Env& e) { return std::pair{e.g.powi(e.x, -2147483648LL), e.pow_node(e.x, -2147483648LL)}; }},
    {"powi_above_i32_is_powf",
     [](Env& e) {
         // 2^40 = 1099511627776 is above the i32 range, so the exponent becomes a Powf constant.
         return std::pair{e.g.powi(e.x, std::int64_t{1} << 40), e.bin(B::Powf, e.x, e.c(1099511627776.0))};
     }},
    {"powi_i32_max_plus_one_is_powf",
     [](Env& e) { return std::pair{e.g.powi(e.x, 2147483648LL), e.bin(B::Powf, e.x, e.c(2147483648.0))}; }},
    {"powi_i64_min_is_powf",
     [](Env& e) {
         // INT64_MIN is -2^63, so the Powf exponent constant is exactly -0x1p63.
         return std::pair{e.g.powi(e.x, std::numeric_limits<std::int64_t>::min()), e.bin(B::Powf, e.x, e.c(-0x1p63))};
     }},
    {"powi_huge_of_constant_folds_through_powf",
     [](Env& e) { return std::pair{e.g.powi(e.c(1.0), std::int64_t{1} << 40), e.g.one()}; }},
    {"powi_three_to_minus_two", [](Env& e) { return std::pair{e.g.powi(e.c(3), -2), e.c(1.0 / (3.0 * 3.0))}; }},
    // 1.3^7 by pow differs in the last bit from the product order the fold uses.
    {"powi_folds_lowest_bit_first",
     [](Env& e) {
         // 7 is 111 in binary. Folding from the lowest bit first multiplies c, then c², then c⁴,
         // in that order. The expected value reproduces that exact rounding.
         double c = 1.3, c2 = c * c, c4 = c2 * c2;
         return std::pair{e.g.powi(e.c(c), 7), e.c((c * c2) * c4)};
     }},
    {"powi_overflow_folds_to_inf", [](Env& e) { return std::pair{e.g.powi(e.c(10), 400), e.c(kInf)}; }},
    {"powi_i32_min_of_two_folds_to_zero",
     [](Env& e) { return std::pair{e.g.powi(e.c(2), -2147483648LL), e.g.zero()}; }},
    {"powi_negative_zero_cubed_is_zero", [](Env& e) { return std::pair{e.g.powi(e.c(-0.0), 3), e.g.zero()}; }},
    {"powi_negative_base", [](Env& e) { return std::pair{e.g.powi(e.c(-2), 3), e.c(-8)}; }},
    {"powi_nan_base", [](Env& e) { return std::pair{e.g.powi(e.c(kNegNaN), 2), e.c(kNaN)}; }},
    {"powf_two_is_powi", [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.c(2.0)), e.pow_node(e.x, 2)}; }},
    {"powf_sixty_four_is_powi",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.c(64.0)), e.pow_node(e.x, 64)}; }},
    {"powf_minus_sixty_four_is_powi",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.c(-64.0)), e.pow_node(e.x, -64)}; }},
    {"powf_negative_zero_stays",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.c(-0.0)), e.bin(B::Powf, e.x, e.c(-0.0))}; }},
    {"powf_fraction_stays",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.c(64.5)), e.bin(B::Powf, e.x, e.c(64.5))}; }},
    {"powf_sixty_five_stays",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.c(65.0)), e.bin(B::Powf, e.x, e.c(65.0))}; }},
    {"powf_inf_stays",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.c(-kInf)), e.bin(B::Powf, e.x, e.c(-kInf))}; }},
    {"powf_nan_stays",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.c(kNaN)), e.bin(B::Powf, e.x, e.c(kNaN))}; }},
    {"powf_huge_stays",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.c(1e300)), e.bin(B::Powf, e.x, e.c(1e300))}; }},
    {"powf_nan_to_zero", [](Env& e) { return std::pair{e.g.binary(B::Powf, e.c(kNaN), e.g.zero()), e.g.one()}; }},
    {"powf_to_one", [](Env& e) { return std::pair{e.g.binary(B::Powf, e.x, e.g.one()), e.x}; }},
    {"powf_whole_constant_uses_fold_powi",
     [](Env& e) {
         // A whole Powf exponent of 7.0 on a constant base goes through the same fold as powi, so
         // the result matches the powi product order bit for bit.
         double c = 1.3, c2 = c * c, c4 = c2 * c2;
         return std::pair{e.g.binary(B::Powf, e.c(c), e.c(7.0)), e.c((c * c2) * c4)};
     }},
    {"powf_zero_to_minus_one_is_a_powi_node",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.g.zero(), e.c(-1.0)), e.pow_node(e.g.zero(), -1)}; }},
    {"powf_constants_fold_by_pow",
     [](Env& e) { return std::pair{e.g.binary(B::Powf, e.c(2), e.c(0.5)), e.c(std::pow(2.0, 0.5))}; }},
    {"powf_nan_result_stays",
     [](Env& e) {
         // (-8)^0.5 is NaN, so the fold is skipped and the Powf node stays.
         return std::pair{e.g.binary(B::Powf, e.c(-8), e.c(0.5)), e.bin(B::Powf, e.c(-8), e.c(0.5))};
     }},
    {"mod_constants", [](Env& e) { return std::pair{e.g.binary(B::Mod, e.c(7), e.c(3)), e.c(std::fmod(7.0, 3.0))}; }},
    {"mod_negative_zero_result_is_zero",
     [](Env& e) { return std::pair{e.g.binary(B::Mod, e.c(-4), e.c(2)), e.g.zero()}; }},
    {"atan2_keeps_order", [](Env& e) { return std::pair{e.g.binary(B::Atan2, e.y, e.x), e.bin(B::Atan2, e.y, e.x)}; }},
    {"hypot_constants",
     [](Env& e) { return std::pair{e.g.binary(B::Hypot, e.c(3), e.c(4)), e.c(std::hypot(3.0, 4.0))}; }},
};
INSTANTIATE_TEST_SUITE_P(Powers, BuilderCase, testing::ValuesIn(kPowers),
                         [](const auto& info) { return std::string(info.param.name); });

// Unary folds, Abs rewrites, comparisons and Select. Constant results that are -0.0 become the
// zero node. A NaN fold result is not stored, so the node stays. A NaN condition selects the first
// branch.
const Case kUnary[] = {
    {"sqrt_negative_is_zero", [](Env& e) { return std::pair{e.g.unary(U::Sqrt, e.c(-4)), e.g.zero()}; }},
    {"asin_out_of_domain_stays", [](Env& e) { return std::pair{e.g.unary(U::Asin, e.c(2)), e.un(U::Asin, e.c(2))}; }},
    {"exp_zero", [](Env& e) { return std::pair{e.g.unary(U::Exp, e.g.zero()), e.g.one()}; }},
    {"ln_one", [](Env& e) { return std::pair{e.g.unary(U::Ln, e.g.one()), e.g.zero()}; }},
    {"sin_zero", [](Env& e) { return std::pair{e.g.unary(U::Sin, e.g.zero()), e.g.zero()}; }},
    {"cosh_zero", [](Env& e) { return std::pair{e.g.unary(U::Cosh, e.g.zero()), e.g.one()}; }},
    {"sin_constant", [](Env& e) { return std::pair{e.g.unary(U::Sin, e.c(0.5)), e.c(std::sin(0.5))}; }},
    {"sin_negative_zero_is_zero", [](Env& e) { return std::pair{e.g.unary(U::Sin, e.c(-0.0)), e.g.zero()}; }},
    {"abs_of_nan_stays", [](Env& e) { return std::pair{e.g.unary(U::Abs, e.c(kNaN)), e.un(U::Abs, e.c(kNaN))}; }},
    {"abs_of_neg", [](Env& e) { return std::pair{e.g.unary(U::Abs, e.g.neg(e.x)), e.un(U::Abs, e.x)}; }},
    {"abs_through_neg_chain",
     [](Env& e) {
         // The double Neg is interned directly, since neg would cancel it. Abs still looks through
         // the whole chain.
         NodeId nn = e.rec(NodeKind::Neg, 0, e.rec(NodeKind::Neg, 0, e.x));
         return std::pair{e.g.unary(U::Abs, nn), e.un(U::Abs, e.x)};
     }},
    {"abs_of_neg_constant_folds",
     [](Env& e) { return std::pair{e.g.unary(U::Abs, e.rec(NodeKind::Neg, 0, e.c(-3))), e.c(3)}; }},
    {"abs_of_neg_nan_constant",
     [](Env& e) { return std::pair{e.g.unary(U::Abs, e.rec(NodeKind::Neg, 0, e.c(kNaN))), e.un(U::Abs, e.c(kNaN))}; }},
    {"abs_of_abs", [](Env& e) { return std::pair{e.g.unary(U::Abs, e.un(U::Abs, e.x)), e.un(U::Abs, e.x)}; }},
    {"abs_of_sqrt", [](Env& e) { return std::pair{e.g.unary(U::Abs, e.un(U::Sqrt, e.x)), e.un(U::Sqrt, e.x)}; }},
    {"abs_of_neg_sqrt", [](Env& e) { return std::pair{e.g.unary(U::Abs, e.g.neg(e.un(U::Sqrt, e.x))), e.un(U::Sqrt, e.x)}; }},
    {"sqrt_of_abs_stays", [](Env& e) { return std::pair{e.g.unary(U::Sqrt, e.un(U::Abs, e.x)), e.un(U::Sqrt, e.un(U::Abs, e.x))}; }},
    {"cmp_ne_nan", [](Env& e) { return std::pair{e.g.cmp(CmpKind::Ne, e.c(kNaN), e.c(kNaN)), e.g.one()}; }},
    {"cmp_eq_nan", [](Env& e) { return std::pair{e.g.cmp(CmpKind::Eq, e.c(kNaN), e.c(kNaN)), e.g.zero()}; }},
    {"cmp_ge_nan", [](Env& e) { return std::pair{e.g.cmp(CmpKind::Ge, e.c(kNaN), e.c(1)), e.g.zero()}; }},
    {"cmp_le_equal", [](Env& e) { return std::pair{e.g.cmp(CmpKind::Le, e.c(1), e.c(1)), e.g.one()}; }},
    {"cmp_lt_false", [](Env& e) { return std::pair{e.g.cmp(CmpKind::Lt, e.c(2), e.c(1)), e.g.zero()}; }},
    {"cmp_eq_zeros", [](Env& e) { return std::pair{e.g.cmp(CmpKind::Eq, e.c(-0.0), e.g.zero()), e.g.one()}; }},
    {"cmp_self_stays",
     [](Env& e) { return std::pair{e.g.cmp(CmpKind::Gt, e.x, e.x), e.rec(NodeKind::Cmp, 0, e.x, e.x)}; }},
    {"select_nan", [](Env& e) { return std::pair{e.g.select(e.c(kNaN), e.x, e.y), e.x}; }},
    {"select_zero", [](Env& e) { return std::pair{e.g.select(e.g.zero(), e.x, e.y), e.y}; }},
    {"select_negative_zero", [](Env& e) { return std::pair{e.g.select(e.c(-0.0), e.x, e.y), e.y}; }},
    {"select_nonzero", [](Env& e) { return std::pair{e.g.select(e.c(-2), e.x, e.y), e.x}; }},
    {"select_same_branches", [](Env& e) { return std::pair{e.g.select(e.z, e.x, e.x), e.x}; }},
    {"select_node",
     [](Env& e) { return std::pair{e.g.select(e.z, e.x, e.y), e.rec(NodeKind::Select, 0, e.z, e.x, e.y)}; }},
};
// Names for the unary, comparison and select cases.
INSTANTIATE_TEST_SUITE_P(UnaryCmpSelect, BuilderCase, testing::ValuesIn(kUnary),
                         [](const auto& info) { return std::string(info.param.name); });

// List builders. Sum and Product fold their constants into one trailing constant, drop identity
// elements and keep duplicates. Min and Max keep constants. Empty lists give zero or one.
const Case kLists[] = {
    {"sum_folds_constants_to_the_end",
     [](Env& e) {
         // 2 + 3 folds to 5 and the zero drops out, leaving Sum(x, 5). reduce_node sorts, so the
         // listed order does not matter.
         return std::pair{e.g.reduce(ReduceKind::Sum, {e.x, e.g.zero(), e.c(2), e.c(3)}),
                          e.reduce_node(ReduceKind::Sum, {e.x, e.c(5)})};
     }},
    {"sum_constants_cancel", [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Sum, {e.c(2), e.c(-2)}), e.g.zero()}; }},
    {"sum_inf_minus_inf_is_nan",
     [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Sum, {e.c(kInf), e.c(-kInf)}), e.c(kNaN)}; }},
    {"sum_keeps_duplicates",
     [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Sum, {e.x, e.x}), e.reduce_node(ReduceKind::Sum, {e.x, e.x})}; }},
    {"sum_not_flattened",
     [](Env& e) {
         // The inner Sum stays an operand of the outer one, because nested sums are not flattened.
         NodeId inner = e.g.reduce(ReduceKind::Sum, {e.x, e.y});
         return std::pair{e.g.reduce(ReduceKind::Sum, {inner, e.z}), e.reduce_node(ReduceKind::Sum, {inner, e.z})};
     }},
    {"sum_empty", [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Sum, {}), e.g.zero()}; }},
    {"sum_of_zeros", [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Sum, {e.g.zero(), e.g.zero()}), e.g.zero()}; }},
    {"product_zero", [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Product, {e.x, e.g.zero()}), e.g.zero()}; }},
    {"product_one", [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Product, {e.x, e.g.one()}), e.x}; }},
    {"product_constants_to_one",
     [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Product, {e.c(2), e.x, e.c(0.5)}), e.x}; }},
    {"product_constant_negative_zero",
     [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Product, {e.c(-0.0), e.x}), e.g.zero()}; }},
    {"product_keeps_nan",
     [](Env& e) {
         // The NaN constant stays in the Product list rather than folding the whole result to NaN.
         return std::pair{e.g.reduce(ReduceKind::Product, {e.c(kNaN), e.x}),
                          e.reduce_node(ReduceKind::Product, {e.x, e.c(kNaN)})};
     }},
    {"product_empty", [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Product, {}), e.g.one()}; }},
    {"min_keeps_constants",
     [](Env& e) {
         // The operands are listed in reverse on purpose. Only the hash-then-id sort decides the
         // stored order.
         return std::pair{e.g.reduce(ReduceKind::Min, {e.c(1), e.c(2)}), e.reduce_node(ReduceKind::Min, {e.c(2), e.c(1)})};
     }},
    {"max_keeps_zero_node",
     [](Env& e) {
         // Max does not drop a zero operand the way Sum does.
         return std::pair{e.g.reduce(ReduceKind::Max, {e.x, e.g.zero()}), e.reduce_node(ReduceKind::Max, {e.x, e.g.zero()})};
     }},
    {"max_empty", [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Max, {}), e.g.zero()}; }},
    {"min_single", [](Env& e) { return std::pair{e.g.reduce(ReduceKind::Min, {e.y}), e.y}; }},
    {"dot_empty", [](Env& e) { return std::pair{e.g.dot({}, {}), e.g.zero()}; }},
    {"dot_one_pair", [](Env& e) { return std::pair{e.g.dot({e.y}, {e.x}), e.rec(NodeKind::Mul, 0, e.x, e.y)}; }},
    {"dot_keeps_pairs",
     [](Env& e) {
         // A Dot record stores both lists as one pooled run, left operands first, in the order
         // given and unsorted.
         std::vector<NodeId> all{e.x, e.g.zero(), e.c(2), e.y};
         PoolRange r = e.g.intern_list(all);
         return std::pair{e.g.dot({e.x, e.g.zero()}, {e.c(2), e.y}), e.rec(NodeKind::Dot, 0, NodeId{r.start}, NodeId{r.len})};
     }},
    {"solve_one",
     [](Env& e) {
         // A 1×1 system solves to y · x⁻¹, a Mul over a power node, not a Solve record.
         auto s = e.g.solve({e.x}, {e.y});
         return std::pair{s.at(0), e.rec(NodeKind::Mul, 0, e.y, e.pow_node(e.x, -1))};
     }},
    {"solve_one_constant", [](Env& e) { return std::pair{e.g.solve({e.c(4)}, {e.c(2)}).at(0), e.c(0.5)}; }},
};
INSTANTIATE_TEST_SUITE_P(Lists, BuilderCase, testing::ValuesIn(kLists),
                         [](const auto& info) { return std::string(info.param.name); });

// For each n, builds n distinct symbols plus one repeat, then checks the stored list is ordered by
// hash and then by raw id.
TEST(Builders, ReduceOrderIsHashThenIdOnBothSortPaths) {
    for (int n : {3, 20, 21, 64}) {
        Env e;
        std::vector<NodeId> ids;
        for (int i = 0; i < n; ++i) ids.push_back(e.g.sym("t" + std::to_string(i)));
        // Equal ids tie on both keys, which is why the order check below allows equality.
        ids.push_back(ids[1]);  // a duplicate ties on hash and id
        NodeId s = e.g.reduce(ReduceKind::Sum, ids);
        std::span<const NodeId> stored = e.g.operands(s).as_slice();
        ASSERT_EQ(stored.size(), ids.size());
        for (std::size_t i = 1; i < stored.size(); ++i) {
            std::uint64_t h0 = e.g.hash(stored[i - 1]), h1 = e.g.hash(stored[i]);
            // <= instead of < admits the duplicate pair next to each other.
            ASSERT_TRUE(h0 < h1 || (h0 == h1 && raw(stored[i - 1]) <= raw(stored[i]))) << n << " at " << i;
        }
        // Any input order gives the same node.
        std::reverse(ids.begin(), ids.end());
        // Reversing the input must give back the same interned node, which shows the builder's
        // sort fully decides the record.
        EXPECT_EQ(e.g.reduce(ReduceKind::Sum, ids), s) << n;
    }
}

// A 2×2 system gives one Solve node per unknown. They share one pool list, the matrix entries
// followed by the right-hand side.
TEST(Builders, SolveSharesOneOperandList) {
    Env e;
    NodeId w = e.g.sym("w");
    std::vector<NodeId> m{e.x, e.y, e.z, w}, r{e.c(1), e.c(2)};
    std::vector<NodeId> s = e.g.solve(m, r);
    ASSERT_EQ(s.size(), 2u);
    const Node& a = e.g.node(s[0]);
    const Node& b = e.g.node(s[1]);
    EXPECT_EQ(a.kind(), NodeKind::Solve);
    // w1 holds the index of the unknown each node stands for: 0 and 1.
    EXPECT_EQ(a.w1(), 0u);
    EXPECT_EQ(b.w1(), 1u);
    // Both nodes point at the same pooled list.
    EXPECT_EQ(a.w2(), b.w2());
    // 6 matches the six-entry list checked below: four matrix entries plus two right-hand values.
    EXPECT_EQ(a.w3(), 6u);
    std::span<const NodeId> ops = e.g.operands(s[1]).as_slice();
    EXPECT_EQ(std::vector<NodeId>(ops.begin(), ops.end()), (std::vector<NodeId>{e.x, e.y, e.z, w, e.c(1), e.c(2)}));
    // No equations gives no nodes.
    EXPECT_TRUE(e.g.solve({}, {}).empty());
    // Even all-constant systems stay unsolved nodes.
    EXPECT_EQ(e.g.kind(e.g.solve({e.c(2), e.c(0), e.c(0), e.c(2)}, {e.c(1), e.c(1)})[0]), NodeKind::Solve);
}

// Bad input stops the program with fixed texts. panic_text captures them.
TEST(Builders, LengthMismatchesAreFatal) {
    Env e;
    EXPECT_EQ(panic_text([&] { e.g.dot({e.x, e.y}, {e.z}); }),
              "assertion `left == right` failed: dot: operand lists differ in length\n  left: 2\n right: 1");
    // Four matrix entries would need two right-hand values, not the three given. The text reports
    // 3 against 4.
    EXPECT_EQ(panic_text([&] { e.g.solve({e.x, e.y, e.z}, {e.x, e.y}); }),
              "assertion `left == right` failed: solve: a square matrix over the right-hand side\n  left: 3\n right: 4");
    // The len is 5 because a new Graph already holds two nodes (see the chain test below) and Env
    // adds x, y and z.
    EXPECT_EQ(panic_text([&] { e.g.add(e.x, NodeId{999}); }), "index out of bounds: the len is 5 but the index is 999");
    // An out-of-range operand is caught even when a zero operand in the same product could decide
    // the result.
    EXPECT_EQ(panic_text([&] { e.g.reduce(ReduceKind::Product, {e.g.zero(), NodeId{999}}); }),
              "index out of bounds: the len is 5 but the index is 999");
}

// The exponent constant of a large powi is the same node the number cache returns for that value.
TEST(Builders, PowfAboveI32GoesThroughTheNumberCache) {
    Env e;
    NodeId p = e.g.powi(e.x, std::int64_t{1} << 40);
    EXPECT_EQ(e.g.cached_constant(1099511627776.0), NodeId{e.g.node(p).w2()});
}

// fold_powi on its own. nullopt marks cases left unfolded: zero or -0.0 to a negative power, and
// an exponent of 2^31, just past the i32 range.
TEST(Builders, FoldPowi) {
    struct Row {
        double c;
        std::int64_t n;
        std::optional<double> want;
    };
    // (-1)^INT32_MIN = 1 because the exponent is even. 0^5 and (-0.0)^5 must both give +0.0, which
    // the bit comparison checks.
    const Row rows[] = {
        {2, 10, 1024}, {0.5, -3, 8}, {10, -1, 0.1}, {0, -1, std::nullopt}, {-0.0, -3, std::nullopt},
        {0, 0, 1}, {kNaN, 0, 1}, {5, std::int64_t{1} << 31, std::nullopt}, {-1, -2147483648LL, 1},
        {0, 5, 0}, {-0.0, 5, 0},
    };
    for (const Row& r : rows) {
        std::optional<double> got = fold_powi(r.c, r.n);
        ASSERT_EQ(got.has_value(), r.want.has_value()) << r.c << "^" << r.n;
        if (got) {
            // Bitwise, so a -0.0 result would fail where want is 0.
            EXPECT_EQ(bits(*got), bits(*r.want)) << r.c << "^" << r.n;
        }
    }
}

// Each pass adds a new Add and a new Mul whose operand is the previous result, so the graph
// becomes a chain two million nodes deep.
TEST(Builders, MillionNodeChainNeedsNoRecursion) {
    Graph g;
    NodeId x = g.sym("x");
    NodeId acc = x;
    for (int i = 0; i < 1000000; ++i) acc = g.mul(g.add(acc, x), x);
    // 3 = the two nodes a fresh Graph starts with plus x. Every pass adds exactly two new nodes,
    // since acc differs each time.
    EXPECT_EQ(g.n_nodes(), 3u + 2000000u);
    EXPECT_EQ(g.kind(acc), NodeKind::Mul);
}

}  // namespace
}  // namespace kelto
