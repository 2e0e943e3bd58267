// Register allocation of one chunk.
#include "codegen/regalloc.h"

#include "base/fatal.h"

namespace kelto::jit {
namespace {

// Maps each allocator slot to its xmm register number, and slot_register and slot_of translate
// between the two through this table.
constexpr std::array<std::uint8_t, kRegSlots> kSlotXmm = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5};

}  // namespace

Vec slot_register(unsigned slot) { return Vec(kSlotXmm[slot]); }

// Linear scan that returns -1 when no occupied slot holds the value.
int Registers::find(std::uint32_t raw) const {
    for (unsigned s = 0; s < kRegSlots; ++s) {
        if (occupied_[s] && holds_[s] == raw) return static_cast<int>(s);
    }
    return -1;
}

void Registers::pin(Vec reg) {
    for (unsigned s = 0; s < kRegSlots; ++s) {
        if (kSlotXmm[s] == reg.id()) pinned_[s] = true;
    }
}

Vec Registers::take(RegClass cls) {
    // With four lanes, the class is widened to every slot.
    if (as_.lanes() == Lanes::Four) cls = RegClass{0, kRegSlots};
    // n is at least 1, which keeps the round-robin modulo below from dividing by zero.
    const unsigned n = cls.end > cls.start ? cls.end - cls.start : 1;
    auto reusable = [&](unsigned s) {
        if (pinned_[s]) return false;
        if (!occupied_[s]) return true;
        // A slot is free to reuse when it is empty, holds an input that can be reloaded, or holds
        // a value whose range ended before the current position.
        return ValueRef{holds_[s]}.is_input() || live_until_[s] < pos_;
    };
    int found = -1;
    for (unsigned s = cls.start; s < cls.end && found < 0; ++s) {
        if (reusable(s)) found = static_cast<int>(s);
    }
    const RegClass other = cls.start == 0 ? kVolatile : kPreserved;
    for (unsigned s = other.start; s < other.end && found < 0; ++s) {
        if (reusable(s)) found = static_cast<int>(s);
    }
    // When nothing is free, the requested class is searched round-robin for any unpinned slot. For
    // example, with n = 4 and rr = 5, the candidate is start + 1 and rr becomes 2.
    if (found < 0) {
        unsigned& rr = round_robin_[cls.start == 0 ? 0 : 1];
        for (unsigned tries = 0; tries < n && found < 0; ++tries) {
            const unsigned candidate = cls.start + rr % n;
            rr = (rr + 1) % n;
            if (!pinned_[candidate]) found = static_cast<int>(candidate);
        }
    }
    for (unsigned s = 0; s < kRegSlots && found < 0; ++s) {
        if (!pinned_[s]) found = static_cast<int>(s);
    }
    if (found < 0) fatal_unreachable("an op pins fewer than 14 registers");
    const auto slot = static_cast<unsigned>(found);
    // The chosen slot's old value is stored first if it is dirty and still live.
    spill(slot);
    pinned_[slot] = true;
    return Vec(kSlotXmm[slot]);
}

void Registers::spill(unsigned slot) {
    // A value is stored only if it is dirty and still live at the current position, and the slot
    // is freed in every case.
    if (occupied_[slot] && dirty_[slot] && live_until_[slot] >= pos_) {
        as_.store_mem(Mem::work(disp(holds_[slot])), Vec(kSlotXmm[slot]));
    }
    occupied_[slot] = false;
    dirty_[slot] = false;
}

void Registers::spill_volatile() {
    for (unsigned s = kVolatile.start; s < kVolatile.end; ++s) spill(s);
}

void Registers::spill_all() {
    for (unsigned s = 0; s < kRegSlots; ++s) spill(s);
}

void Registers::bind(unsigned slot, std::uint32_t raw, std::uint32_t live_until) {
    const int old = find(raw);
    // If the value is already held in another register, that copy is dropped without being stored.
    if (old >= 0 && static_cast<unsigned>(old) != slot) {
        // Superseded: the register's content is stale and must not be stored.
        occupied_[old] = false;
        dirty_[old] = false;
    }
    // If the slot does not already hold this value, its previous content is spilled.
    if (old != static_cast<int>(slot)) spill(slot);
    occupied_[slot] = true;
    dirty_[slot] = false;
    holds_[slot] = raw;
    live_until_[slot] = live_until;
}

Vec Registers::load(ValueRef ref, std::uint32_t end) {
    const int held = find(ref.raw);
    if (held >= 0) {
        pinned_[held] = true;
        return Vec(kSlotXmm[held]);
    }
    if (ref.is_input()) {
        const Vec r = take(kVolatile);
        as_.load_mem(r, Mem::inputs(disp(ref.index())));
        // Inputs are bound with live_until 0 and are never dirty, so take treats their slot as
        // reusable at once and never stores them.
        bind(slot_of(r), ref.raw, 0);
        return r;
    }
    const Vec r = take(class_for(end));
    as_.load_mem(r, Mem::work(disp(ref.raw)));
    bind(slot_of(r), ref.raw, end);
    return r;
}

bool Registers::read_from_memory(ValueRef ref, std::uint32_t end) const {
    // True only for a non-input value whose range ends at this op and that no register holds.
    return !ref.is_input() && end == pos_ && find(ref.raw) < 0;
}

void Registers::bind_result(Vec reg, std::uint32_t value, std::uint32_t end) {
    const unsigned slot = slot_of(reg);
    bind(slot, value, end);
    // Marking the slot dirty makes a later spill store the result while it is still live.
    dirty_[slot] = true;
}

// Frees the value's register without storing it.
void Registers::drop(std::uint32_t value) {
    const int s = find(value);
    if (s < 0) return;
    occupied_[s] = false;
    dirty_[s] = false;
}

// Stores a dirty value but keeps it in its register, now clean.
void Registers::write_back(ValueRef ref) {
    const int s = find(ref.raw);
    if (s < 0 || !dirty_[s]) return;
    as_.store_mem(Mem::work(disp(holds_[s])), Vec(kSlotXmm[s]));
    dirty_[s] = false;
}

void Registers::spill_value(std::uint32_t value) {
    const int s = find(value);
    if (s >= 0) spill(static_cast<unsigned>(s));
}

unsigned Registers::slot_of(Vec reg) const {
    for (unsigned s = 0; s < kRegSlots; ++s) {
        if (kSlotXmm[s] == reg.id()) return s;
    }
    fatal_unreachable("a register outside the allocated file");
}

}  // namespace kelto::jit
