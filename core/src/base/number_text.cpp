/*
 * A finite double's shortest round-trip scientific text is split into sign, digit string and
 * exponent. The positional layout is then built from those parts alone.
 */
#include "base/number_text.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include "base/fatal.h"

namespace kelto {

ShortestDecimal shortest_decimal(double finite) {
    // Scientific form, "-d.ddde+XX", yields the shortest round-trip digits.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, finite, std::chars_format::scientific);
    if (res.ec != std::errc{}) fatal_unreachable("to_chars of a finite double");
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    if (e_pos == std::string_view::npos) fatal_unreachable("to_chars of a finite double");

    ShortestDecimal d;
    d.negative = sci.front() == '-';
    // Only digits are kept, which drops the sign and the point: "-1.25e-02" gives digits "125".
    for (char ch : sci.substr(0, e_pos)) {
        if (ch >= '0' && ch <= '9') d.digits += ch;
    }
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    // from_chars accepts a leading '-' but not '+', so the '+' is removed first; "-02" parses as
    // -2.
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), d.exponent);
    return d;
}

std::string positional_text(const ShortestDecimal& d) {
    // Digits before the decimal point.
    const long point = long{d.exponent} + 1;
    const long n = static_cast<long>(d.digits.size());
    std::string out = d.negative ? "-" : "";
    // Value below 1: {"125", -2} has point -1, giving "0." plus one zero plus "125", that is
    // "0.0125".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d.digits;
    } else if (point >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        // Point inside the digits: {"125", 1} has point 2, giving "12.5".
        out.append(d.digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace kelto
