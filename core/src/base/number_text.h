// Decimal text of doubles: the shortest digits that read back as the same
// value, and their positional layout. The expression text and the tape dump
// lay numbers out from these.
#pragma once

#include <string>

namespace kelto {

// A finite double as sign, significant digits and the power of ten of the
// first digit: -0.0125 is {true, "125", -2}. Zero is {sign, "0", 0}.
struct ShortestDecimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;

    // No digit falls after the decimal point.
    bool integral() const { return exponent + 1 >= static_cast<int>(digits.size()); }
};

// Fatal for NaN and the infinities.
ShortestDecimal shortest_decimal(double finite);

// Without exponent and with no fraction when integral: "-12.5", "0.00125",
// "1200", "-0".
std::string positional_text(const ShortestDecimal& d);

}  // namespace kelto
