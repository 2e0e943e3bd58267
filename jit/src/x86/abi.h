// The binary interface between C++ and generated code.
//
// Generated code follows the Windows x64 convention: arguments in rcx, rdx,
// r8, r9 (xmm0-xmm3 for floats), 32 bytes of shadow space, rbx, rbp, rsi,
// rdi, r12-r15 and xmm6-xmm15 preserved. Chunk entries and every host
// callback are declared with `ms_abi` so the compiler speaks that convention
// on the C++ side; for a callback it also saves rsi, rdi and xmm6-xmm15 around
// the ordinary calls the callback makes.
//
// One pointer type per shape. Emitters take host addresses only through
// `host_address`, so a callback declared without the attribute does not
// convert and fails to compile. Nothing may unwind through generated code:
// callbacks catch every failure themselves.
#pragma once

#include <cstdint>

#define KELTO_MS_ABI __attribute__((ms_abi))

namespace kelto::jit {

// The records a chunk passes by address to the call and kernel callbacks.
struct CallDescriptor;
struct KernelDescriptor;

// A chunk: (work array, inputs block, host context), no result.
using ChunkEntry = void(KELTO_MS_ABI*)(double* work, const double* inputs, const void* context);

// exp, ln, sin, ... and floor: (x).
using HostUnaryFn = double(KELTO_MS_ABI*)(double x);
// The general unary function: (code, x).
using HostUnaryCodeFn = double(KELTO_MS_ABI*)(std::uint64_t code, double x);
// Integer power: (x, n).
using HostPowiFn = double(KELTO_MS_ABI*)(double x, std::int64_t n);
// Binary functions: (kind, a, b).
using HostBinaryFn = double(KELTO_MS_ABI*)(std::uint64_t kind, double a, double b);
// Min and max over a staged list: (kind, values, count).
using HostReduceFn = double(KELTO_MS_ABI*)(std::uint64_t kind, const double* values, std::uint64_t count);
// One call of a callee body: (context, descriptor, work, inputs).
using HostCallFn = void(KELTO_MS_ABI*)(const void* context, const CallDescriptor* descriptor, double* work,
                                       const double* inputs);
// A group of calls: (context, first descriptor, count, work, inputs).
using HostCallBatchFn = void(KELTO_MS_ABI*)(const void* context, const CallDescriptor* first, std::uint64_t count,
                                            double* work, const double* inputs);
// A dense kernel: (work, inputs, descriptor).
using HostKernelFn = void(KELTO_MS_ABI*)(double* work, const double* inputs, const KernelDescriptor* descriptor);

// The address generated code calls; one overload per shape.
inline std::uint64_t host_address(HostUnaryFn fn) { return reinterpret_cast<std::uint64_t>(fn); }
inline std::uint64_t host_address(HostUnaryCodeFn fn) { return reinterpret_cast<std::uint64_t>(fn); }
inline std::uint64_t host_address(HostPowiFn fn) { return reinterpret_cast<std::uint64_t>(fn); }
inline std::uint64_t host_address(HostBinaryFn fn) { return reinterpret_cast<std::uint64_t>(fn); }
inline std::uint64_t host_address(HostReduceFn fn) { return reinterpret_cast<std::uint64_t>(fn); }
inline std::uint64_t host_address(HostCallFn fn) { return reinterpret_cast<std::uint64_t>(fn); }
inline std::uint64_t host_address(HostCallBatchFn fn) { return reinterpret_cast<std::uint64_t>(fn); }
inline std::uint64_t host_address(HostKernelFn fn) { return reinterpret_cast<std::uint64_t>(fn); }

// A chunk entry at `address` of executable memory.
inline ChunkEntry chunk_entry(const void* address) {
    return reinterpret_cast<ChunkEntry>(const_cast<void*>(address));
}

}  // namespace kelto::jit
