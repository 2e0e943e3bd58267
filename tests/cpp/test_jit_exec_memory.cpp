// Executable memory: the block's size and contents, its permissions as the
// kernel reports them (writable only before it is executable, never both),
// its release, and the two failures through a replaceable set of system calls.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jit_memory_maps.h"
#include "pipeline/native_error.h"
#include "x86/chunk_assembler.h"
#include "x86/executable_memory.h"

namespace kelto::jit {
namespace {

using testing_support::map_permissions;

// Each byte is (i * 7 + 1) mod 256, so index 0 gives 1 and index 40 gives 281 mod 256 = 25; the
// first byte is never 0, so the contents cannot be mistaken for a fresh zero-filled page.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
}

TEST(ExecutableMemory, BlockHoldsTheCodeAndTheRequestedLength) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The sizes straddle a 4096-byte page on either side, so blocks of one, two and many pages are
    // covered, as is the empty case.
    for (std::size_t n : {0ul, 1ul, 100ul, 4095ul, 4096ul, 4097ul, 100000ul}) {
        std::vector<std::uint8_t> code = pattern(n);
        MemoryResult r = make_executable(code);
        ASSERT_TRUE(r.ok()) << n;
        const ExecutableMemory& m = r.value();
        // An empty vector still yields a one-byte block, so the reported length is 1 for n = 0 and
        // n otherwise; that byte reads as 0.
        EXPECT_EQ(m.length(), n == 0 ? 1u : n) << "the requested size, not the page-rounded one";
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.address()) % page, 0u);
        EXPECT_EQ(std::vector<std::uint8_t>(m.address(), m.address() + n), code);
        if (n == 0) {
            EXPECT_EQ(m.address()[0], 0u);
        }
        // Checking both the first and the last byte covers every page: for 4097 bytes on 4096-byte
        // pages, the last byte lies on a second page that must also be read and execute.
        EXPECT_EQ(map_permissions(m.address()), "r-xp") << n;
        EXPECT_EQ(map_permissions(m.address() + m.length() - 1), "r-xp") << n;
    }
}

// A chunk of only a prologue and an epilogue is assembled, made executable and called at entry 0;
// the test passes when the call returns.
TEST(ExecutableMemory, RunsAnEmptyChunk) {
    ChunkAssembler as(Lanes::One, std::vector<std::uint64_t>{}, cpu_flags());
    as.emit_prologue();
    as.emit_epilogue();
    std::vector<std::uint8_t> code = std::move(as).finish_chunk();
    MemoryResult r = make_executable(code);
    ASSERT_TRUE(r.ok());
    double work[1] = {0};
    r.value().entry(0)(work, work, nullptr);
    SUCCEED();
}

// ---- The system calls behind a seam -----------------------------------------

struct Recorded {
    std::string permissions_before_protect;
    void* unmapped = nullptr;
    std::size_t unmapped_size = 0;
    int unmaps = 0;
    // Whether the first page of the block was still mapped right after the
    // unmap: asked at once and without allocating, since any later mapping
    // (an allocation of this very test) may take the freed range again.
    bool mapped_after_unmap = false;
};
// The seam's functions take no context argument, so they report through this global; each test
// resets it with recorded = {} before use.
Recorded recorded;

void* failing_map(std::size_t) { return nullptr; }
// The permissions are read before the real protect call runs, so the test sees the state the block
// had while it was written.
bool observing_protect(void* address, std::size_t size) {
    recorded.permissions_before_protect = map_permissions(address);
    return system_memory_ops().protect_rx(address, size);
}
bool failing_protect(void* address, std::size_t) {
    recorded.permissions_before_protect = map_permissions(address);
    return false;
}
void counting_unmap(void* address, std::size_t size) {
    recorded.unmapped = address;
    recorded.unmapped_size = size;
    ++recorded.unmaps;
    system_memory_ops().unmap(address, size);
    // msync fails on a range with no mapping, so a 0 result means the page survived the unmap.
    recorded.mapped_after_unmap = msync(address, 1, MS_ASYNC) == 0;
}

TEST(ExecutableMemory, WritableOnlyBeforeItIsExecutable) {
    recorded = {};
    // The real mmap is kept, while protect and unmap are wrapped so they can be observed.
    const MemoryOps ops{system_memory_ops().map_rw, observing_protect, counting_unmap};
    MemoryResult r = make_executable(pattern(64), ops);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(recorded.permissions_before_protect, "rw-p");
    EXPECT_EQ(map_permissions(r.value().address()), "r-xp");
}

TEST(ExecutableMemory, ReleaseUnmapsOnce) {
    recorded = {};
    const MemoryOps ops{system_memory_ops().map_rw, system_memory_ops().protect_rx, counting_unmap};
    const std::uint8_t* address = nullptr;
    {
        MemoryResult r = make_executable(pattern(10), ops);
        ASSERT_TRUE(r.ok());
        // The move hands the mapping to moved; r's block is left empty, so when r is destroyed it
        // must not unmap.
        ExecutableMemory moved = std::move(r.value());
        address = moved.address();
        EXPECT_EQ(r.value().address(), nullptr) << "a moved-from block owns nothing";
        moved.release();
        EXPECT_EQ(recorded.unmaps, 1);
        EXPECT_EQ(recorded.unmapped, address);
        EXPECT_EQ(recorded.unmapped_size, 10u);
        EXPECT_FALSE(recorded.mapped_after_unmap);
        // The second release must be a no-op, and so must the destructors of moved and r when the
        // scope ends.
        moved.release();
    }
    EXPECT_EQ(recorded.unmaps, 1) << "neither a second release nor the destructors unmap again";
}

TEST(ExecutableMemory, Failures) {
    struct Case {
        const char* name;
        MemoryOps ops;
        std::string text;
        int unmaps;
    };
    const MemoryOps& sys = system_memory_ops();
    // A failed map leaves nothing to unmap, so 0 unmaps are expected; a failed protect must unmap
    // the 32 bytes it had mapped, so 1 is expected.
    const Case cases[] = {
        {"map", {failing_map, sys.protect_rx, counting_unmap}, "mmap of executable memory failed", 0},
        {"protect",
         {sys.map_rw, failing_protect, counting_unmap},
         "mprotect of the code to read and execute failed",
         1},
    };
    for (const Case& c : cases) {
        recorded = {};
        MemoryResult r = make_executable(pattern(32), c.ops);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, c.text);
        EXPECT_EQ(recorded.unmaps, c.unmaps) << c.name;
        if (c.unmaps == 1) {
            EXPECT_EQ(recorded.unmapped_size, 32u);
            EXPECT_FALSE(recorded.mapped_after_unmap) << "a failed protection leaves no block";
        }
    }
}

TEST(NativeError, DebugText) {
    EXPECT_EQ(NativeError::unsupported().debug_text(), "Unsupported");
    EXPECT_EQ(NativeError::codegen("a \"b\" \\ c").debug_text(), "Codegen(\"a \\\"b\\\" \\\\ c\")");
}

}  // namespace
}  // namespace kelto::jit
