/*
 * Maps generated code into operating-system memory and hands out owners of it. `make_executable`
 * maps a read-write block through a `MemoryOps` table, copies the code in and switches the block
 * to read-execute. The table comes from an atomic pointer, so tests can swap in failing calls.
 * Each `ExecutableMemory` keeps the table that mapped its block and unmaps through it.
 */
#include "x86/executable_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace kelto::jit {
namespace {

// mmap signals failure with MAP_FAILED, not null; it is turned into null here to meet the
// MemoryOps contract.
void* system_map_rw(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool system_protect_rx(void* address, std::size_t size) { return mprotect(address, size, PROT_READ | PROT_EXEC) == 0; }

void system_unmap(void* address, std::size_t size) { munmap(address, size); }

// Null stands for the system table; acquire and release ordering lets a table installed on one
// thread be fully visible to another thread that loads it.
std::atomic<const MemoryOps*> installed_ops{nullptr};

}  // namespace

const MemoryOps& system_memory_ops() {
    static const MemoryOps ops{system_map_rw, system_protect_rx, system_unmap};
    return ops;
}

const MemoryOps& memory_ops() {
    const MemoryOps* ops = installed_ops.load(std::memory_order_acquire);
    return ops != nullptr ? *ops : system_memory_ops();
}

const MemoryOps* replace_memory_ops(const MemoryOps* ops) {
    return installed_ops.exchange(ops, std::memory_order_acq_rel);
}

ExecutableMemory::ExecutableMemory(ExecutableMemory&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)), ops_(other.ops_) {}

ExecutableMemory& ExecutableMemory::operator=(ExecutableMemory&& other) noexcept {
    // Without this check, self-assignment would unmap the block and then keep its now-dangling
    // address.
    if (this != &other) {
        release();
        address_ = std::exchange(other.address_, nullptr);
        length_ = std::exchange(other.length_, 0);
        ops_ = other.ops_;
    }
    return *this;
}

ChunkEntry ExecutableMemory::entry(std::uint64_t offset) const {
    // For example, with length 100, offset 100 is fatal.
    if (offset >= length_) fatal_index(offset, length_);
    return chunk_entry(address_ + offset);
}

void ExecutableMemory::release() {
    if (address_ == nullptr) return;
    ops_->unmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
}

MemoryResult make_executable(std::span<const std::uint8_t> code, const MemoryOps& ops) {
    // An empty code span still maps 1 byte, because mmap rejects a zero length; length() then
    // reports 1.
    const std::size_t size = code.empty() ? 1 : code.size();
    auto* block = static_cast<std::uint8_t*>(ops.map_rw(size));
    if (block == nullptr) return MemoryError{"mmap of executable memory failed"};
    if (!code.empty()) std::memcpy(block, code.data(), code.size());
    // The block is unmapped on failure so that it does not leak.
    if (!ops.protect_rx(block, size)) {
        ops.unmap(block, size);
        return MemoryError{"mprotect of the code to read and execute failed"};
    }
    // A no-op on x86-64, whose instruction fetch sees stores; kept for the contract.
    __builtin___clear_cache(reinterpret_cast<char*>(block), reinterpret_cast<char*>(block + code.size()));
    // The block keeps `&ops`, so release() unmaps it through the same table that mapped it.
    return ExecutableMemory(block, size, &ops);
}

}  // namespace kelto::jit
