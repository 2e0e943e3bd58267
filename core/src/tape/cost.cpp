#include "tape/cost.h"

#include <algorithm>
#include <bit>

#include "base/fatal.h"
#include "base/saturating.h"
#include "tape/body.h"
#include "tape/call.h"

namespace kelto {
namespace {

// Measured with bench_estimate on the development machine's Xeon: each
// function alone in a chain of dependent calls, the time of the affine step
// around it taken off. Where the time depends on the argument (erf is 11 ns
// below 0.84 and 33 ns above, tanh 21 to 35, lgamma 15 to 24, sin and cos
// 13 to 20 past a few periods), the weight lies between. The rounding
// functions, abs and sign are inline in native code; sqrt is inline but
// waits for the divider.
constexpr std::uint64_t kUnaryCosts[kUnaryKindCount] = {
    9,   // Exp
    12,  // Ln
    5,   // Sqrt
    14,  // Sin
    14,  // Cos
    22,  // Sinh
    15,  // Cosh
    27,  // Tanh
    24,  // Atan
    1,   // Floor
    19,  // Tan
    18,  // Log10
    13,  // Log2
    21,  // Log1p
    15,  // Expm1
    25,  // Cbrt
    1,   // Abs
    3,   // Sign
    1,   // Ceil
    5,   // Round
    1,   // Trunc
    15,  // Asin
    15,  // Acos
    25,  // Asinh
    24,  // Acosh
    29,  // Atanh
    20,  // Erf
    12,  // Erfc
    19,  // Lgamma
    42,  // Tgamma
    18,  // Digamma
    21,  // Trigamma
    7,   // RandUniform
};

constexpr std::uint64_t kBinaryCosts[kBinaryKindCount] = {
    28,  // Powf
    11,  // Mod
    27,  // Atan2
    15,  // Hypot
};

// Multiply-adds of a dense kernel per unit: the product kernels run two or
// four lanes and keep several sums in flight (a matrix product more than a
// matrix-vector product); a solve's elimination waits on its pivots.
constexpr double kGemvMultiplyAddsPerUnit = 4.0;
constexpr double kGemmMultiplyAddsPerUnit = 5.0;
constexpr double kSolveMultiplyAddsPerUnit = 1.5;

// kKernelOpCost and `multiply_adds` at `per_unit` a unit; saturates.
std::uint64_t kernel_cost(double multiply_adds, double per_unit) {
    // Past 1e18 units the estimate says no more than "more than anything".
    constexpr double kMax = 1e18;
    const double units = std::clamp(multiply_adds / per_unit, 0.0, kMax);
    return kKernelOpCost + static_cast<std::uint64_t>(units);
}

std::uint64_t call_op_cost(const Tape& tape, std::uint32_t body, std::uint64_t instances, OpKind kind,
                           bool with_state) {
    const std::shared_ptr<const FunctionBody>& callee = at(tape.bodies, body);
    if (!callee) fatal("a call names a body");
    return saturating_sum(kCallOpCost, saturating_product(instances, call_cost(*callee, kind, with_state)));
}

std::uint64_t op_cost(const Tape& tape, std::size_t i) {
    const TapeOp& op = tape.ops[i];
    switch (op.kind()) {
        case OpKind::Powi: return powi_op_cost(op.powi_exponent());
        case OpKind::Unary: return unary_op_cost(op.unary_kind());
        case OpKind::Binary: return binary_op_cost(op.binary_kind());
        case OpKind::Reduce: return reduce_op_cost(op.reduce_kind(), op.list_count());
        case OpKind::Dot: return dot_op_cost(op.list_count());
        case OpKind::Call: {
            const CallOp c = op.as_call();
            return call_op_cost(tape, c.body, c.instances, OpKind::Call, c.state_slot != kNone);
        }
        case OpKind::CallProlog: {
            const CallPrologOp c = op.as_call_prolog();
            return call_op_cost(tape, c.body, c.instances, OpKind::CallProlog, false);
        }
        case OpKind::Gemv: {
            const GemvOp g = op.as_gemv();
            return gemv_op_cost(g.rows, g.cols);
        }
        case OpKind::Gemm: {
            const GemmOp g = op.as_gemm();
            return gemm_op_cost(g.m, g.k, g.n);
        }
        case OpKind::Solve: {
            const SolveOp s = op.as_solve();
            return solve_op_cost(s.n, s.nrhs, s.batch);
        }
        default: return kInlineOpCost;
    }
}

}  // namespace

std::uint64_t unary_op_cost(UnaryKind kind) {
    const auto k = static_cast<std::size_t>(kind);
    return k < kUnaryKindCount ? kUnaryCosts[k] : kUnaryCosts[static_cast<std::size_t>(UnaryKind::Sin)];
}

std::uint64_t binary_op_cost(BinaryKind kind) {
    const auto k = static_cast<std::size_t>(kind);
    return k < kBinaryKindCount ? kBinaryCosts[k] : kBinaryCosts[static_cast<std::size_t>(BinaryKind::Powf)];
}

std::uint64_t powi_op_cost(std::int32_t exponent) {
    const auto n = static_cast<std::uint32_t>(exponent);
    const std::uint32_t m = exponent < 0 ? 0u - n : n;
    return std::max<std::uint64_t>(kInlineOpCost, std::bit_width(m));
}

std::uint64_t reduce_op_cost(ReduceKind kind, std::uint64_t count) {
    const bool host = kind == ReduceKind::Min || kind == ReduceKind::Max;
    return saturating_product(std::max<std::uint64_t>(count, 1), host ? 2 : 1);
}

std::uint64_t dot_op_cost(std::uint64_t pairs) { return saturating_product(std::max<std::uint64_t>(pairs, 1), 2); }

// In floating point: the product of three dimensions may pass 2^64.
std::uint64_t gemv_op_cost(std::uint64_t rows, std::uint64_t cols) {
    return kernel_cost(double(rows) * double(cols), kGemvMultiplyAddsPerUnit);
}

std::uint64_t gemm_op_cost(std::uint64_t m, std::uint64_t k, std::uint64_t n) {
    return kernel_cost(double(m) * double(k) * double(n), kGemmMultiplyAddsPerUnit);
}

std::uint64_t solve_op_cost(std::uint64_t n, std::uint64_t nrhs, std::uint64_t batch) {
    const double d = double(n);
    return kernel_cost(double(batch) * (d * d * d / 3.0 + d * d * double(nrhs)), kSolveMultiplyAddsPerUnit);
}

std::uint64_t tape_ops_cost(const Tape& tape, std::size_t first, std::size_t end) {
    std::uint64_t cost = 0;
    for (std::size_t i = first; i < end && i < tape.ops.size(); ++i) cost = saturating_sum(cost, op_cost(tape, i));
    return cost;
}

std::uint64_t mode_cost(const Tape& tape, CallMode mode) {
    const std::size_t n = tape.ops.size(), p = std::min<std::size_t>(tape.prolog_len, n);
    switch (mode) {
        case CallMode::Prolog: return tape_ops_cost(tape, 0, p);
        case CallMode::Main: return tape_ops_cost(tape, p, n);
        case CallMode::Eval: break;
    }
    return tape_ops_cost(tape, 0, n);
}

}  // namespace kelto
