// Operation codes shared by graph nodes, tape operations, host callbacks and
// the Python names, with the one table that names them.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelto {

enum class UnaryKind : std::uint8_t {
    Exp = 0, Ln = 1, Sqrt = 2, Sin = 3, Cos = 4, Sinh = 5, Cosh = 6, Tanh = 7, Atan = 8, Floor = 9,
    Tan = 10, Log10 = 11, Log2 = 12, Log1p = 13, Expm1 = 14, Cbrt = 15, Abs = 16, Sign = 17, Ceil = 18,
    Round = 19, Trunc = 20, Asin = 21, Acos = 22, Asinh = 23, Acosh = 24, Atanh = 25, Erf = 26, Erfc = 27,
    Lgamma = 28, Tgamma = 29, Digamma = 30, Trigamma = 31, RandUniform = 32,
};
inline constexpr unsigned kUnaryKindCount = 33;

enum class BinaryKind : std::uint8_t { Powf = 0, Mod = 1, Atan2 = 2, Hypot = 3 };
inline constexpr unsigned kBinaryKindCount = 4;

enum class CmpKind : std::uint8_t { Gt = 0, Ge = 1, Lt = 2, Le = 3, Eq = 4, Ne = 5 };
inline constexpr unsigned kCmpKindCount = 6;

enum class ReduceKind : std::uint8_t { Sum = 0, Product = 1, Min = 2, Max = 3 };
inline constexpr unsigned kReduceKindCount = 4;

// Lower-case names: the Python attribute names and the expression text.
std::string_view unary_name(UnaryKind kind);
std::string_view binary_name(BinaryKind kind);
// Comparison operator text: ">", ">=", "<", "<=", "==", "!=".
std::string_view cmp_symbol(CmpKind kind);
// "sum", "prod", "min", "max".
std::string_view reduce_name(ReduceKind kind);

// Capitalised names, the op kinds of the tape dump: "Exp", "RandUniform",
// "Powf", "Gt", "Product".
std::string_view unary_title(UnaryKind kind);
std::string_view binary_title(BinaryKind kind);
std::string_view cmp_title(CmpKind kind);
std::string_view reduce_title(ReduceKind kind);

// Name lookup, exact and case-sensitive; 255 when no row matches.
std::uint8_t parse_unary_kind(std::string_view name);
std::uint8_t parse_binary_kind(std::string_view name);

}  // namespace kelto
