/*
 * Each operation code is named through one constexpr table per family, indexed by the enum's
 * numeric value, so row order must follow the enum values declared in kinds.h. The name and title
 * accessors read one column of the row for a code. The parse functions scan the lower-case column
 * and return the matching row's index as the code. Only the unary and binary families can be
 * parsed.
 */
#include "base/kinds.h"

#include <array>

#include "base/fatal.h"

namespace kelto {
namespace {

// One row per code: the lower-case name and the capitalised one.
struct KindNames {
    std::string_view lower;
    std::string_view title;
};

// Row i names the UnaryKind whose value is i, from Exp = 0 to RandUniform = 32. The array length
// is kUnaryKindCount, so adding a kind means adding both the enum value and its row in the same
// position.
constexpr std::array<KindNames, kUnaryKindCount> kUnaryNames = {{
    {"exp", "Exp"},       {"ln", "Ln"},           {"sqrt", "Sqrt"},         {"sin", "Sin"},
    {"cos", "Cos"},       {"sinh", "Sinh"},       {"cosh", "Cosh"},         {"tanh", "Tanh"},
    {"atan", "Atan"},     {"floor", "Floor"},     {"tan", "Tan"},           {"log10", "Log10"},
    {"log2", "Log2"},     {"log1p", "Log1p"},     {"expm1", "Expm1"},       {"cbrt", "Cbrt"},
    {"abs", "Abs"},       {"sign", "Sign"},       {"ceil", "Ceil"},         {"round", "Round"},
    {"trunc", "Trunc"},   {"asin", "Asin"},       {"acos", "Acos"},         {"asinh", "Asinh"},
    {"acosh", "Acosh"},   {"atanh", "Atanh"},     {"erf", "Erf"},           {"erfc", "Erfc"},
    {"lgamma", "Lgamma"}, {"tgamma", "Tgamma"},   {"digamma", "Digamma"},   {"trigamma", "Trigamma"},
    {"rand_uniform", "RandUniform"},
}};
constexpr std::array<KindNames, kBinaryKindCount> kBinaryNames = {{
    {"powf", "Powf"}, {"mod", "Mod"}, {"atan2", "Atan2"}, {"hypot", "Hypot"},
}};
// For comparisons the lower column holds the operator text, so cmp_symbol(CmpKind::Ge) returns
// ">=".
constexpr std::array<KindNames, kCmpKindCount> kCmpNames = {{
    {">", "Gt"}, {">=", "Ge"}, {"<", "Lt"}, {"<=", "Le"}, {"==", "Eq"}, {"!=", "Ne"},
}};
// The lower and title columns differ in more than case here: Product is "prod" in expressions and
// "Product" in the tape dump.
constexpr std::array<KindNames, kReduceKindCount> kReduceNames = {{
    {"sum", "Sum"}, {"prod", "Product"}, {"min", "Min"}, {"max", "Max"},
}};

template <class Kind, std::size_t N>
const KindNames& row(const std::array<KindNames, N>& table, Kind kind) {
    // Checked access: a code outside the table, such as 40 cast to UnaryKind, is fatal instead of
    // reading past the array.
    return at(table, static_cast<std::size_t>(kind));
}

template <std::size_t N>
std::uint8_t parse(const std::array<KindNames, N>& table, std::string_view name) {
    for (std::size_t code = 0; code < N; ++code) {
        // The comparison is exact, so "log2" gives 12 while "Log2" matches no row.
        if (table[code].lower == name) return static_cast<std::uint8_t>(code);
    }
    // 255 lies beyond every family's count, so callers can test for it without a clash with a real
    // code.
    return 255;
}

}  // namespace

std::string_view unary_name(UnaryKind kind) { return row(kUnaryNames, kind).lower; }
std::string_view binary_name(BinaryKind kind) { return row(kBinaryNames, kind).lower; }
std::string_view cmp_symbol(CmpKind kind) { return row(kCmpNames, kind).lower; }
std::string_view reduce_name(ReduceKind kind) { return row(kReduceNames, kind).lower; }

std::string_view unary_title(UnaryKind kind) { return row(kUnaryNames, kind).title; }
std::string_view binary_title(BinaryKind kind) { return row(kBinaryNames, kind).title; }
std::string_view cmp_title(CmpKind kind) { return row(kCmpNames, kind).title; }
std::string_view reduce_title(ReduceKind kind) { return row(kReduceNames, kind).title; }

std::uint8_t parse_unary_kind(std::string_view name) { return parse(kUnaryNames, name); }
std::uint8_t parse_binary_kind(std::string_view name) { return parse(kBinaryNames, name); }

}  // namespace kelto
