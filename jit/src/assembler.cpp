/*
 * Encodes x86-64 machine code for compiled chunks. Low-level encoders build the REX, VEX and ModRM
 * bytes; named instruction methods wrap them; lane operations pick the scalar SSE, packed SSE, VEX
 * xmm or VEX ymm form from the lane count and the CPU flags. Constants are deduplicated and
 * addressed RIP-relative with zero placeholders, and finish_chunk must come last because it
 * appends the pool and patches them. Code sits between emit_prologue and emit_epilogue, host calls
 * follow the Windows x64 convention, xmm0 serves as mask and scratch register, and xmm1 serves as
 * zero register.
 */
#include "assembler.h"

#include <algorithm>
#include <limits>

#include "base/fatal.h"

namespace kelto::jit {
namespace {

// xmm0 holds every comparison mask and the scratch value of a reversed subtraction or division on
// the SSE path. xmm1 is the zero register of select_nonzero.
constexpr std::uint8_t kXmm0 = 0;
constexpr std::uint8_t kXmm1 = 1;

std::uint8_t gpr(Gpr r) { return static_cast<std::uint8_t>(r); }
// hi is the bit that goes into a REX or VEX extension field, and lo is the three bits placed in
// ModRM or the opcode. For r13 (13), hi is 1 and lo is 5.
std::uint8_t hi(std::uint8_t r) { return (r >> 3) & 1; }
std::uint8_t lo(std::uint8_t r) { return r & 7; }

// Opcodes (after 0F, or 0F 3A for the rounding and blend forms) shared by
// the scalar, packed and VEX forms of one operation.
constexpr std::uint8_t kMovLoad = 0x10;
constexpr std::uint8_t kMovStore = 0x11;
constexpr std::uint8_t kMovAligned = 0x28;
constexpr std::uint8_t kSqrt = 0x51;
constexpr std::uint8_t kAnd = 0x54;
constexpr std::uint8_t kAndNot = 0x55;
constexpr std::uint8_t kOr = 0x56;
constexpr std::uint8_t kXor = 0x57;
constexpr std::uint8_t kAdd = 0x58;
constexpr std::uint8_t kMul = 0x59;
constexpr std::uint8_t kSub = 0x5C;
constexpr std::uint8_t kDiv = 0x5E;
constexpr std::uint8_t kCmp = 0xC2;
constexpr std::uint8_t kRoundPd = 0x09;
constexpr std::uint8_t kRoundSd = 0x0B;
constexpr std::uint8_t kBlendv = 0x4B;

// The argument registers of the first four positions.
constexpr Gpr kArgGprs[4] = {Gpr::Rcx, Gpr::Rdx, Gpr::R8, Gpr::R9};

// Saved in push order by the prologue, popped in reverse by the epilogue.
constexpr Gpr kSavedGprs[5] = {Gpr::Rbx, Gpr::R12, Gpr::R13, Gpr::R14, Gpr::R15};
// xmm6 through xmm15 are the ten vector registers the Windows x64 convention makes callee-saved,
// and the prologue keeps them in its save area.
constexpr unsigned kFirstSavedXmm = 6;
constexpr unsigned kSavedXmms = 10;

}  // namespace

Mem::Mem(Base base, std::uint64_t disp) : base_(base), disp_(0) {
    // Displacements are encoded as disp8 or disp32, and the processor sign-extends both, so a
    // value above 0x7FFFFFFF would address below the base.
    if (disp > 0x7FFFFFFFu) fatal("work array offset fits i32");
    disp_ = static_cast<std::uint32_t>(disp);
}

Assembler Assembler::create(std::span<const std::uint64_t> host_functions) {
    return Assembler(host_functions, cpu_flags(), false);
}

Assembler Assembler::create_x4(std::span<const std::uint64_t> host_functions) {
    return Assembler(host_functions, cpu_flags(), true);
}

Assembler::Assembler(std::span<const std::uint64_t> host_functions, CpuFlags flags, bool four_lanes)
    : flags_(flags), four_lanes_(four_lanes) {
    // Four-lane code uses VEX ymm forms, hence the AVX check.
    if (four_lanes && !flags.avx) fatal("four lanes need AVX");
    code_.reserve(kCodeCapacity);
    // Only the first two host functions are kept. Given five, the prologue loads the first two
    // into r12 and r15, and the rest are called by absolute address.
    preloaded_.assign(host_functions.begin(), host_functions.begin() + std::min<std::size_t>(2, host_functions.size()));
}

// ---- Encoders ----------------------------------------------------------------

void Assembler::put32(std::uint32_t v) {
    // Little-endian order: 0x12345678 is put as 78 56 34 12.
    for (int i = 0; i < 4; ++i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Assembler::put64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Assembler::rex(bool wide, std::uint8_t reg, std::uint8_t rm) {
    // REX is 0100WRXB: W selects 64-bit operands, R extends the ModRM reg field and B extends the
    // rm or opcode register. The byte is left out when no bit is needed, so xmm3 with xmm5 takes
    // none.
    if (!wide && hi(reg) == 0 && hi(rm) == 0) return;
    put(static_cast<std::uint8_t>(0x40 | (wide ? 8 : 0) | hi(reg) << 2 | hi(rm)));
}

void Assembler::modrm_mem(std::uint8_t reg, std::uint8_t base, std::uint32_t disp) {
    // mod 00 is never used: with base r13 (like rbp) it would mean [rip + disp32].
    if (disp <= 127) {
        // Mod 01 takes an 8-bit displacement only for 0 to 127, since larger bytes would
        // sign-extend to negative values. Anything else uses mod 10 with a full 32-bit
        // displacement.
        put(static_cast<std::uint8_t>(0x40 | lo(reg) << 3 | lo(base)));
        put(static_cast<std::uint8_t>(disp));
    } else {
        put(static_cast<std::uint8_t>(0x80 | lo(reg) << 3 | lo(base)));
        put32(disp);
    }
}

void Assembler::const_operand(std::uint8_t reg, std::uint64_t bits) {
    // Mod 00 with rm 101 means [rip + disp32]. Equal bit patterns share one pool entry through the
    // linear search, so a constant used ten times takes one entry.
    put(static_cast<std::uint8_t>(lo(reg) << 3 | 0x05));
    auto found = std::find(constants_.begin(), constants_.end(), bits);
    std::uint64_t index = static_cast<std::uint64_t>(found - constants_.begin());
    if (found == constants_.end()) constants_.push_back(bits);
    // The zero displacement is patched by finish_chunk, which measures from the end of these four
    // bytes. That is the end of the instruction only because no Const form is followed by an
    // immediate byte, which holds for every Const form here.
    fixups_.push_back({code_.size(), index});
    put32(0);
}

void Assembler::modrm_rsp(std::uint8_t reg, std::uint32_t disp) {
    // An rm of 100 means a SIB byte follows, and SIB 0x24 names rsp as base with no index. 0x44 is
    // mod 01 with disp8 and 0x84 is mod 10 with disp32.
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
            // A pool operand has no base register; it becomes RIP-relative.
            const_operand(reg, rm.bits);
            return;
    }
}

void Assembler::sse(Prefix prefix, Map map, std::uint8_t opcode, std::uint8_t reg, const Rm& rm) {
    static constexpr std::uint8_t kPrefixByte[4] = {0x00, 0x66, 0xF3, 0xF2};
    if (prefix != Prefix::None) put(kPrefixByte[static_cast<int>(prefix)]);
    // REX must come after any 66, F2 or F3 prefix and directly before 0F. A pool operand passes 0
    // as rm because RIP-relative addressing has no base register to extend.
    rex(false, reg, rm.kind == Rm::Kind::Pool ? 0 : rm.reg);
    put(0x0F);
    if (map == Map::M0F3A) put(0x3A);
    put(opcode);
    modrm(reg, rm);
}

void Assembler::vex(Prefix pp, Map map, bool wide, std::uint8_t opcode, std::uint8_t reg, std::uint8_t vvvv,
                    const Rm& rm) {
    // VEX stores R and vvvv inverted, and wide sets the L bit for 256-bit operation. The two-byte
    // C5 form has no B, X or map field, so it serves only when the rm register is below 8 and the
    // map is 0F. Otherwise C4 is used, with X always clear and the Map value as the map field.
    std::uint8_t r_bar = static_cast<std::uint8_t>((hi(reg) ^ 1) << 7);
    std::uint8_t b = rm.kind == Rm::Kind::Pool ? 0 : hi(rm.reg);
    std::uint8_t tail = static_cast<std::uint8_t>((~vvvv & 15) << 3 | (wide ? 1 : 0) << 2 | static_cast<int>(pp));
    // Example: vex(P66, M0F, true, 0x58, 1, 2, ymm3). With pp 1 for the 66 prefix, the second byte
    // is 0x80 | 13 << 3 | 4 | 1 = 0xED, and the bytes are C5 ED 58 CB.
    if (b == 0 && map == Map::M0F) {
        put(0xC5);
        put(static_cast<std::uint8_t>(r_bar | tail));
    } else {
        put(0xC4);
        put(static_cast<std::uint8_t>(r_bar | 0x40 | (b ^ 1) << 5 | static_cast<int>(map)));
        put(tail);  // W = 0
    }
    put(opcode);
    modrm(reg, rm);
}

// ---- General registers -------------------------------------------------------

void Assembler::push(Gpr r) {
    // Push and pop are 64-bit without REX.W; only r8 to r15 need REX.B, so push r12 is 41 54.
    rex(false, 0, gpr(r));
    put(static_cast<std::uint8_t>(0x50 | lo(gpr(r))));
}

void Assembler::pop(Gpr r) {
    rex(false, 0, gpr(r));
    put(static_cast<std::uint8_t>(0x58 | lo(gpr(r))));
}

void Assembler::mov(Gpr d, Gpr s) {
    // Opcode 89 stores the ModRM reg field into rm, so the source goes in reg and the destination
    // goes in rm.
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
    // Writing a 32-bit register clears its upper half, so values up to 0xFFFFFFFF take B8+r with
    // four immediate bytes. Larger values such as 0x100000000 need REX.W and eight bytes.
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
    // REX.W with 8D forms base + disp in a 64-bit register without touching memory.
    rex(true, gpr(r), base);
    put(0x8D);
    modrm_mem(gpr(r), base, m.disp());
}

void Assembler::sub_rsp(std::uint32_t bytes) {
    // This is 81 /5 with ModRM EC (mod 11, rm rsp); add_rsp uses 81 /0 with C4. The immediate is
    // sign-extended, which is why emit_host_call checks its frame against 0x7FFFFFFF.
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
    // FF /2 with mod 11 is an indirect call through the register.
    put(0xFF);
    put(static_cast<std::uint8_t>(0xD0 | lo(gpr(r))));
}

void Assembler::ret() { put(0xC3); }

void Assembler::load_host_arg(Gpr r, const HostArg& arg) {
    switch (arg.kind) {
        case HostArg::Kind::Immediate:
            mov_imm(r, arg.value);
            return;
        case HostArg::Kind::WorkAddress:
            lea(r, Mem::work(arg.value));
            return;
        case HostArg::Kind::InputAddress:
            lea(r, Mem::inputs(arg.value));
            return;
        case HostArg::Kind::Context:
            // r14 holds the compiled function's third argument, which the prologue copies from r8.
            mov(r, Gpr::R14);
            return;
        case HostArg::Kind::Float:
            // Float arguments are moved by vector register copies in emit_host_call, never here.
            break;
    }
    fatal("float arguments go in vector registers");
}

// ---- Legacy SSE ----------------------------------------------------------------

void Assembler::movapd(Xmm d, Xmm s) { pd(kMovAligned, d, Rm::of(s)); }
void Assembler::movapd(Xmm d, Const c) { pd(kMovAligned, d, Rm::of(c)); }
void Assembler::movsd(Xmm d, Mem m) { sd(kMovLoad, d, Rm::of(m)); }
void Assembler::movsd(Mem m, Xmm s) { sd(kMovStore, s, Rm::of(m)); }
void Assembler::movsd(Xmm d, Const c) { sd(kMovLoad, d, Rm::of(c)); }
void Assembler::movupd(Xmm d, Mem m) { pd(kMovLoad, d, Rm::of(m)); }
void Assembler::movupd(Mem m, Xmm s) { pd(kMovStore, s, Rm::of(m)); }

void Assembler::movdqu(Xmm d, StackSlot m) {
    // F3 0F 6F loads 16 unaligned bytes and F3 0F 7F stores them, so the xmm save slots need no
    // 16-byte alignment. The F3 prefix precedes REX.
    put(0xF3);
    rex(false, d.id(), gpr(Gpr::Rsp));
    put(0x0F);
    put(0x6F);
    modrm_rsp(d.id(), m.disp);
}

void Assembler::movdqu(StackSlot m, Xmm s) {
    put(0xF3);
    rex(false, s.id(), gpr(Gpr::Rsp));
    put(0x0F);
    put(0x7F);
    modrm_rsp(s.id(), m.disp);
}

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
    // The rounding mode follows as the immediate byte. This is an SSE4.1 instruction, which
    // round_rr checks.
    sse(Prefix::P66, Map::M0F3A, kRoundSd, d.id(), Rm::of(s));
    put(static_cast<std::uint8_t>(mode));
}

void Assembler::roundpd(Xmm d, Xmm s, Round mode) {
    sse(Prefix::P66, Map::M0F3A, kRoundPd, d.id(), Rm::of(s));
    put(static_cast<std::uint8_t>(mode));
}

void Assembler::cmpsd(Xmm d, Xmm s, Predicate p) {
    // The predicate travels as the trailing immediate. Each lane of d becomes an all-ones or
    // all-zero mask.
    sd(kCmp, d, Rm::of(s));
    put(static_cast<std::uint8_t>(p));
}

void Assembler::cmppd(Xmm d, Xmm s, Predicate p) {
    pd(kCmp, d, Rm::of(s));
    put(static_cast<std::uint8_t>(p));
}

// ---- VEX -------------------------------------------------------------------------

// vvvv 0 (encoded 1111): the form has no second source.
void Assembler::vmovapd(Ymm d, Ymm s) { vpd(kMovAligned, d, Ymm(0), Rm::of(s)); }
void Assembler::vmovupd(Ymm d, Mem m) { vpd(kMovLoad, d, Ymm(0), Rm::of(m)); }
void Assembler::vmovupd(Mem m, Ymm s) { vpd(kMovStore, s, Ymm(0), Rm::of(m)); }
void Assembler::vmovupd(Ymm d, Const c) { vpd(kMovLoad, d, Ymm(0), Rm::of(c)); }
// The memory forms of vmovsd have no second source either, so vvvv is 0. The load clears every bit
// of the register above the first 64.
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
void Assembler::vandpd(Xmm d, Xmm a, Const c) { vpd(kAnd, d, a, Rm::of(c)); }
void Assembler::vandpd(Ymm d, Ymm a, Ymm b) { vpd(kAnd, d, a, Rm::of(b)); }
void Assembler::vandpd(Ymm d, Ymm a, Const c) { vpd(kAnd, d, a, Rm::of(c)); }
void Assembler::vandnpd(Xmm d, Xmm a, Const c) { vpd(kAndNot, d, a, Rm::of(c)); }
void Assembler::vandnpd(Ymm d, Ymm a, Ymm b) { vpd(kAndNot, d, a, Rm::of(b)); }
void Assembler::vandnpd(Ymm d, Ymm a, Const c) { vpd(kAndNot, d, a, Rm::of(c)); }
void Assembler::vorpd(Xmm d, Xmm a, Const c) { vpd(kOr, d, a, Rm::of(c)); }
void Assembler::vorpd(Ymm d, Ymm a, Ymm b) { vpd(kOr, d, a, Rm::of(b)); }
void Assembler::vorpd(Ymm d, Ymm a, Const c) { vpd(kOr, d, a, Rm::of(c)); }
void Assembler::vxorpd(Xmm d, Xmm a, Const c) { vpd(kXor, d, a, Rm::of(c)); }
void Assembler::vxorpd(Ymm d, Ymm a, Ymm b) { vpd(kXor, d, a, Rm::of(b)); }
void Assembler::vxorpd(Ymm d, Ymm a, Const c) { vpd(kXor, d, a, Rm::of(c)); }
void Assembler::vsqrtpd(Ymm d, Ymm s) { vpd(kSqrt, d, Ymm(0), Rm::of(s)); }

void Assembler::vroundpd(Ymm d, Ymm s, Round mode) {
    // The 256-bit form (L set), with no second source.
    vex(Prefix::P66, Map::M0F3A, true, kRoundPd, d.id(), 0, Rm::of(s));
    put(static_cast<std::uint8_t>(mode));
}

void Assembler::vcmpsd(Xmm d, Xmm a, Xmm b, Predicate p) {
    vsd(kCmp, d, a, Rm::of(b));
    put(static_cast<std::uint8_t>(p));
}

void Assembler::vcmppd(Xmm d, Xmm a, Xmm b, Predicate p) {
    vpd(kCmp, d, a, Rm::of(b));
    put(static_cast<std::uint8_t>(p));
}

void Assembler::vcmppd(Ymm d, Ymm a, Ymm b, Predicate p) {
    vpd(kCmp, d, a, Rm::of(b));
    put(static_cast<std::uint8_t>(p));
}

// The mask register travels in the high nibble of the trailing byte (xmm0: 00).
void Assembler::vblendvpd(Xmm d, Xmm otherwise, Xmm then) {
    // then is the rm operand: lanes whose mask bit is set take then, and the rest take otherwise
    // from vvvv.
    vex(Prefix::P66, Map::M0F3A, false, kBlendv, d.id(), otherwise.id(), Rm::of(then));
    put(static_cast<std::uint8_t>(kXmm0 << 4));
}

void Assembler::vblendvpd(Ymm d, Ymm otherwise, Ymm then) {
    vex(Prefix::P66, Map::M0F3A, true, kBlendv, d.id(), otherwise.id(), Rm::of(then));
    put(static_cast<std::uint8_t>(kXmm0 << 4));
}

void Assembler::vzeroupper() {
    // C5 F8 77 clears the upper halves of all ymm registers, avoiding the penalty legacy SSE code
    // pays after 256-bit work.
    put(0xC5);
    put(0xF8);
    put(0x77);
}

// ---- Lane operations ---------------------------------------------------------------

namespace {

// The forms of one arithmetic operation, by width and encoding.
struct ArithForms {
    void (Assembler::*sd)(Xmm, Xmm);
    void (Assembler::*sd_mem)(Xmm, Mem);
    void (Assembler::*pd)(Xmm, Xmm);
    void (Assembler::*vsd)(Xmm, Xmm, Xmm);
    void (Assembler::*vsd_mem)(Xmm, Xmm, Mem);
    void (Assembler::*vpd)(Xmm, Xmm, Xmm);
    void (Assembler::*vpd_ymm)(Ymm, Ymm, Ymm);
    void (Assembler::*vpd_ymm_mem)(Ymm, Ymm, Mem);
};

const ArithForms& arith_forms(Arith op) {
    using A = Assembler;
    // Row i serves the Arith value i, so the rows follow the declaration order of Arith. Each
    // member-pointer type picks the matching overload.
    static const ArithForms kForms[] = {
        {&A::addsd, &A::addsd, &A::addpd, &A::vaddsd, &A::vaddsd, &A::vaddpd, &A::vaddpd, &A::vaddpd},
        {&A::subsd, &A::subsd, &A::subpd, &A::vsubsd, &A::vsubsd, &A::vsubpd, &A::vsubpd, &A::vsubpd},
        {&A::mulsd, &A::mulsd, &A::mulpd, &A::vmulsd, &A::vmulsd, &A::vmulpd, &A::vmulpd, &A::vmulpd},
        {&A::divsd, &A::divsd, &A::divpd, &A::vdivsd, &A::vdivsd, &A::vdivpd, &A::vdivpd, &A::vdivpd},
    };
    return kForms[static_cast<int>(op)];
}

// The forms of one bitwise operation with a pool constant, by width and encoding.
struct LogicForms {
    void (Assembler::*pd)(Xmm, Const);
    void (Assembler::*vpd)(Xmm, Xmm, Const);
    void (Assembler::*vpd_ymm)(Ymm, Ymm, Const);
};

const LogicForms& logic_forms(Logic op) {
    using A = Assembler;
    // Indexed like arith_forms, by the Logic value.
    static const LogicForms kForms[] = {
        {&A::andpd, &A::vandpd, &A::vandpd},
        {&A::andnpd, &A::vandnpd, &A::vandnpd},
        {&A::orpd, &A::vorpd, &A::vorpd},
        {&A::xorpd, &A::vxorpd, &A::vxorpd},
    };
    return kForms[static_cast<int>(op)];
}

}  // namespace

void Assembler::require_four_lanes(Lanes lanes) const {
    // Only an assembler from create_x4 may emit four lanes, and only it has checked for AVX.
    if (lanes == Lanes::Four && !four_lanes_) fatal("four-lane forms need the four-lane assembler");
}

void Assembler::copy(Lanes lanes, Vec d, Vec s) {
    require_four_lanes(lanes);
    // The move copies all 128 bits even for one lane, and all 256 bits in the four-lane form.
    if (lanes == Lanes::Four) {
        vmovapd(Ymm(d), Ymm(s));
    } else {
        movapd(Xmm(d), Xmm(s));
    }
}

void Assembler::zero(Lanes lanes, Vec r) {
    require_four_lanes(lanes);
    // x xor x gives +0.0 in every lane without a memory read or a pool entry.
    if (lanes == Lanes::Four) {
        vxorpd(Ymm(r), Ymm(r), Ymm(r));
    } else {
        xorpd(Xmm(r), Xmm(r));
    }
}

void Assembler::load_mem(Lanes lanes, Vec r, Mem m) {
    require_four_lanes(lanes);
    switch (lanes) {
        // One lane reads 8 bytes and clears the upper lane. Two and four lanes read 16 and 32
        // bytes with no alignment requirement.
        case Lanes::One: movsd(Xmm(r), m); return;
        case Lanes::Two: movupd(Xmm(r), m); return;
        case Lanes::Four: vmovupd(Ymm(r), m); return;
    }
}

void Assembler::store_mem(Lanes lanes, Mem m, Vec r) {
    require_four_lanes(lanes);
    switch (lanes) {
        case Lanes::One: movsd(m, Xmm(r)); return;
        case Lanes::Two: movupd(m, Xmm(r)); return;
        case Lanes::Four: vmovupd(m, Ymm(r)); return;
    }
}

void Assembler::load_scalar(Lanes lanes, Vec r, Mem m) {
    require_four_lanes(lanes);
    // A four-lane assembler uses the VEX form, which also clears bits 64 and up of the ymm
    // register. Legacy movsd would keep bits 128 and up.
    if (lanes == Lanes::Four) {
        vmovsd(Xmm(r), m);
    } else {
        movsd(Xmm(r), m);
    }
}

void Assembler::store_scalar(Lanes lanes, Mem m, Vec r) {
    require_four_lanes(lanes);
    if (lanes == Lanes::Four) {
        vmovsd(m, Xmm(r));
    } else {
        movsd(m, Xmm(r));
    }
}

void Assembler::load_const(Lanes lanes, Vec r, std::uint64_t bits) {
    require_four_lanes(lanes);
    // Zero takes no pool entry.
    if (bits == 0) {
        zero(lanes, r);
        return;
    }
    // finish_chunk repeats the bits once per 8 bytes of an entry, so a packed load reads the same
    // value in every lane. The four-lane load is the unaligned form.
    switch (lanes) {
        case Lanes::One: movsd(Xmm(r), Const{bits}); return;
        case Lanes::Two: movapd(Xmm(r), Const{bits}); return;
        case Lanes::Four: vmovupd(Ymm(r), Const{bits}); return;
    }
}

void Assembler::arith_rr(Lanes lanes, Arith op, Vec d, Vec a, Vec b) {
    require_four_lanes(lanes);
    const ArithForms& f = arith_forms(op);
    // Four lanes, and any AVX target, use three-operand VEX forms, so d, a and b may be any
    // registers.
    if (lanes == Lanes::Four) {
        (this->*f.vpd_ymm)(Ymm(d), Ymm(a), Ymm(b));
        return;
    }
    const bool one = lanes == Lanes::One;
    if (flags_.avx) {
        (this->*(one ? f.vsd : f.vpd))(Xmm(d), Xmm(a), Xmm(b));
        return;
    }
    // Legacy forms compute dst = dst op src, so a must reach d before b is applied.
    auto two_operand = [&](Vec dst, Vec src) { (this->*(one ? f.sd : f.pd))(Xmm(dst), Xmm(src)); };
    // When d aliases b, copying a into d would lose b. Addition and multiplication commute, so d
    // op= a suffices.
    if (d == b && d != a) {
        if (op == Arith::Add || op == Arith::Mul) {
            two_operand(d, a);
            return;
        }
        // a - d and a / d: the destination is the second source, so the
        // difference is formed in xmm0, which therefore may not hold it.
        const Vec x0(kXmm0);
        // For d = b = xmm3, a = xmm2 and subtraction, the code is movapd xmm0, xmm2; subsd xmm0,
        // xmm3; movapd xmm3, xmm0. The old value of xmm0 is lost.
        if (d == x0) fatal("a reversed subtraction or division does not write its scratch register xmm0");
        if (a != x0) movapd(Xmm(x0), Xmm(a));
        two_operand(x0, d);
        movapd(Xmm(d), Xmm(x0));
        return;
    }
    // When d equals a, including when all three are one register, no copy is made and the result
    // is d op= b.
    if (d != a) movapd(Xmm(d), Xmm(a));
    two_operand(d, b);
}

void Assembler::arith_mem(Lanes lanes, Arith op, Vec d, Vec a, Mem m) {
    require_four_lanes(lanes);
    const ArithForms& f = arith_forms(op);
    switch (lanes) {
        case Lanes::Four:
            (this->*f.vpd_ymm_mem)(Ymm(d), Ymm(a), m);
            return;
        case Lanes::Two:
            // The forms table has no two-lane memory entry.
            fatal("two-lane arithmetic takes register operands");
        case Lanes::One:
            if (flags_.avx) {
                (this->*f.vsd_mem)(Xmm(d), Xmm(a), m);
            } else {
                // A memory operand cannot alias d, so copying a and then computing d op= m is
                // enough.
                if (d != a) movapd(Xmm(d), Xmm(a));
                (this->*f.sd_mem)(Xmm(d), m);
            }
            return;
    }
}

void Assembler::pd_op_const(Lanes lanes, Logic op, Vec d, Vec s, std::uint64_t bits) {
    require_four_lanes(lanes);
    // For AndNot the result is (not s) and bits, since andnpd inverts its first operand.
    const LogicForms& f = logic_forms(op);
    if (lanes == Lanes::Four) {
        (this->*f.vpd_ymm)(Ymm(d), Ymm(s), Const{bits});
    } else if (flags_.avx) {
        (this->*f.vpd)(Xmm(d), Xmm(s), Const{bits});
    } else {
        // Only the legacy path computes in place in d, hence the copy. With d == s it works
        // directly.
        if (d != s) movapd(Xmm(d), Xmm(s));
        (this->*f.pd)(Xmm(d), Const{bits});
    }
}

void Assembler::sqrt(Lanes lanes, Vec d, Vec s) {
    require_four_lanes(lanes);
    switch (lanes) {
        // sqrtsd keeps the upper lane of d; only the low lane comes from s.
        case Lanes::One: sqrtsd(Xmm(d), Xmm(s)); return;
        case Lanes::Two: sqrtpd(Xmm(d), Xmm(s)); return;
        case Lanes::Four: vsqrtpd(Ymm(d), Ymm(s)); return;
    }
}

bool Assembler::round_rr(Lanes lanes, Round mode, Vec d, Vec s) {
    require_four_lanes(lanes);
    // Without SSE4.1 nothing is emitted and false is returned, so the caller must produce the
    // rounding another way.
    if (!flags_.sse41) return false;
    switch (lanes) {
        case Lanes::One: roundsd(Xmm(d), Xmm(s), mode); break;
        case Lanes::Two: roundpd(Xmm(d), Xmm(s), mode); break;
        case Lanes::Four: vroundpd(Ymm(d), Ymm(s), mode); break;
    }
    return true;
}

void Assembler::cmp_mask(Lanes lanes, Vec a, Vec b, Predicate predicate) {
    require_four_lanes(lanes);
    const Vec x0(kXmm0);
    // Without AVX the mask is formed in xmm0 over a copy of a, which would
    // overwrite b there; checked in every form, like blend's operands.
    if (b == x0 && a != x0) fatal("a comparison operand is not its mask register xmm0");
    // The mask always lands in xmm0. a and b keep their values unless one of them is xmm0.
    if (lanes == Lanes::Four) {
        vcmppd(Ymm(x0), Ymm(a), Ymm(b), predicate);
    } else if (flags_.avx) {
        if (lanes == Lanes::One) {
            vcmpsd(Xmm(x0), Xmm(a), Xmm(b), predicate);
        } else {
            vcmppd(Xmm(x0), Xmm(a), Xmm(b), predicate);
        }
    } else {
        if (a != x0) movapd(Xmm(x0), Xmm(a));
        if (lanes == Lanes::One) {
            cmpsd(Xmm(x0), Xmm(b), predicate);
        } else {
            cmppd(Xmm(x0), Xmm(b), predicate);
        }
    }
}

void Assembler::cmp_select(Lanes lanes, CmpKind kind, Vec a, Vec b, Vec then, Vec otherwise, Vec d) {
    // The mask is `second predicate first`: Gt is b < a, Lt is a < b, ...
    Vec first = a, second = b;
    Predicate p = Predicate::Eq;
    // For Gt the call below is cmp_mask(b, a, Lt), which tests b < a, that is a > b. Lt swaps the
    // operands and tests a < b, and Eq and Ne also test in the order a, b. The operands therefore
    // pass through the xmm0 checks of cmp_mask and blend.
    switch (kind) {
        case CmpKind::Gt: p = Predicate::Lt; break;
        case CmpKind::Ge: p = Predicate::Le; break;
        case CmpKind::Lt: first = b, second = a, p = Predicate::Lt; break;
        case CmpKind::Le: first = b, second = a, p = Predicate::Le; break;
        case CmpKind::Eq: first = b, second = a, p = Predicate::Eq; break;
        case CmpKind::Ne: first = b, second = a, p = Predicate::Neq; break;
    }
    // Example: Ge with a = 3 and b = 2 gives the mask b <= a, that is 2 <= 3, which is all ones,
    // so blend writes then into d.
    cmp_mask(lanes, second, first, p);
    blend(lanes, then, otherwise, d);
}

void Assembler::blend(Lanes lanes, Vec then, Vec otherwise, Vec d) {
    require_four_lanes(lanes);
    const Vec x0(kXmm0);
    // Checked in every form, so an emitter that breaks these rules fails on
    // any processor and not only on those without AVX.
    if (then == x0 || otherwise == x0 || d == x0) fatal("blend operands are not its mask register xmm0");
    // Without AVX, then is copied into d before otherwise is read, so d == otherwise would lose
    // it. When d is also then, no copy happens and the result is that register.
    if (d == otherwise && d != then) fatal("a blend does not overwrite its else operand");
    if (lanes == Lanes::Four) {
        vblendvpd(Ymm(d), Ymm(otherwise), Ymm(then));
    } else if (flags_.avx) {
        vblendvpd(Xmm(d), Xmm(otherwise), Xmm(then));
    } else {
        // Computes d = (then and mask) or (otherwise and not mask). andnpd writes ~mask &
        // otherwise into xmm0, so the mask is consumed.
        if (d != then) movapd(Xmm(d), Xmm(then));
        andpd(Xmm(d), Xmm(x0));
        andnpd(Xmm(x0), Xmm(otherwise));
        orpd(Xmm(d), Xmm(x0));
    }
}

void Assembler::select_nonzero(Lanes lanes, Vec cond, Vec then, Vec otherwise, Vec d) {
    const Vec x1(kXmm1);
    if (cond == x1 || then == x1 || otherwise == x1) fatal("select operands are not its zero register xmm1");
    // xmm1 becomes zero and xmm0 becomes the mask cond != 0, so both are clobbered. A lane holding
    // -0.0 compares equal to zero and takes otherwise.
    zero(lanes, x1);
    cmp_mask(lanes, cond, x1, Predicate::Neq);
    blend(lanes, then, otherwise, d);
}

// ---- Frame, host calls and the pool ----------------------------------------------

void Assembler::emit_prologue() {
    // rbp is pushed and set first, then the five saved GPRs are pushed, then the save area for
    // xmm6 to xmm15 is reserved.
    push(Gpr::Rbp);
    mov(Gpr::Rbp, Gpr::Rsp);
    for (Gpr r : kSavedGprs) push(r);
    sub_rsp(kXmmSaveArea);
    for (unsigned i = 0; i < kSavedXmms; ++i) movdqu(StackSlot{16 * i}, Xmm(kFirstSavedXmm + i));
    // The first three arguments move into callee-saved registers so they survive host calls: rcx
    // into rbx, rdx into r13, and r8 into r14, which load_host_arg passes as the context.
    mov(Gpr::Rbx, Gpr::Rcx);
    mov(Gpr::R13, Gpr::Rdx);
    mov(Gpr::R14, Gpr::R8);
    // The first two host function addresses go into r12 and r15, so calls to them need no 64-bit
    // immediate load.
    if (preloaded_.size() > 0) mov_imm(Gpr::R12, preloaded_[0]);
    if (preloaded_.size() > 1) mov_imm(Gpr::R15, preloaded_[1]);
}

void Assembler::emit_epilogue() {
    // Clears the ymm upper halves before returning to a caller that may run legacy SSE.
    if (four_lanes_) vzeroupper();
    // rsp must be back where the prologue left it for these slots to match. Each emit_host_call
    // adds back its own frame to keep that true.
    for (unsigned i = 0; i < kSavedXmms; ++i) movdqu(Xmm(kFirstSavedXmm + i), StackSlot{16 * i});
    add_rsp(kXmmSaveArea);
    // Pops run in reverse push order, so each value returns to its own register.
    for (auto r = std::rbegin(kSavedGprs); r != std::rend(kSavedGprs); ++r) pop(*r);
    pop(Gpr::Rbp);
    ret();
}

void Assembler::emit_host_call(std::uint64_t function, std::span<const HostArg> args) {
    const std::uint64_t n = args.size();
    // 32 bytes of shadow space plus the stack arguments, rounded to keep rsp 16-aligned.
    const std::uint64_t frame = ((n > 4 ? n - 4 : 0) * 8 + 47) & ~std::uint64_t{15};
    if (frame > 0x7FFFFFFFu) fatal("host call arguments fit the stack frame");
    sub_rsp(static_cast<std::uint32_t>(frame));
    for (std::uint64_t i = 0; i < n; ++i) {
        const HostArg& arg = args[i];
        // A float argument's value names the vector register that holds it, and it is copied into
        // xmm i, the register of position i.
        if (arg.kind == HostArg::Kind::Float) {
            if (i >= 4) fatal("float arguments fit the registers");
            const std::uint64_t src = arg.value;
            if (src > 15) fatal("register numbers are 0 to 15");
            // Arguments move in position order: xmm j of an earlier float
            // position j that was copied into no longer holds its old value.
            if (src < i && args[src].kind == HostArg::Kind::Float && args[src].value != src) {
                fatal("a float argument is not in the register of an earlier argument");
            }
            // Example: with floats in xmm2 and then xmm0, position 0 copies xmm2 into xmm0.
            // Position 1 would then read the overwritten xmm0, so it is rejected.
            if (src != i) {
                // A four-lane assembler copies the whole ymm register.
                copy(four_lanes_ ? Lanes::Four : Lanes::One, Vec(static_cast<unsigned>(i)),
                     Vec(static_cast<unsigned>(src)));
            }
            continue;
        }
        if (i < 4) {
            load_host_arg(kArgGprs[i], arg);
        } else {
            // Arguments from position 4 on go through rax to rsp + 8 * i, just above the 32-byte
            // shadow space. rax is reused for each such argument and later for the call address.
            load_host_arg(Gpr::Rax, arg);
            mov(StackSlot{static_cast<std::uint32_t>(8 * i)}, Gpr::Rax);
        }
    }
    // vzeroupper keeps the low 128 bits, where float arguments travel.
    if (four_lanes_) vzeroupper();
    // Preloaded functions are called through r12 or r15; any other function is called through rax.
    if (preloaded_.size() > 0 && function == preloaded_[0]) {
        call(Gpr::R12);
    } else if (preloaded_.size() > 1 && function == preloaded_[1]) {
        call(Gpr::R15);
    } else {
        mov_imm(Gpr::Rax, function);
        call(Gpr::Rax);
    }
    // Removing the frame restores rsp. Under the convention the callee may change rax, rcx, rdx,
    // r8 to r11 and xmm0 to xmm5.
    add_rsp(static_cast<std::uint32_t>(frame));
}

std::vector<std::uint8_t> Assembler::finish_chunk() && {
    // The && qualifier consumes the assembler. Without constants, the code is returned as it is.
    if (constants_.empty()) return std::move(code_);
    while (code_.size() % 16 != 0) put(0xCC);
    // int3 padding puts the pool on a 16-byte boundary within the chunk. Each constant then fills
    // one entry of pool_entry_size() bytes, 8 bytes at a time.
    const std::uint64_t pool = code_.size();
    const std::uint64_t entry = pool_entry_size();
    for (std::uint64_t bits : constants_) {
        for (std::uint64_t copy = 0; copy < entry / 8; ++copy) put64(bits);
    }
    for (const PoolFixup& f : fixups_) {
        // RIP-relative displacements count from the end of the 4-byte field. Example: with the
        // pool at 64, 16-byte entries, index 2 and the field at 10, the target is 96 and disp = 96
        // - 14 = 82.
        const std::int64_t disp = static_cast<std::int64_t>(pool + f.index * entry) -
                                  static_cast<std::int64_t>(f.position + 4);
        if (disp > std::numeric_limits<std::int32_t>::max() || disp < std::numeric_limits<std::int32_t>::min()) {
            fatal("a chunk is smaller than 2 GB");
        }
        const auto u = static_cast<std::uint32_t>(disp);
        // Little-endian write over the zero placeholder.
        for (int i = 0; i < 4; ++i) code_[f.position + i] = static_cast<std::uint8_t>(u >> (8 * i));
    }
    // The pool state is emptied and code_ is moved out, so this assembler's buffer is spent.
    constants_.clear();
    fixups_.clear();
    return std::move(code_);
}

}  // namespace kelto::jit
