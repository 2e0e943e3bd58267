// Memory for large tables read at random. Blocks of 2 MiB and more come
// straight from mmap, aligned to 2 MiB and marked for transparent huge pages,
// so that lookups spread over a whole table of millions of entries do not miss
// the TLB at nearly every step. Smaller blocks come from operator new.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace kelto {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;

// `bytes` (at least kLargeBlockBytes) of zeroed memory, 2 MiB aligned; throws
// std::bad_alloc when the system has none to give.
void* allocate_large_block(std::size_t bytes);
// Returns a block of allocate_large_block with the same `bytes`.
void free_large_block(void* p, std::size_t bytes) noexcept;

// Faults in the whole pages inside [p, p + bytes) for writing in one call, so
// that a table about to be filled does not take a fault per page. Only advice:
// a kernel without the call leaves the pages to fault one by one.
void prefault_for_write(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
    using value_type = T;

    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kLargeBlockBytes) return std::allocator<T>().allocate(n);
        return static_cast<T*>(allocate_large_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLargeBlockBytes) {
            std::allocator<T>().deallocate(p, n);
        } else {
            free_large_block(p, n * sizeof(T));
        }
    }

    friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) { return true; }
};

}  // namespace kelto
