// Host callbacks: the functions whose addresses generated code calls for what
// it does not compute inline.
//
// Every callback uses the Windows x64 convention (generated code keeps it on
// every platform) and is noexcept: generated code carries no unwind
// information, so no failure may leave a callback by unwinding. The
// mathematical and kernel callbacks end the process on any failure; the two
// call callbacks park it in the thread's host error slot, and whoever runs a
// chunk raises it again once the chunk has returned.
#pragma once

#include <cstdint>
#include <exception>

#include "x86/abi.h"

namespace kelto::jit {

// The host callbacks generated code reaches; None means the op is inline.
enum class HostFn : std::uint8_t {
    None, Powi, Exp, Ln, Sin, Cos, Sinh, Cosh, Tanh, Atan, Unary, Binary, Reduce, Call, Kernel, Floor, CallBatch,
};

#define KELTO_HOST extern "C" KELTO_MS_ABI

KELTO_HOST double kelto_host_unary(std::uint64_t code, double x) noexcept;
KELTO_HOST double kelto_host_exp(double x) noexcept;
KELTO_HOST double kelto_host_ln(double x) noexcept;
KELTO_HOST double kelto_host_sin(double x) noexcept;
KELTO_HOST double kelto_host_cos(double x) noexcept;
KELTO_HOST double kelto_host_sinh(double x) noexcept;
KELTO_HOST double kelto_host_cosh(double x) noexcept;
KELTO_HOST double kelto_host_tanh(double x) noexcept;
KELTO_HOST double kelto_host_atan(double x) noexcept;
KELTO_HOST double kelto_host_floor(double x) noexcept;
KELTO_HOST double kelto_host_powi(double x, std::int64_t n) noexcept;
KELTO_HOST double kelto_host_binary(std::uint64_t code, double a, double b) noexcept;
KELTO_HOST double kelto_host_reduce(std::uint64_t kind, const double* values, std::uint64_t count) noexcept;
KELTO_HOST void kelto_host_kernel(double* work, const double* inputs, const KernelDescriptor* descriptor) noexcept;
// `context` is the running program's callee list.
KELTO_HOST void kelto_host_call(const void* context, const CallDescriptor* descriptor, double* work,
                                const double* inputs) noexcept;
KELTO_HOST void kelto_host_call_batch(const void* context, const CallDescriptor* first, std::uint64_t count,
                                      double* work, const double* inputs) noexcept;

#undef KELTO_HOST

// The address generated code calls for `fn`; fatal for HostFn::None.
std::uint64_t callback_address(HostFn fn);

// Whether a call callback has parked a failure on this thread since it was
// last taken. The flag is apart from the failure itself, and trivially
// destructible, so that finding and reading it is cheap.
struct HostErrorSlot {
    bool parked = false;
};

// The calling thread's slot. Finding a thread-local of a loaded module costs a
// call, so a runner looks the slot up once and checks it after every chunk,
// which costs one load. The slot stays in dynamic TLS: a module that claims
// static TLS fails to load into a process whose surplus another library
// already took.
HostErrorSlot& host_error_slot() noexcept;
// Keeps `failure` in the calling thread's host error slot unless the slot
// already holds one: the first failure of a chunk wins.
void stash_host_error(std::exception_ptr failure) noexcept;
// Empties the slot and returns what it held.
std::exception_ptr take_host_error() noexcept;
// Takes the parked failure and raises it.
[[noreturn]] void raise_parked_host_error();
// After a chunk has returned: raises the failure a call callback parked in
// `slot`, the calling thread's.
inline void raise_host_error(const HostErrorSlot& slot) {
    if (slot.parked) [[unlikely]] raise_parked_host_error();
}
inline void raise_host_error() { raise_host_error(host_error_slot()); }

}  // namespace kelto::jit
