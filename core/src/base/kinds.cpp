#include "base/kinds.h"

#include <array>

#include "base/fatal.h"

namespace kelto {
namespace {

constexpr std::array<std::string_view, kUnaryKindCount> kUnaryNames = {
    "exp",   "ln",    "sqrt",  "sin",   "cos",   "sinh",   "cosh",   "tanh",    "atan",     "floor",       "tan",
    "log10", "log2",  "log1p", "expm1", "cbrt",  "abs",    "sign",   "ceil",    "round",    "trunc",       "asin",
    "acos",  "asinh", "acosh", "atanh", "erf",   "erfc",   "lgamma", "tgamma",  "digamma",  "trigamma",    "rand_uniform",
};
constexpr std::array<std::string_view, kBinaryKindCount> kBinaryNames = {"powf", "mod", "atan2", "hypot"};
constexpr std::array<std::string_view, kCmpKindCount> kCmpSymbols = {">", ">=", "<", "<=", "==", "!="};
constexpr std::array<std::string_view, kReduceKindCount> kReduceNames = {"sum", "prod", "min", "max"};

}  // namespace

std::string_view unary_name(UnaryKind kind) { return at(kUnaryNames, static_cast<unsigned>(kind)); }
std::string_view binary_name(BinaryKind kind) { return at(kBinaryNames, static_cast<unsigned>(kind)); }
std::string_view cmp_symbol(CmpKind kind) { return at(kCmpSymbols, static_cast<unsigned>(kind)); }
std::string_view reduce_name(ReduceKind kind) { return at(kReduceNames, static_cast<unsigned>(kind)); }

std::uint8_t parse_unary_kind(std::string_view name) {
    for (unsigned code = 0; code < kUnaryKindCount; ++code) {
        if (kUnaryNames[code] == name) return static_cast<std::uint8_t>(code);
    }
    return 255;
}

std::uint8_t parse_binary_kind(std::string_view name) {
    for (unsigned code = 0; code < kBinaryKindCount; ++code) {
        if (kBinaryNames[code] == name) return static_cast<std::uint8_t>(code);
    }
    return 255;
}

}  // namespace kelto
