/*
 * An OutOfMemory message is formatted straight into the exception's inline buffer. A hand-written
 * decimal writer handles the 128-bit count, and the byte total is scaled to KiB, MiB or GiB.
 * grow_values_slow turns both kinds of failure from vector::resize into this exception.
 */
#include "base/out_of_memory.h"

#include <cstdio>
#include <stdexcept>

namespace kelto {

namespace {

// The decimal digits of `n`, into `digits` (room for 40 and the end).
void write_decimal(unsigned __int128 n, char (&digits)[41]) {
    // 2^128 has 39 decimal digits, so 40 slots always suffice.
    char reversed[40];
    std::size_t len = 0;
    do {
        reversed[len++] = static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    } while (n != 0);
    for (std::size_t i = 0; i < len; ++i) digits[i] = reversed[len - 1 - i];
    digits[len] = '\0';
}

}  // namespace

OutOfMemory::OutOfMemory(const char* what, unsigned __int128 values) noexcept
    : OutOfMemory(what, values, "float64 values", sizeof(double)) {}

OutOfMemory::OutOfMemory(const char* what, unsigned __int128 count, const char* items,
                         std::size_t item_bytes) noexcept {
    // The size in the largest unit that keeps it at 1 or more.
    const double bytes = static_cast<double>(count) * static_cast<double>(item_bytes);
    const char* unit = "KiB";
    double size = bytes / 1024;
    // Totals below 1 MiB stay in KiB, so 512 bytes prints as "0.5 KiB".
    if (bytes >= 1024.0 * 1024 * 1024) {
        unit = "GiB";
        size = bytes / (1024.0 * 1024 * 1024);
    } else if (bytes >= 1024.0 * 1024) {
        unit = "MiB";
        size = bytes / (1024.0 * 1024);
    }
    char digits[41];
    write_decimal(count, digits);
    // snprintf cuts the text at the buffer's size rather than overflowing it.
    std::snprintf(text_, sizeof text_, "%s needs %s %s (%.1f %s), more than could be allocated", what, digits, items,
                  size, unit);
}

void grow_values_slow(std::vector<double>& values, std::size_t len, double fill, const char* what) {
    try {
        values.resize(len, fill);
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(what, len);
    } catch (const std::length_error&) {
        throw OutOfMemory(what, len);
    }
}

}  // namespace kelto
