// Host callbacks: the functions whose addresses generated code calls for what
// it does not compute inline.
//
// Every callback uses the Windows x64 convention (generated code keeps it on
// every platform) and is noexcept: generated code carries no unwind
// information, so no failure may leave a callback by unwinding. The
// mathematical and kernel callbacks end the process on any failure.
#pragma once

#include <cstdint>

#include "abi.h"
#include "ir.h"

namespace kelto::jit {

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

#undef KELTO_HOST

// The address generated code calls for `fn`; fatal for HostFn::None and for
// the call callbacks, which this backend does not emit.
std::uint64_t callback_address(HostFn fn);

}  // namespace kelto::jit
