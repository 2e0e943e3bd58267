// Assembler throughput: bytes of finished chunk code per microsecond for a
// chunk shaped like an emitter's output (frame, loads, arithmetic on
// registers and memory, pool constants, comparisons, host calls, stores),
// beside memcpy moving the same number of bytes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "x86/assembler.h"
#include "x86/chunk_assembler.h"
#include "bench_timing.h"

using namespace kelto;
using namespace kelto::jit;

namespace {

// Each row's timing assembles kChunks chunks of kOpsPerChunk op groups and keeps the best of kReps
// passes.
constexpr int kChunks = 2000;
constexpr int kOpsPerChunk = 256;
constexpr int kReps = 5;

using bench::seconds_since;

std::vector<std::uint8_t> build_chunk(CpuFlags flags, Lanes lanes) {
    const std::vector<std::uint64_t> hosts = {0x7F0000001000ull, 0x7F0000002000ull};
    ChunkAssembler as(lanes, hosts, flags);
    as.emit_prologue();
    for (int op = 0; op < kOpsPerChunk; ++op) {
        const Vec a(2 + op % 12), b(2 + (op + 5) % 12), d(2 + (op + 9) % 12);
        // The index op * 3 % 500 stays in 0..499 (op 200 gives 600 % 500 = 100). It is scaled by 8
        // times the Lanes value.
        const std::uint64_t slot = 8 * static_cast<std::uint64_t>(lanes) * static_cast<std::uint64_t>(op * 3 % 500);
        as.load_mem(a, Mem::work(slot));
        as.load_mem(b, Mem::inputs(slot / 2));
        as.arith_rr(static_cast<Arith>(op % 2 == 0 ? Arith::Add : Arith::Mul), d, a, b);
        // Two-lane rows skip the memory-operand subtract, so their chunks carry one instruction
        // group fewer per op.
        if (lanes != Lanes::Two) as.arith_mem(Arith::Sub, d, d, Mem::work(slot + 64));
        // The constant varies with op % 16, so the same sixteen values recur through the chunk.
        as.load_const(a, 0x3FF0000000000000ull + static_cast<std::uint64_t>(op % 16));
        // op % 6 cycles through the first six CmpKind values.
        as.cmp_select(static_cast<CmpKind>(op % 6), d, a, b, Vec(14), Vec(15));
        // Ops 0, 16, …, 240 each add a host call, which makes 16 calls per chunk.
        if (op % 16 == 0) {
            const HostArg args[] = {HostArg::floating(Vec(15)), HostArg::immediate(static_cast<std::uint64_t>(op))};
            // The ternary yields only index 0 or 1. Op 32 gives (32 / 16) % 3 = 2 and picks
            // hosts[0]; op 16 gives 1 and picks hosts[1].
            as.emit_host_call(hosts[static_cast<std::size_t>(op / 16) % 3 == 2 ? 0 : 1], args);
        }
        as.store_mem(Mem::work(slot + 128), Vec(15));
    }
    as.emit_epilogue();
    return std::move(as).finish_chunk();
}

struct Row {
    const char* name;
    CpuFlags flags;
    Lanes lanes;
};

}  // namespace

int main() {
    const Row rows[] = {
        {"1 lane SSE2", {false, false}, Lanes::One},
        {"1 lane AVX", {true, true}, Lanes::One},
        {"2 lanes AVX", {true, true}, Lanes::Two},
        {"4 lanes AVX", {true, true}, Lanes::Four},
    };
    std::printf("assembler vs memcpy, %d chunks of %d ops, best of %d\n", kChunks, kOpsPerChunk, kReps);
    std::printf("%-12s %12s %14s %14s %8s\n", "", "bytes/chunk", "asm bytes/us", "memcpy bytes/us", "ratio");
    std::uint64_t sink = 0;
    for (const Row& row : rows) {
        // Both bests start at 1e30, so the first rep always replaces them.
        double asm_best = 1e30, copy_best = 1e30;
        std::size_t bytes_per_chunk = 0;
        for (int rep = 0; rep < kReps; ++rep) {
            std::size_t total = 0;
            auto t0 = std::chrono::steady_clock::now();
            for (int c = 0; c < kChunks; ++c) {
                std::vector<std::uint8_t> code = build_chunk(row.flags, row.lanes);
                total += code.size();
                // One byte of each chunk feeds sink, which is printed at the end, so the built
                // code is read.
                sink += code[code.size() / 2];
            }
            asm_best = std::min(asm_best, seconds_since(t0));
            // bytes_per_chunk is the mean size over the pass and is rewritten each rep. The memcpy
            // loop copies exactly that many bytes.
            bytes_per_chunk = total / kChunks;

            // The same bytes moved by memcpy, chunk by chunk into fresh buffers.
            std::vector<std::uint8_t> source(bytes_per_chunk, 0x90);
            t0 = std::chrono::steady_clock::now();
            for (int c = 0; c < kChunks; ++c) {
                // A new vector per chunk means the copy pays an allocation, as each assembled
                // chunk does.
                std::vector<std::uint8_t> copy(bytes_per_chunk);
                std::memcpy(copy.data(), source.data(), bytes_per_chunk);
                sink += copy[static_cast<std::size_t>(c) % bytes_per_chunk];
            }
            copy_best = std::min(copy_best, seconds_since(t0));
        }
        // Bytes divided by seconds and then by 1e6 gives bytes per microsecond. For example, 5000
        // bytes a chunk over 2000 chunks in 0.01 s gives 1000.
        const double bytes = static_cast<double>(bytes_per_chunk) * kChunks;
        // Since time is inverse to throughput, copy_best / asm_best equals assembler throughput
        // over memcpy throughput.
        std::printf("%-12s %12zu %14.1f %14.1f %8.3f\n", row.name, bytes_per_chunk, bytes / asm_best / 1e6,
                    bytes / copy_best / 1e6, copy_best / asm_best);
    }
    std::printf("ratio = assembler throughput / memcpy throughput (sink %llu)\n",
                static_cast<unsigned long long>(sink % 10));
    return 0;
}
