#include "base/out_of_memory.h"

#include <cstdio>
#include <stdexcept>

namespace kelto {

OutOfMemory::OutOfMemory(const char* what, std::size_t values) noexcept {
    // The size in the largest unit that keeps it at 1 or more.
    const double bytes = static_cast<double>(values) * sizeof(double);
    const char* unit = "KiB";
    double size = bytes / 1024;
    if (bytes >= 1024.0 * 1024 * 1024) {
        unit = "GiB";
        size = bytes / (1024.0 * 1024 * 1024);
    } else if (bytes >= 1024.0 * 1024) {
        unit = "MiB";
        size = bytes / (1024.0 * 1024);
    }
    std::snprintf(text_, sizeof text_, "%s needs %zu float64 values (%.1f %s), more than could be allocated", what,
                  values, size, unit);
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
