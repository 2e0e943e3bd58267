/*
 * Encodes x86-64 machine code into a byte buffer: legacy SSE and VEX forms of scalar and packed
 * double operations, a few general-register instructions, rel32 jumps to labels, and RIP-relative
 * loads from a pool of 64-bit constants. Each emitter appends bytes through put, and modrm encodes
 * its operand from an Rm, which is a register, a base-plus-displacement address, a pool constant
 * or an rsp slot. Jumps and constant references first write a zero rel32 and record where it sits.
 * finish_chunk, called once on an rvalue at the end, patches the jumps, appends the pool after
 * padding to 16 bytes, and patches the constant displacements. Recorded positions are offsets into
 * code_, so bytes may only be appended before finish_chunk.
 */
#include "x86/assembler.h"

#include <algorithm>
#include <limits>

#include "base/fatal.h"

namespace kelto::jit {
namespace {

// Register number of xmm0, the mask register that vblendvpd names in its trailing byte.
constexpr std::uint8_t kXmm0 = 0;

std::uint8_t gpr(Gpr r) { return static_cast<std::uint8_t>(r); }
// Bit 3 of a register number goes to the REX or VEX extension bits, and the low three bits go to
// ModRM or the opcode. For example, r13 (13) gives hi 1 and lo 5.
std::uint8_t hi(std::uint8_t r) { return (r >> 3) & 1; }
std::uint8_t lo(std::uint8_t r) { return r & 7; }

// Opcodes (after 0F, or 0F 3A for the rounding and blend forms) shared by
// the scalar, packed and VEX forms of one operation.
constexpr std::uint8_t kMovLoad = 0x10;
constexpr std::uint8_t kMovStore = 0x11;
constexpr std::uint8_t kMovAligned = 0x28;
constexpr std::uint8_t kMovdquLoad = 0x6F;
constexpr std::uint8_t kMovdquStore = 0x7F;
constexpr std::uint8_t kSqrt = 0x51;
constexpr std::uint8_t kAnd = 0x54;
constexpr std::uint8_t kAndNot = 0x55;
constexpr std::uint8_t kOr = 0x56;
constexpr std::uint8_t kXor = 0x57;
constexpr std::uint8_t kAdd = 0x58;
constexpr std::uint8_t kMul = 0x59;
constexpr std::uint8_t kSub = 0x5C;
constexpr std::uint8_t kDiv = 0x5E;
// Every compare form is followed by an imm8 predicate, and each lane's result is a mask of all
// ones or all zeros.
constexpr std::uint8_t kCmp = 0xC2;
constexpr std::uint8_t kRoundPd = 0x09;
constexpr std::uint8_t kRoundSd = 0x0B;
constexpr std::uint8_t kBlendv = 0x4B;
constexpr std::uint8_t kMovmsk = 0x50;
// After 0F 38: vfnmadd231 packed and scalar.
constexpr std::uint8_t kFnmadd231Pd = 0xBC;
constexpr std::uint8_t kFnmadd231Sd = 0xBD;

}  // namespace

// The displacement is emitted as disp32, which the processor sign-extends, so anything above
// INT32_MAX would address below the base instead of past it.
Mem::Mem(Base base, std::uint64_t disp) : base_(base), disp_(0) {
    if (disp > 0x7FFFFFFFu) fatal("work array offset fits i32");
    disp_ = static_cast<std::uint32_t>(disp);
}

Assembler::Assembler(PoolEntry pool_entry) : pool_entry_(pool_entry) { code_.reserve(kCodeCapacity); }

// ---- Encoders ----------------------------------------------------------------

void Assembler::imm8(std::uint8_t b) {
    // A rel32 to the pool counts from the end of the whole instruction. When the last pool
    // displacement ends exactly here, this byte follows it, and tail 1 makes finish_chunk subtract
    // it too. Example: a fixup at 10 with 14 bytes emitted is measured from 15.
    if (!fixups_.empty() && fixups_.back().position + 4 == code_.size()) fixups_.back().tail = 1;
    put(b);
}

void Assembler::put32(std::uint32_t v) {
    // Little-endian, low byte first: 0x12345678 is emitted as 78 56 34 12.
    for (int i = 0; i < 4; ++i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Assembler::put64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Assembler::rex(bool wide, std::uint8_t reg, std::uint8_t rm) {
    // REX is emitted only when it is needed: W for a 64-bit operand, R from bit 3 of reg, B from
    // bit 3 of rm. X stays clear because no index register is ever encoded.
    if (!wide && hi(reg) == 0 && hi(rm) == 0) return;
    put(static_cast<std::uint8_t>(0x40 | (wide ? 8 : 0) | hi(reg) << 2 | hi(rm)));
}

void Assembler::modrm_mem(std::uint8_t reg, std::uint8_t base, std::uint32_t disp) {
    // mod 00 is never used: with base r13 (like rbp) it would mean [rip + disp32].
    if (disp <= 127) {
        put(static_cast<std::uint8_t>(0x40 | lo(reg) << 3 | lo(base)));
        put(static_cast<std::uint8_t>(disp));
    } else {
        put(static_cast<std::uint8_t>(0x80 | lo(reg) << 3 | lo(base)));
        put32(disp);
    }
}

// ModRM mod 00, r/m 101 means [rip + disp32]. Equal bit patterns share one pool entry: a second
// use of the same bits finds its index and pushes nothing. The rel32 stays zero until
// finish_chunk.
void Assembler::const_operand(std::uint8_t reg, std::uint64_t bits) {
    put(static_cast<std::uint8_t>(lo(reg) << 3 | 0x05));
    auto found = std::find(constants_.begin(), constants_.end(), bits);
    std::uint64_t index = static_cast<std::uint64_t>(found - constants_.begin());
    if (found == constants_.end()) constants_.push_back(bits);
    fixups_.push_back({code_.size(), index});
    put32(0);
}

// An r/m of 100 requires a SIB byte, and 0x24 is the SIB with base rsp and no index. The disp8 and
// disp32 split is the same as in modrm_mem.
void Assembler::modrm_rsp(std::uint8_t reg, std::uint32_t disp) {
    if (disp <= 127) {
        put(static_cast<std::uint8_t>(0x44 | lo(reg) << 3));
        put(0x24);
        put(static_cast<std::uint8_t>(disp));
    } else {
        put(static_cast<std::uint8_t>(0x84 | lo(reg) << 3));
        put(0x24);
        put32(disp);
    }
}

void Assembler::modrm(std::uint8_t reg, const Rm& rm) {
    switch (rm.kind) {
        case Rm::Kind::Reg:
            put(static_cast<std::uint8_t>(0xC0 | lo(reg) << 3 | lo(rm.reg)));
            return;
        case Rm::Kind::Mem:
            modrm_mem(reg, rm.reg, rm.disp);
            return;
        case Rm::Kind::Pool:
            const_operand(reg, rm.bits);
            return;
        case Rm::Kind::Stack:
            modrm_rsp(reg, rm.disp);
            return;
    }
}

// The byte order is mandatory prefix, REX, 0F, optional 3A, opcode, ModRM; REX must come directly
// before 0F to take effect. Only the 0F and 0F 3A maps are emitted here.
void Assembler::sse(Prefix prefix, Map map, std::uint8_t opcode, std::uint8_t reg, const Rm& rm) {
    // Indexed by the Prefix value, in the same order as the VEX pp field; None emits nothing.
    static constexpr std::uint8_t kPrefixByte[4] = {0x00, 0x66, 0xF3, 0xF2};
    if (prefix != Prefix::None) put(kPrefixByte[static_cast<int>(prefix)]);
    // A pool operand names no register, so its B bit is 0.
    rex(false, reg, rm.kind == Rm::Kind::Pool ? 0 : rm.reg);
    put(0x0F);
    if (map == Map::M0F3A) put(0x3A);
    put(opcode);
    modrm(reg, rm);
}

// VEX stores R, X, B and vvvv inverted. The two-byte C5 form is possible only when B is 0, W is 0
// and the map is 0F; every other case uses C4, whose low five bits are the Map value itself. 0x40
// is an inverted X of 1, meaning no index. Example: vvvv 3 is stored as 1100.
void Assembler::vex(Prefix pp, Map map, VexL l, std::uint8_t opcode, std::uint8_t reg, std::uint8_t vvvv,
                    const Rm& rm, bool w) {
    std::uint8_t r_bar = static_cast<std::uint8_t>((hi(reg) ^ 1) << 7);
    std::uint8_t b = rm.kind == Rm::Kind::Pool ? 0 : hi(rm.reg);
    std::uint8_t tail = static_cast<std::uint8_t>((~vvvv & 15) << 3 | static_cast<int>(l) << 2 | static_cast<int>(pp));
    if (b == 0 && !w && map == Map::M0F) {
        put(0xC5);
        put(static_cast<std::uint8_t>(r_bar | tail));
    } else {
        put(0xC4);
        put(static_cast<std::uint8_t>(r_bar | 0x40 | (b ^ 1) << 5 | static_cast<int>(map)));
        put(static_cast<std::uint8_t>((w ? 0x80 : 0) | tail));
    }
    put(opcode);
    modrm(reg, rm);
}

// ---- General registers -------------------------------------------------------

void Assembler::push(Gpr r) {
    // The 50+r and 58+r forms default to 64 bits, so REX appears only for r8-r15, as B.
    rex(false, 0, gpr(r));
    put(static_cast<std::uint8_t>(0x50 | lo(gpr(r))));
}

void Assembler::pop(Gpr r) {
    rex(false, 0, gpr(r));
    put(static_cast<std::uint8_t>(0x58 | lo(gpr(r))));
}

void Assembler::mov(Gpr d, Gpr s) {
    // Opcode 89 puts the source in the reg field and the destination in r/m, hence the swapped
    // arguments to rex.
    rex(true, gpr(s), gpr(d));
    put(0x89);
    put(static_cast<std::uint8_t>(0xC0 | lo(gpr(s)) << 3 | lo(gpr(d))));
}

void Assembler::mov(StackSlot d, Gpr s) {
    rex(true, gpr(s), gpr(Gpr::Rsp));
    put(0x89);
    modrm_rsp(gpr(s), d.disp);
}

void Assembler::mov_imm(Gpr r, std::uint64_t value) {
    // B8+r with imm32 zero-extends into the full 64 bits: 0xFFFFFFFF takes 5 or 6 bytes.
    // 0x100000000 needs REX.W and imm64, 10 or 11 bytes.
    if (value <= std::numeric_limits<std::uint32_t>::max()) {
        rex(false, 0, gpr(r));
        put(static_cast<std::uint8_t>(0xB8 | lo(gpr(r))));
        put32(static_cast<std::uint32_t>(value));
    } else {
        rex(true, 0, gpr(r));
        put(static_cast<std::uint8_t>(0xB8 | lo(gpr(r))));
        put64(value);
    }
}

void Assembler::lea(Gpr r, Mem m) {
    std::uint8_t base = static_cast<std::uint8_t>(m.base());
    // The full 64-bit address base + disp lands in r, and nothing is read from memory.
    rex(true, gpr(r), base);
    put(0x8D);
    modrm_mem(gpr(r), base, m.disp());
}

void Assembler::sub_rsp(std::uint32_t bytes) {
    // 81 /5 with ModRM EC (mod 11, reg 5, rm rsp), always with imm32 even for small sizes; add_rsp
    // below is 81 /0 with C4.
    rex(true, 0, gpr(Gpr::Rsp));
    put(0x81);
    put(0xEC);
    put32(bytes);
}

void Assembler::add_rsp(std::uint32_t bytes) {
    rex(true, 0, gpr(Gpr::Rsp));
    put(0x81);
    put(0xC4);
    put32(bytes);
}

void Assembler::call(Gpr r) {
    rex(false, 0, gpr(r));
    // FF /2 with ModRM D0 | r: an indirect call through the register.
    put(0xFF);
    put(static_cast<std::uint8_t>(0xD0 | lo(gpr(r))));
}

void Assembler::ret() { put(0xC3); }

void Assembler::test_imm(Gpr r, std::uint32_t imm) {
    rex(false, 0, gpr(r));
    // F7 /0 tests the low 32 bits against imm32 and sets only flags.
    put(0xF7);
    put(static_cast<std::uint8_t>(0xC0 | lo(gpr(r))));  // /0
    put32(imm);
}

void Assembler::jump(std::initializer_list<std::uint8_t> opcode, Label l) {
    // The label only has to exist here; it may be bound later, which allows forward jumps. The
    // rel32 is patched in finish_chunk.
    if (l.id >= labels_.size()) fatal("a label of this assembler");
    for (std::uint8_t b : opcode) put(b);
    jumps_.push_back({code_.size(), l.id});
    put32(0);
}

// Both jumps always use a rel32, so a jump's size never depends on where its label is bound.
void Assembler::jnz(Label l) { jump({0x0F, 0x85}, l); }
void Assembler::jmp(Label l) { jump({0xE9}, l); }

// ---- Labels ------------------------------------------------------------------------

Label Assembler::new_label() {
    // -1 marks an unbound label; bind and finish_chunk both test for it.
    labels_.push_back(-1);
    return Label{static_cast<std::uint32_t>(labels_.size() - 1)};
}

void Assembler::bind(Label l) {
    if (l.id >= labels_.size()) fatal("a label of this assembler");
    if (labels_[l.id] >= 0) fatal("a label is bound once");
    // The target is the offset of the next byte emitted.
    labels_[l.id] = static_cast<std::int64_t>(code_.size());
}

void Assembler::prefetcht1(CodeAhead a) {
    put(0x0F);
    put(0x18);
    put(0x15);  // mod 00, reg 2 (t1), r/m 101: [rip + disp32]
    // The prefetched address is a.bytes past the end of this seven-byte instruction.
    put32(a.bytes);
}

// ---- Legacy SSE ----------------------------------------------------------------

void Assembler::movapd(Xmm d, Xmm s) { pd(kMovAligned, d, Rm::of(s)); }
void Assembler::movapd(Xmm d, Const c) { pd(kMovAligned, d, Rm::of(c)); }
void Assembler::movsd(Xmm d, Mem m) { sd(kMovLoad, d, Rm::of(m)); }
void Assembler::movsd(Mem m, Xmm s) { sd(kMovStore, s, Rm::of(m)); }
void Assembler::movsd(Xmm d, Const c) { sd(kMovLoad, d, Rm::of(c)); }
void Assembler::movupd(Xmm d, Mem m) { pd(kMovLoad, d, Rm::of(m)); }
void Assembler::movupd(Mem m, Xmm s) { pd(kMovStore, s, Rm::of(m)); }

// movdqu needs no 16-byte alignment, so any stack slot can hold the 128 bits.
void Assembler::movdqu(Xmm d, StackSlot m) { sse(Prefix::PF3, Map::M0F, kMovdquLoad, d.id(), Rm::of(m)); }
void Assembler::movdqu(StackSlot m, Xmm s) { sse(Prefix::PF3, Map::M0F, kMovdquStore, s.id(), Rm::of(m)); }

void Assembler::addsd(Xmm d, Xmm s) { sd(kAdd, d, Rm::of(s)); }
void Assembler::addsd(Xmm d, Mem m) { sd(kAdd, d, Rm::of(m)); }
void Assembler::subsd(Xmm d, Xmm s) { sd(kSub, d, Rm::of(s)); }
void Assembler::subsd(Xmm d, Mem m) { sd(kSub, d, Rm::of(m)); }
void Assembler::mulsd(Xmm d, Xmm s) { sd(kMul, d, Rm::of(s)); }
void Assembler::mulsd(Xmm d, Mem m) { sd(kMul, d, Rm::of(m)); }
void Assembler::divsd(Xmm d, Xmm s) { sd(kDiv, d, Rm::of(s)); }
void Assembler::divsd(Xmm d, Mem m) { sd(kDiv, d, Rm::of(m)); }
void Assembler::addpd(Xmm d, Xmm s) { pd(kAdd, d, Rm::of(s)); }
void Assembler::subpd(Xmm d, Xmm s) { pd(kSub, d, Rm::of(s)); }
void Assembler::mulpd(Xmm d, Xmm s) { pd(kMul, d, Rm::of(s)); }
void Assembler::divpd(Xmm d, Xmm s) { pd(kDiv, d, Rm::of(s)); }
void Assembler::andpd(Xmm d, Xmm s) { pd(kAnd, d, Rm::of(s)); }
void Assembler::andpd(Xmm d, Const c) { pd(kAnd, d, Rm::of(c)); }
void Assembler::andnpd(Xmm d, Xmm s) { pd(kAndNot, d, Rm::of(s)); }
void Assembler::andnpd(Xmm d, Const c) { pd(kAndNot, d, Rm::of(c)); }
void Assembler::orpd(Xmm d, Xmm s) { pd(kOr, d, Rm::of(s)); }
void Assembler::orpd(Xmm d, Const c) { pd(kOr, d, Rm::of(c)); }
void Assembler::xorpd(Xmm d, Xmm s) { pd(kXor, d, Rm::of(s)); }
void Assembler::xorpd(Xmm d, Const c) { pd(kXor, d, Rm::of(c)); }
void Assembler::sqrtsd(Xmm d, Xmm s) { sd(kSqrt, d, Rm::of(s)); }
void Assembler::sqrtpd(Xmm d, Xmm s) { pd(kSqrt, d, Rm::of(s)); }

void Assembler::roundsd(Xmm d, Xmm s, Round mode) {
    sse(Prefix::P66, Map::M0F3A, kRoundSd, d.id(), Rm::of(s));
    // The rounding mode follows the ModRM as imm8.
    imm8(static_cast<std::uint8_t>(mode));
}

void Assembler::roundpd(Xmm d, Xmm s, Round mode) {
    sse(Prefix::P66, Map::M0F3A, kRoundPd, d.id(), Rm::of(s));
    imm8(static_cast<std::uint8_t>(mode));
}

void Assembler::cmpsd(Xmm d, Xmm s, Predicate p) {
    sd(kCmp, d, Rm::of(s));
    imm8(static_cast<std::uint8_t>(p));
}

void Assembler::cmppd(Xmm d, Xmm s, Predicate p) {
    pd(kCmp, d, Rm::of(s));
    imm8(static_cast<std::uint8_t>(p));
}

// ---- VEX -------------------------------------------------------------------------

// vvvv 0 (encoded 1111): the form has no second source.
void Assembler::vmovapd(Ymm d, Ymm s) { vpd(kMovAligned, d, Ymm(0), Rm::of(s)); }
void Assembler::vmovupd(Ymm d, Mem m) { vpd(kMovLoad, d, Ymm(0), Rm::of(m)); }
void Assembler::vmovupd(Mem m, Ymm s) { vpd(kMovStore, s, Ymm(0), Rm::of(m)); }
void Assembler::vmovupd(Ymm d, Const c) { vpd(kMovLoad, d, Ymm(0), Rm::of(c)); }
void Assembler::vmovsd(Xmm d, Mem m) { vsd(kMovLoad, d, Xmm(0), Rm::of(m)); }
void Assembler::vmovsd(Mem m, Xmm s) { vsd(kMovStore, s, Xmm(0), Rm::of(m)); }

void Assembler::vaddsd(Xmm d, Xmm a, Xmm b) { vsd(kAdd, d, a, Rm::of(b)); }
void Assembler::vaddsd(Xmm d, Xmm a, Mem m) { vsd(kAdd, d, a, Rm::of(m)); }
void Assembler::vsubsd(Xmm d, Xmm a, Xmm b) { vsd(kSub, d, a, Rm::of(b)); }
void Assembler::vsubsd(Xmm d, Xmm a, Mem m) { vsd(kSub, d, a, Rm::of(m)); }
void Assembler::vmulsd(Xmm d, Xmm a, Xmm b) { vsd(kMul, d, a, Rm::of(b)); }
void Assembler::vmulsd(Xmm d, Xmm a, Mem m) { vsd(kMul, d, a, Rm::of(m)); }
void Assembler::vdivsd(Xmm d, Xmm a, Xmm b) { vsd(kDiv, d, a, Rm::of(b)); }
void Assembler::vdivsd(Xmm d, Xmm a, Mem m) { vsd(kDiv, d, a, Rm::of(m)); }
void Assembler::vaddpd(Xmm d, Xmm a, Xmm b) { vpd(kAdd, d, a, Rm::of(b)); }
void Assembler::vaddpd(Ymm d, Ymm a, Ymm b) { vpd(kAdd, d, a, Rm::of(b)); }
void Assembler::vaddpd(Ymm d, Ymm a, Mem m) { vpd(kAdd, d, a, Rm::of(m)); }
void Assembler::vsubpd(Xmm d, Xmm a, Xmm b) { vpd(kSub, d, a, Rm::of(b)); }
void Assembler::vsubpd(Ymm d, Ymm a, Ymm b) { vpd(kSub, d, a, Rm::of(b)); }
void Assembler::vsubpd(Ymm d, Ymm a, Mem m) { vpd(kSub, d, a, Rm::of(m)); }
void Assembler::vmulpd(Xmm d, Xmm a, Xmm b) { vpd(kMul, d, a, Rm::of(b)); }
void Assembler::vmulpd(Ymm d, Ymm a, Ymm b) { vpd(kMul, d, a, Rm::of(b)); }
void Assembler::vmulpd(Ymm d, Ymm a, Mem m) { vpd(kMul, d, a, Rm::of(m)); }
void Assembler::vdivpd(Xmm d, Xmm a, Xmm b) { vpd(kDiv, d, a, Rm::of(b)); }
void Assembler::vdivpd(Ymm d, Ymm a, Ymm b) { vpd(kDiv, d, a, Rm::of(b)); }
void Assembler::vdivpd(Ymm d, Ymm a, Mem m) { vpd(kDiv, d, a, Rm::of(m)); }
void Assembler::vandpd(Xmm d, Xmm a, Xmm b) { vpd(kAnd, d, a, Rm::of(b)); }
void Assembler::vandpd(Xmm d, Xmm a, Const c) { vpd(kAnd, d, a, Rm::of(c)); }
void Assembler::vandpd(Ymm d, Ymm a, Ymm b) { vpd(kAnd, d, a, Rm::of(b)); }
void Assembler::vandpd(Ymm d, Ymm a, Const c) { vpd(kAnd, d, a, Rm::of(c)); }
void Assembler::vandnpd(Xmm d, Xmm a, Xmm b) { vpd(kAndNot, d, a, Rm::of(b)); }
void Assembler::vandnpd(Xmm d, Xmm a, Const c) { vpd(kAndNot, d, a, Rm::of(c)); }
void Assembler::vandnpd(Ymm d, Ymm a, Ymm b) { vpd(kAndNot, d, a, Rm::of(b)); }
void Assembler::vandnpd(Ymm d, Ymm a, Const c) { vpd(kAndNot, d, a, Rm::of(c)); }
void Assembler::vorpd(Xmm d, Xmm a, Xmm b) { vpd(kOr, d, a, Rm::of(b)); }
void Assembler::vorpd(Xmm d, Xmm a, Const c) { vpd(kOr, d, a, Rm::of(c)); }
void Assembler::vorpd(Ymm d, Ymm a, Ymm b) { vpd(kOr, d, a, Rm::of(b)); }
void Assembler::vorpd(Ymm d, Ymm a, Const c) { vpd(kOr, d, a, Rm::of(c)); }
void Assembler::vxorpd(Xmm d, Xmm a, Xmm b) { vpd(kXor, d, a, Rm::of(b)); }
void Assembler::vxorpd(Xmm d, Xmm a, Const c) { vpd(kXor, d, a, Rm::of(c)); }
void Assembler::vxorpd(Ymm d, Ymm a, Ymm b) { vpd(kXor, d, a, Rm::of(b)); }
void Assembler::vxorpd(Ymm d, Ymm a, Const c) { vpd(kXor, d, a, Rm::of(c)); }
void Assembler::vsqrtpd(Ymm d, Ymm s) { vpd(kSqrt, d, Ymm(0), Rm::of(s)); }

void Assembler::vroundsd(Xmm d, Xmm a, Xmm s, Round mode) {
    vex(Prefix::P66, Map::M0F3A, VexL::L128, kRoundSd, d.id(), a.id(), Rm::of(s));
    imm8(static_cast<std::uint8_t>(mode));
}

void Assembler::vroundpd(Xmm d, Xmm s, Round mode) {
    vex(Prefix::P66, Map::M0F3A, VexL::L128, kRoundPd, d.id(), 0, Rm::of(s));
    imm8(static_cast<std::uint8_t>(mode));
}

void Assembler::vroundpd(Ymm d, Ymm s, Round mode) {
    vex(Prefix::P66, Map::M0F3A, VexL::L256, kRoundPd, d.id(), 0, Rm::of(s));
    imm8(static_cast<std::uint8_t>(mode));
}

void Assembler::vcmpsd(Xmm d, Xmm a, Xmm b, Predicate p) {
    vsd(kCmp, d, a, Rm::of(b));
    imm8(static_cast<std::uint8_t>(p));
}

// The predicate byte comes after the pool displacement, and imm8 records it so the displacement is
// measured from the true end of the instruction.
void Assembler::vcmpsd(Xmm d, Xmm a, Const c, Predicate p) {
    vsd(kCmp, d, a, Rm::of(c));
    imm8(static_cast<std::uint8_t>(p));
}

void Assembler::vcmppd(Xmm d, Xmm a, Xmm b, Predicate p) {
    vpd(kCmp, d, a, Rm::of(b));
    imm8(static_cast<std::uint8_t>(p));
}

void Assembler::vcmppd(Xmm d, Xmm a, Const c, Predicate p) {
    vpd(kCmp, d, a, Rm::of(c));
    imm8(static_cast<std::uint8_t>(p));
}

void Assembler::vcmppd(Ymm d, Ymm a, Ymm b, Predicate p) {
    vpd(kCmp, d, a, Rm::of(b));
    imm8(static_cast<std::uint8_t>(p));
}

void Assembler::vcmppd(Ymm d, Ymm a, Const c, Predicate p) {
    vpd(kCmp, d, a, Rm::of(c));
    imm8(static_cast<std::uint8_t>(p));
}

void Assembler::vfnmadd231sd(Xmm d, Xmm a, Xmm b) {
    // W=1 selects the double-precision form (d = d - a*b); W forces the three-byte C4 prefix.
    vex(Prefix::P66, Map::M0F38, VexL::L128, kFnmadd231Sd, d.id(), a.id(), Rm::of(b), true);
}

void Assembler::vfnmadd231pd(Xmm d, Xmm a, Xmm b) {
    vex(Prefix::P66, Map::M0F38, VexL::L128, kFnmadd231Pd, d.id(), a.id(), Rm::of(b), true);
}

void Assembler::vfnmadd231pd(Ymm d, Ymm a, Ymm b) {
    vex(Prefix::P66, Map::M0F38, VexL::L256, kFnmadd231Pd, d.id(), a.id(), Rm::of(b), true);
}

// The general register goes in the reg field, and the sign bit of each lane lands in its low bits.
void Assembler::vmovmskpd(Gpr d, Xmm s) { vex(Prefix::P66, Map::M0F, VexL::L128, kMovmsk, gpr(d), 0, Rm::of(s)); }
void Assembler::vmovmskpd(Gpr d, Ymm s) { vex(Prefix::P66, Map::M0F, VexL::L256, kMovmsk, gpr(d), 0, Rm::of(s)); }

// The mask register travels in the high nibble of the trailing byte (xmm0: 00).
void Assembler::vblendvpd(Xmm d, Xmm otherwise, Xmm then) {
    // Each lane takes `then` where xmm0's lane has its sign bit set, and `otherwise` elsewhere.
    vex(Prefix::P66, Map::M0F3A, VexL::L128, kBlendv, d.id(), otherwise.id(), Rm::of(then));
    imm8(static_cast<std::uint8_t>(kXmm0 << 4));
}

void Assembler::vblendvpd(Ymm d, Ymm otherwise, Ymm then) {
    vex(Prefix::P66, Map::M0F3A, VexL::L256, kBlendv, d.id(), otherwise.id(), Rm::of(then));
    imm8(static_cast<std::uint8_t>(kXmm0 << 4));
}

void Assembler::vzeroupper() {
    // The fixed encoding C5 F8 77 clears the upper ymm halves, avoiding the penalty for mixing
    // them with legacy SSE code.
    put(0xC5);
    put(0xF8);
    put(0x77);
}

// ---- The pool -----------------------------------------------------------------------

std::vector<std::uint8_t> Assembler::finish_chunk() && {
    // Each rel32 counts from position + 4, the end of the jump, since the displacement is its last
    // field. An unbound label or a distance beyond ±2 GB is fatal.
    for (const JumpFixup& j : jumps_) {
        const std::int64_t target = labels_[j.label];
        if (target < 0) fatal("a jump's label is bound");
        const std::int64_t disp = target - static_cast<std::int64_t>(j.position + 4);
        if (disp > std::numeric_limits<std::int32_t>::max() || disp < std::numeric_limits<std::int32_t>::min()) {
            fatal("a chunk is smaller than 2 GB");
        }
        const auto u = static_cast<std::uint32_t>(disp);
        for (int i = 0; i < 4; ++i) code_[j.position + i] = static_cast<std::uint8_t>(u >> (8 * i));
    }
    jumps_.clear();
    // With no constants, the code is returned without padding.
    if (constants_.empty()) return std::move(code_);
    while (code_.size() % 16 != 0) put(0xCC);
    const std::uint64_t pool = code_.size();
    const std::uint64_t entry = pool_entry_size();
    for (std::uint64_t bits : constants_) {
        // Each constant is repeated to fill an entry, so a packed load reads it in every lane.
        // Example: a 32-byte entry holds four copies.
        for (std::uint64_t copy = 0; copy < entry / 8; ++copy) put64(bits);
    }
    for (const PoolFixup& f : fixups_) {
        // Example: pool at 64, entry 16, index 2, position 20, tail 1 gives 96 - 25 = 71.
        const std::int64_t disp = static_cast<std::int64_t>(pool + f.index * entry) -
                                  static_cast<std::int64_t>(f.position + 4 + f.tail);
        if (disp > std::numeric_limits<std::int32_t>::max() || disp < std::numeric_limits<std::int32_t>::min()) {
            fatal("a chunk is smaller than 2 GB");
        }
        const auto u = static_cast<std::uint32_t>(disp);
        for (int i = 0; i < 4; ++i) code_[f.position + i] = static_cast<std::uint8_t>(u >> (8 * i));
    }
    constants_.clear();
    fixups_.clear();
    return std::move(code_);
}

}  // namespace kelto::jit
