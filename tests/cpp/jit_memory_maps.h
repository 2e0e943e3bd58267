// The permissions the kernel reports for an address, read from /proc/self/maps.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kelto::jit::testing_support {

// "r-xp", "rw-p", ... of the mapping that contains `address`; empty when
// nothing is mapped there.
inline std::string map_permissions(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        std::size_t dash = range.find('-');
        if (dash == std::string::npos) continue;
        std::uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
        std::uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (lo <= a && a < hi) return perms;
    }
    return {};
}

}  // namespace kelto::jit::testing_support
