// The records generated code addresses: the layout of the work array it
// runs on, and the records it passes by address to the call and kernel
// callbacks. Their layout is part of the code.
#pragma once

#include <cstdint>

namespace kelto::jit {

// Sizes of a native work array, in f64 values: value slots, then the staging
// area up to aux_end, then scratch; work_len is their total, at least 1.
struct WorkLayout {
    std::uint64_t slots_len = 0;
    std::uint64_t aux_end = 0;
    std::uint64_t scratch_len = 0;
    std::uint64_t work_len = 1;
};

// The record generated code hands to the call callbacks, one per call op.
struct CallDescriptor {
    std::uint64_t callee = 0;
    std::uint64_t mode = 0;
    std::uint64_t instances = 0;
    std::uint64_t arg_stride = 0;
    std::uint64_t refs_per_instance = 0;
    std::uint64_t outputs_per_instance = 0;
    std::uint64_t gather_offset = 0;
    std::uint64_t dst = 0;
    std::uint64_t state_slot = 0;
    std::uint64_t values_len = 0;
    std::uint64_t scratch_start = 0;
    std::uint64_t scratch_len = 0;
    std::uint64_t cost = 0;
    std::uint64_t arg_refs = 0;   // address of an owned ValueRef list, 0 when staged by the chunk
    std::uint64_t positions = 0;  // address of an owned position list, 0 when absent
    std::uint64_t inputs_len = 0;
};
static_assert(sizeof(CallDescriptor) == 128);

// The record generated code hands to host_kernel, one per kernel op.
struct KernelDescriptor {
    std::uint64_t kind = 1;  // 0 Gemv, 1 Gemm, 2 Solve
    std::uint64_t d1 = 0, d2 = 0, d3 = 0;
    // Per operand (first, second, addend): base 0 work array, 1 inputs, 2 absent; byte offset.
    std::uint64_t first_base = 2, first_offset = 0;
    std::uint64_t second_base = 2, second_offset = 0;
    std::uint64_t addend_base = 2, addend_offset = 0;
    std::uint64_t words = 0;  // address of the epilogue words, 0 for a plain product
    std::uint64_t out_offset = 0;
    std::uint64_t scratch_offset = 0;
    std::uint64_t scratch_len = 0;
};
static_assert(sizeof(KernelDescriptor) == 112);

}  // namespace kelto::jit
