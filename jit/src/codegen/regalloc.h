// Register allocation of one chunk: fourteen xmm registers, decided op by op.
//
// The allocator looks ahead no further than two numbers: the end of a value's
// live range (next_use, answered ahead by live_ends) and the position of the
// next op that calls the host.
// Values whose range reaches that call go to the registers a host call
// preserves (xmm6-xmm15); the others to the volatile xmm2-xmm5, which are
// written back before every call. xmm0 and xmm1 are never allocated: they
// carry masks, host-call arguments and results.
#pragma once

#include <array>
#include <cstdint>

#include "codegen/ir.h"
#include "x86/chunk_assembler.h"

namespace kelto::jit {

inline constexpr unsigned kRegSlots = 14;
inline constexpr unsigned kPreservedEnd = 10;  // slots [0, 10) survive host calls

// A request for a register of one class: slots [start, end).
struct RegClass {
    unsigned start = 0;
    unsigned end = 0;
};
inline constexpr RegClass kPreserved{0, kPreservedEnd};
inline constexpr RegClass kVolatile{kPreservedEnd, kRegSlots};

class Registers {
public:
    // Two-lane registers are whole xmm registers and four-lane ones ymm
    // registers; four-lane code keeps no value apart for surviving host calls
    // (their upper halves die), so every one of its requests searches all 14.
    explicit Registers(ChunkAssembler& as) : as_(as) {}

    // Position of the op being emitted and of the next op that needs the host.
    void set_position(std::uint32_t position, std::uint32_t next_host) {
        pos_ = position;
        next_host_ = next_host;
    }
    std::uint32_t position() const { return pos_; }

    // The class for a value live until `live_until`.
    RegClass class_for(std::uint32_t live_until) const { return live_until < next_host_ ? kVolatile : kPreserved; }

    // Reserves (and pins) a register of the class, writing back what it held when needed.
    Vec take(RegClass cls);
    // The register holding `ref`, loaded when needed; pinned. `end` is the end
    // of the live range of the value read (0 for an input).
    Vec load(ValueRef ref, std::uint32_t end);
    // Whether `ref` is a value not in a register whose live range ends at the
    // current op, so that an instruction may read it from the work array.
    bool read_from_memory(ValueRef ref, std::uint32_t end) const;
    // Records that `reg` now holds the value id `value` (the op's result, live
    // until `end`), dirty.
    void bind_result(Vec reg, std::uint32_t value, std::uint32_t end);
    // Frees a slot, storing its value when it is dirty and still live.
    void spill(unsigned slot);
    void spill_volatile();
    void spill_all();
    // Frees the register holding `value` without a store (the host wrote the work array).
    void drop(std::uint32_t value);
    // Stores a dirty register's value to its slot and keeps it in the register.
    void write_back(ValueRef ref);
    // Spills whatever holds slot value `value`.
    void spill_value(std::uint32_t value);

    void pin(Vec reg);
    void clear_pins() { pinned_.fill(false); }

private:
    int find(std::uint32_t raw) const;
    unsigned slot_of(Vec reg) const;
    void bind(unsigned slot, std::uint32_t raw, std::uint32_t live_until);

    std::uint64_t disp(std::uint32_t index) const { return 8 * std::uint64_t(as_.lanes()) * index; }

    ChunkAssembler& as_;
    std::array<bool, kRegSlots> occupied_{};
    std::array<bool, kRegSlots> dirty_{};
    std::array<bool, kRegSlots> pinned_{};
    std::array<std::uint32_t, kRegSlots> holds_{};
    std::array<std::uint32_t, kRegSlots> live_until_{};
    std::array<unsigned, 2> round_robin_{};  // preserved class, volatile class
    std::uint32_t pos_ = 0;
    std::uint32_t next_host_ = kEndPosition;
};

Vec slot_register(unsigned slot);

}  // namespace kelto::jit
