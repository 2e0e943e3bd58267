// The splitmix64 finaliser: a bijective 64-bit mix whose every output bit
// depends on every input bit. The structural hash builds on it and the
// rand_uniform operation is its value at (bits + golden gamma), so both read
// the same definition; inline because interning calls it per node.
#pragma once

#include <cstdint>

namespace kelto {

// splitmix64's increment, 2^64 / golden ratio.
inline constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ull;

constexpr std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

}  // namespace kelto
