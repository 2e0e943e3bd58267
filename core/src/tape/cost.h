// What ops cost: the one table of weights behind every estimate of work (a
// native point's cost, a call's share of it, a call group's cost for the
// parallel hook), and the cost of a run of a tape's ops.
//
// A unit is about a nanosecond of one op of a dependent chain, one lane on
// one thread, in native code on current x86-64 processors; an inline add or
// multiply is 1. The weights of the mathematical functions are their
// measured times (bench/bench_estimate.cpp prints them again), host call
// included; they vary by a factor of about two over their arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/kinds.h"
#include "tape/tape.h"

namespace kelto {

// An op computed in a few instructions: arithmetic, comparison, select,
// constants, the inline rounding functions.
inline constexpr std::uint64_t kInlineOpCost = 1;
// A call op's own share before its callees' work: gathering each instance's
// arguments, the host call and the dispatch to the body.
inline constexpr std::uint64_t kCallOpCost = 25;
// A dense kernel's own share before its multiply-adds: the host call and the
// decoding of its operand blocks.
inline constexpr std::uint64_t kKernelOpCost = 30;

std::uint64_t unary_op_cost(UnaryKind kind);
std::uint64_t binary_op_cost(BinaryKind kind);
// x^n, multiplied out by squaring inline or in the host callback alike: about
// one multiply per squaring, at least 1.
std::uint64_t powi_op_cost(std::int32_t exponent);
// A reduction over `count` values: one add or multiply each, a comparison
// through the host for min and max.
std::uint64_t reduce_op_cost(ReduceKind kind, std::uint64_t count);
// A dot product of `pairs` pairs: a multiply and an add each.
std::uint64_t dot_op_cost(std::uint64_t pairs);
// Dense kernels: kKernelOpCost and their multiply-adds, weighted per kind
// (an m x k by k x n product has m k n, a solve of an n x n system about
// n^3 / 3 + n^2 nrhs per system); saturating.
std::uint64_t gemv_op_cost(std::uint64_t rows, std::uint64_t cols);
std::uint64_t gemm_op_cost(std::uint64_t m, std::uint64_t k, std::uint64_t n);
std::uint64_t solve_op_cost(std::uint64_t n, std::uint64_t nrhs, std::uint64_t batch);

// Ops [first, end) of `tape`, each by its weight: a call op as kCallOpCost
// plus its instances times its callee's cost in the call's mode (a body's
// own calls counted the same way, through FunctionBody::cost). Saturates.
std::uint64_t tape_ops_cost(const Tape& tape, std::size_t first, std::size_t end);

// One run of `tape` in `mode`: its prolog's ops, its main part's, or all.
std::uint64_t mode_cost(const Tape& tape, CallMode mode);

}  // namespace kelto
