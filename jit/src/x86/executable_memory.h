// Blocks of operating-system memory that hold generated code.
//
// `make_executable` maps a fresh read-write block, copies the code in and
// turns the whole block read-execute; the block is never writable and
// executable at once, and never written once executable. An
// ExecutableMemory owns its block and unmaps it when released or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "x86/abi.h"

namespace kelto::jit {

// The system calls behind executable memory, replaceable so that their
// failures can be exercised.
struct MemoryOps {
    void* (*map_rw)(std::size_t size);                 // a zero-filled read-write block, or null
    bool (*protect_rx)(void* address, std::size_t size);  // make it read-execute; false on failure
    void (*unmap)(void* address, std::size_t size);
};

// mmap (anonymous, private, read-write), mprotect (read-execute), munmap.
const MemoryOps& system_memory_ops();

// The table every compile maps its code through: the system's, unless
// replaced. Replacing it lets the failures of a whole native compile be
// reached; a block unmaps through the table that mapped it, so a replacement
// must outlive the blocks made with it.
const MemoryOps& memory_ops();
// Installs `ops` (null: the system's again) and returns the table it replaces
// (null for the system's).
const MemoryOps* replace_memory_ops(const MemoryOps* ops);

// The system call that kept a block from being made, as the text a failed
// compile reports.
struct MemoryError {
    std::string message;
};

class ExecutableMemory;
// An ExecutableMemory, or the MemoryError that prevented it.
using MemoryResult = Result<ExecutableMemory, MemoryError>;

class ExecutableMemory {
public:
    ExecutableMemory(ExecutableMemory&& other) noexcept;
    ExecutableMemory& operator=(ExecutableMemory&& other) noexcept;
    ExecutableMemory(const ExecutableMemory&) = delete;
    ExecutableMemory& operator=(const ExecutableMemory&) = delete;
    ~ExecutableMemory() { release(); }

    // First byte of the block: page-aligned, as the system returns it.
    const std::uint8_t* address() const { return address_; }
    // The requested size (the code length, at least 1), not the page-rounded one.
    std::uint64_t length() const { return length_; }
    // The chunk whose code starts `offset` bytes into the block.
    ChunkEntry entry(std::uint64_t offset) const;

    // Gives the block back to the system; later calls do nothing.
    void release();

private:
    friend MemoryResult make_executable(std::span<const std::uint8_t>, const MemoryOps&);
    ExecutableMemory(std::uint8_t* address, std::uint64_t length, const MemoryOps* ops)
        : address_(address), length_(length), ops_(ops) {}

    std::uint8_t* address_ = nullptr;
    std::uint64_t length_ = 0;
    const MemoryOps* ops_ = nullptr;
};

// "mmap of executable memory failed" when the block cannot be mapped; "mprotect
// of the code to read and execute failed" (after unmapping the block) when it
// cannot be made executable.
MemoryResult make_executable(std::span<const std::uint8_t> code, const MemoryOps& ops = memory_ops());

}  // namespace kelto::jit
