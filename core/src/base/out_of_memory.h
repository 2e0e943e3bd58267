// An allocation that could not be had, told in what needed it and how much.
//
// A plain std::bad_alloc reaches Python as a MemoryError without a word. The
// buffers whose size the caller controls (work arrays, gathered inputs,
// outputs) are grown through grow_values instead, so the failure says which
// buffer it was and how many values it needed.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace kelto {

class OutOfMemory : public std::bad_alloc {
public:
    // `what` names the buffer ("a callee's work array"); `values` is the
    // number of float64 values it needed, wide enough for a count computed
    // from sizes whose product does not fit in 64 bits.
    OutOfMemory(const char* what, unsigned __int128 values) noexcept;
    // The same for `count` items of another kind: `items` names them in the
    // plural ("entries"), each `item_bytes` long.
    OutOfMemory(const char* what, unsigned __int128 count, const char* items, std::size_t item_bytes) noexcept;
    // "<what> needs <count> <items> (<size>), more than could be allocated".
    const char* what() const noexcept override { return text_; }

private:
    // Held inline: building the text must not need the memory that just ran out.
    char text_[224];
};

// Grows `values` to `len` values, the new ones `fill`; throws OutOfMemory
// naming `what` when the memory cannot be had.
void grow_values_slow(std::vector<double>& values, std::size_t len, double fill, const char* what);

// grow_values_slow where `values` is shorter than `len`; a vector long enough
// is left as it is. Inline: pooled work arrays take this path at every call.
inline void grow_values(std::vector<double>& values, std::size_t len, double fill, const char* what) {
    if (values.size() < len) grow_values_slow(values, len, fill, what);
}

}  // namespace kelto
