#include "base/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace kelto {
namespace {

std::size_t rounded(std::size_t bytes) { return (bytes + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1); }

}  // namespace

void* allocate_large_block(std::size_t bytes) {
    const std::size_t len = rounded(bytes);
    if (len < bytes || len + kLargeBlockBytes < len) throw std::bad_alloc();
    // One extra block of room, so that an aligned start lies inside; the
    // unaligned head and the tail beyond the block go back at once.
    const std::size_t mapped = len + kLargeBlockBytes;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLargeBlockBytes - 1) & ~std::uintptr_t{kLargeBlockBytes - 1};
    if (aligned > start) munmap(raw, aligned - start);
    const std::size_t tail = start + mapped - (aligned + len);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
    // Only advice: without huge pages the block works all the same.
    madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void free_large_block(void* p, std::size_t bytes) noexcept { munmap(p, rounded(bytes)); }

void prefault_for_write(void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kPage = 4096;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace kelto
