// Host callbacks of generated code.
//
// The mathematical callbacks call the one definition of scalar semantics, so
// native results are the interpreter's bits. A failure inside any of them
// ends the process: the code that called them cannot unwind. The call
// callbacks run callee bodies through the interpreter's own call execution
// and park every failure for the runner instead.
#include "host/host.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "host/descriptors.h"
#include "semantics/semantics.h"
#include "simd/simd.h"
#include "tape/body.h"
#include "tape/call.h"

namespace kelto::jit {
namespace {

// Runs `f`; any failure ends the process (a Panic has reported its message
// already, anything else is reported here).
template <class F>
auto or_abort(F&& f) noexcept -> decltype(f()) {
    // The callable's own return type passes through unchanged, so `or_abort` wraps void and double
    // callbacks alike. The three handlers all fall through to the abort below.
    try {
        return f();
    } catch (const Panic&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "host callback of generated code failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "host callback of generated code failed\n");
    }
    // `std::abort` skips flushing stdio buffers, so stderr is flushed first to get any message
    // out.
    std::fflush(stderr);
    std::abort();
}

// No range check and no `or_abort` here: every caller below passes a fixed enumerator, not a code
// taken from generated code.
double unary(UnaryKind kind, double x) noexcept { return unary_eval(kind, x); }

// `base` 0 selects the work array and 1 the inputs; any other value gives nullptr. `offset` counts
// bytes, not doubles, so offset 16 is the third double.
const double* operand_base(std::uint64_t base, std::uint64_t offset, double* work, const double* inputs) {
    switch (base) {
        case 0: return reinterpret_cast<const double*>(reinterpret_cast<const char*>(work) + offset);
        case 1: return reinterpret_cast<const double*>(reinterpret_cast<const char*>(inputs) + offset);
        default: return nullptr;
    }
}

void run_kernel(double* work, const double* inputs, const KernelDescriptor& d) {
    const double* first = operand_base(d.first_base, d.first_offset, work, inputs);
    const double* second = operand_base(d.second_base, d.second_offset, work, inputs);
    // The addend is not checked for null, because only the epilogue forms read it.
    const double* side = operand_base(d.addend_base, d.addend_offset, work, inputs);
    if (first == nullptr) fatal("a kernel's first operand");
    if (second == nullptr) fatal("its second");
    // The output always lies in the work array, at a byte offset.
    double* out = reinterpret_cast<double*>(reinterpret_cast<char*>(work) + d.out_offset);
    const auto* words = reinterpret_cast<const std::uint32_t*>(d.words);
    // Kind 0 is a matrix–vector product and kind 1 a matrix product; every other kind is a batched
    // solve. A non-null `words` selects the epilogue variant, which also reads the addend. For
    // kind 0 with m=3 and n=4, the spans passed have lengths 12, 4 and 3.
    switch (d.kind) {
        case 0: {
            const std::size_t m = d.d1, n = d.d3;
            if (words == nullptr) {
                kernel_matvec(first, m * n, second, n, m, n, out, m);
            } else {
                kernel_matvec_epilogue(first, m * n, second, n, m, n, side, m, words, m, out, m);
            }
            return;
        }
        case 1: {
            const std::size_t m = d.d1, k = d.d2, n = d.d3;
            if (words == nullptr) {
                kernel_matmul(first, m * k, second, n * k, m, k, n, out, m * n);
            } else {
                kernel_matmul_epilogue(first, m * k, second, n * k, m, k, n, side, m * n, words, m * n, out, m * n);
            }
            return;
        }
        default: {
            const std::size_t batch = d.d1, k = d.d2, n = d.d3;
            // The scratch length is derived from n and k and checked against the descriptor's room
            // before the scratch span is formed, so the solve never gets a span past
            // `scratch_len`.
            const std::size_t required = solve_workspace_len(n, k);
            if (required > d.scratch_len) fatal_range_end(required, d.scratch_len);
            double* scratch = reinterpret_cast<double*>(reinterpret_cast<char*>(work) + d.scratch_offset);
            solve_batch(std::span<const double>(first, batch * n * n), std::span<const double>(second, batch * k * n),
                        n, k, batch, std::span<double>(out, batch * k * n), std::span<double>(scratch, required));
            return;
        }
    }
}

// Holds the parked failure itself; the separate flag in `t_host_error_slot` says whether it is
// set.
thread_local std::exception_ptr t_host_failure;

using Callees = std::vector<std::shared_ptr<const FunctionBody>>;

// `context` must point to the running program's callee vector, as the header states; it is cast
// back without any check.
const Callees& callees_of(const void* context) { return *static_cast<const Callees*>(context); }

// The bundle the interpreter would decode from the op the descriptor was made of.
CallBundle bundle_of(const Callees& callees, const CallDescriptor& d) {
    CallBundle b;
    b.body = at(callees, d.callee).get();
    b.instances = d.instances;
    b.arg_stride = d.arg_stride;
    b.outputs_per_instance = d.outputs_per_instance;
    // An address of 0 means no list. Otherwise the argument span covers every instance: `instances
    // * refs_per_instance` entries.
    if (d.arg_refs != 0) {
        b.args = std::span<const std::uint32_t>(reinterpret_cast<const std::uint32_t*>(d.arg_refs),
                                                d.instances * d.refs_per_instance);
    }
    if (d.positions != 0) {
        b.positions = std::span<const std::uint32_t>(reinterpret_cast<const std::uint32_t*>(d.positions),
                                                     d.refs_per_instance);
    }
    b.gather_offset = d.gather_offset;
    b.dst = d.dst;
    b.state_slot = d.state_slot;
    b.cost = d.cost;
    // Mode 0 is Eval and 1 is Main; any other value becomes Prolog.
    b.mode = d.mode == 0 ? CallMode::Eval : d.mode == 1 ? CallMode::Main : CallMode::Prolog;
    return b;
}

// The areas of the caller's work array a descriptor names.
struct CallAreas {
    std::span<double> values, gather;
    std::span<const double> inputs;
};

CallAreas areas_of(const CallDescriptor& d, double* work, const double* inputs, std::uint64_t inputs_len) {
    // Values fill [0, values_len) and gather fills [values_len, scratch_start). The order is
    // checked before the subtraction so the gather length cannot wrap around. For example,
    // values_len 10 and scratch_start 14 give a gather area of 4.
    if (d.scratch_start < d.values_len) fatal_range_order(d.values_len, d.scratch_start);
    return CallAreas{std::span<double>(work, d.values_len),
                     std::span<double>(work + d.values_len, d.scratch_start - d.values_len),
                     std::span<const double>(inputs, inputs_len)};
}

void run_one_call(const void* context, const CallDescriptor& d, double* work, const double* inputs) {
    const CallBundle b = bundle_of(callees_of(context), d);
    const CallAreas a = areas_of(d, work, inputs, d.inputs_len);
    // Runs instances 0 through `instances` with the scratch area that starts at `scratch_start`
    // and holds `scratch_len` doubles.
    run_call(b, a.values, a.gather, a.inputs, 0, b.instances,
             std::span<double>(work + d.scratch_start, d.scratch_len));
}

// A group of independent calls, run as the interpreter runs a stage.
void run_call_batch(const void* context, std::span<const CallDescriptor> group, double* work, const double* inputs) {
    // An empty group is fatal because the areas are taken from `group.front()` below.
    if (group.empty()) fatal_index(0, 0);
    const Callees& callees = callees_of(context);
    std::vector<CallBundle> bundles;
    bundles.reserve(group.size());
    std::uint64_t inputs_len = 0;
    for (const CallDescriptor& d : group) {
        // Each callee index is checked against the list before `bundle_of` reads it.
        check_index(d.callee, callees.size());
        bundles.push_back(bundle_of(callees, d));
        inputs_len = std::max(inputs_len, d.inputs_len);
    }
    // The value and gather areas come from the first descriptor, while the inputs span is as long
    // as the longest `inputs_len` in the group.
    const CallAreas a = areas_of(group.front(), work, inputs, inputs_len);
    run_call_group(bundles, a.values, a.gather, a.inputs);
}

// `constinit` makes the flag constant-initialized, so reading it needs no dynamic-initialization
// guard.
constinit thread_local HostErrorSlot t_host_error_slot;

}  // namespace

HostErrorSlot& host_error_slot() noexcept { return t_host_error_slot; }

void stash_host_error(std::exception_ptr failure) noexcept {
    // The first parked failure wins; later ones are dropped until the failure is taken.
    if (t_host_error_slot.parked) return;
    t_host_failure = std::move(failure);
    // A null failure leaves the flag clear, so nothing is reported for it.
    t_host_error_slot.parked = t_host_failure != nullptr;
}

std::exception_ptr take_host_error() noexcept {
    // With nothing parked this returns null and leaves `t_host_failure` untouched.
    if (!t_host_error_slot.parked) return nullptr;
    t_host_error_slot.parked = false;
    return std::exchange(t_host_failure, nullptr);
}

void raise_parked_host_error() { std::rethrow_exception(take_host_error()); }

extern "C" {

KELTO_MS_ABI double kelto_host_unary(std::uint64_t code, double x) noexcept {
    return or_abort([&] {
        // An out-of-range code fails inside `or_abort` and ends the process before the cast can
        // produce an invalid enumerator.
        check_index(code, std::uint64_t{kUnaryKindCount});
        return unary_eval(static_cast<UnaryKind>(code), x);
    });
}
KELTO_MS_ABI double kelto_host_exp(double x) noexcept { return unary(UnaryKind::Exp, x); }
KELTO_MS_ABI double kelto_host_ln(double x) noexcept { return unary(UnaryKind::Ln, x); }
KELTO_MS_ABI double kelto_host_sin(double x) noexcept { return unary(UnaryKind::Sin, x); }
KELTO_MS_ABI double kelto_host_cos(double x) noexcept { return unary(UnaryKind::Cos, x); }
KELTO_MS_ABI double kelto_host_sinh(double x) noexcept { return unary(UnaryKind::Sinh, x); }
KELTO_MS_ABI double kelto_host_cosh(double x) noexcept { return unary(UnaryKind::Cosh, x); }
KELTO_MS_ABI double kelto_host_tanh(double x) noexcept { return unary(UnaryKind::Tanh, x); }
KELTO_MS_ABI double kelto_host_atan(double x) noexcept { return unary(UnaryKind::Atan, x); }
KELTO_MS_ABI double kelto_host_floor(double x) noexcept { return unary(UnaryKind::Floor, x); }
// The exponent arrives in a 64-bit register, and only its low 32 bits reach `powi_eval`.
KELTO_MS_ABI double kelto_host_powi(double x, std::int64_t n) noexcept { return powi_eval(x, static_cast<std::int32_t>(n)); }
KELTO_MS_ABI double kelto_host_binary(std::uint64_t code, double a, double b) noexcept {
    return or_abort([&] {
        check_index(code, std::uint64_t{kBinaryKindCount});
        return binary_eval(static_cast<BinaryKind>(code), a, b);
    });
}
KELTO_MS_ABI double kelto_host_reduce(std::uint64_t kind, const double* values, std::uint64_t count) noexcept {
    return or_abort([&] {
        // Kinds above 3 are clamped to 3, so a kind of 7 is read as kind 3.
        const auto k = static_cast<ReduceKind>(kind > 3 ? 3 : kind);
        return reduce_values_entry(k, values, count);
    });
}
KELTO_MS_ABI void kelto_host_kernel(double* work, const double* inputs, const KernelDescriptor* descriptor) noexcept {
    // The descriptor is dereferenced inside `or_abort`, so any failure of the kernel, including
    // its range checks, ends the process.
    or_abort([&] { run_kernel(work, inputs, *descriptor); });
}

KELTO_MS_ABI void kelto_host_call(const void* context, const CallDescriptor* descriptor, double* work,
                                  const double* inputs) noexcept {
    // Failures are parked instead of ending the process. The generated code carries on to the end
    // of its chunk, and the runner then raises the parked failure.
    try {
        run_one_call(context, *descriptor, work, inputs);
    } catch (...) {
        stash_host_error(std::current_exception());
    }
}

KELTO_MS_ABI void kelto_host_call_batch(const void* context, const CallDescriptor* first, std::uint64_t count,
                                        double* work, const double* inputs) noexcept {
    try {
        run_call_batch(context, std::span<const CallDescriptor>(first, count), work, inputs);
    } catch (...) {
        stash_host_error(std::current_exception());
    }
}

}  // extern "C"

std::uint64_t callback_address(HostFn fn) {
    // The generic lambda sends each callback's distinct function-pointer type through
    // `host_address`.
    auto addr = [](auto f) { return host_address(f); };
    switch (fn) {
        case HostFn::Powi: return addr(&kelto_host_powi);
        case HostFn::Exp: return addr(&kelto_host_exp);
        case HostFn::Ln: return addr(&kelto_host_ln);
        case HostFn::Sin: return addr(&kelto_host_sin);
        case HostFn::Cos: return addr(&kelto_host_cos);
        case HostFn::Sinh: return addr(&kelto_host_sinh);
        case HostFn::Cosh: return addr(&kelto_host_cosh);
        case HostFn::Tanh: return addr(&kelto_host_tanh);
        case HostFn::Atan: return addr(&kelto_host_atan);
        case HostFn::Floor: return addr(&kelto_host_floor);
        case HostFn::Unary: return addr(&kelto_host_unary);
        case HostFn::Binary: return addr(&kelto_host_binary);
        case HostFn::Reduce: return addr(&kelto_host_reduce);
        case HostFn::Kernel: return addr(&kelto_host_kernel);
        case HostFn::Call: return addr(&kelto_host_call);
        case HostFn::CallBatch: return addr(&kelto_host_call_batch);
        // `HostFn::None` and any value not listed fall through to the fatal call below.
        default: break;
    }
    fatal_unreachable("an op without a host callback");
}

}  // namespace kelto::jit
