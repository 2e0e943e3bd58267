// The x86-64 instruction forms generated code is written in.
//
// An Assembler appends instructions to a byte buffer: one method per form,
// named by its mnemonic, with the operand kinds in the signature
// (`movsd(Xmm, Mem)` loads, `movsd(Mem, Xmm)` stores, `vaddpd(Ymm, Ymm, Mem)`
// ...). Each form writes exactly one instruction through the shared REX / VEX
// / ModRM and displacement encoders. It also keeps the pool of 64-bit
// constants that instructions address RIP-relative; `finish_chunk` lays the
// pool out after the code and resolves every pool fixup, so the finished bytes
// are position-independent (they must be placed 16-aligned). Jumps name a
// Label and are resolved there too, before the pool: their displacements are
// relative, so they keep the code position-independent.
//
// It chooses nothing: which forms a lane width or the processor's features
// take, the chunk's frame and the host calls are the chunk assembler's
// (x86/chunk_assembler.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "x86/registers.h"

namespace kelto::jit {

// The two bases of memory operands: the work array (rbx) and the inputs (r13).
enum class Base : std::uint8_t { Work = 3, Inputs = 13 };

// [base + disp]: a byte offset into the work array or the inputs block.
class Mem {
public:
    // Fatal "work array offset fits i32" when disp exceeds 0x7FFFFFFF.
    Mem(Base base, std::uint64_t disp);
    static Mem work(std::uint64_t disp) { return Mem(Base::Work, disp); }
    static Mem inputs(std::uint64_t disp) { return Mem(Base::Inputs, disp); }
    Base base() const { return base_; }
    std::uint32_t disp() const { return disp_; }

private:
    Base base_;
    std::uint32_t disp_;
};

// A pool constant, addressed [rip + entry]; equal bit patterns share one entry
// per chunk (+0.0 and -0.0 are different patterns).
struct Const {
    std::uint64_t bits;
};

// [rsp + disp], for the frame's register saves and stack arguments.
struct StackSlot {
    std::uint32_t disp;
};

// [rip + bytes]: the code `bytes` past the end of the instruction, for hints
// about the chunk's own code.
struct CodeAhead {
    std::uint32_t bytes;
};

// Rounding immediates (precision exception suppressed).
enum class Round : std::uint8_t { Floor = 0x09, Ceil = 0x0A, Trunc = 0x0B };
// Comparison predicates: ordered EQ, LT, LE and unordered NEQ and NLT (true
// with a NaN).
enum class Predicate : std::uint8_t { Eq = 0, Lt = 1, Le = 2, Neq = 4, Nlt = 5 };

// A position in the code that jumps name before it is bound; one assembler's
// labels are numbered from 0.
struct Label {
    std::uint32_t id;
};

// A jump waiting for its label: the 4-byte displacement field at `position`
// of the code names label `label`.
struct JumpFixup {
    std::uint64_t position;
    std::uint32_t label;
};

// A RIP-relative reference waiting for the pool layout: the 4-byte
// displacement field at `position` of the code names pool entry `index`. The
// displacement counts from the end of the instruction, `tail` immediate bytes
// past the field.
struct PoolFixup {
    std::uint64_t position;
    std::uint64_t index;
    std::uint64_t tail = 0;
};

// Bytes per pool entry: each constant repeated across an xmm register (16)
// or a ymm register (32), so that packed forms read it whole.
enum class PoolEntry : std::uint8_t { Xmm = 16, Ymm = 32 };
// Initial capacity of the code buffer.
inline constexpr std::size_t kCodeCapacity = 8192;

class Assembler {
public:
    explicit Assembler(PoolEntry pool_entry = PoolEntry::Xmm);

    std::span<const std::uint8_t> code() const { return code_; }
    std::span<const std::uint64_t> constants() const { return constants_; }
    std::span<const PoolFixup> fixups() const { return fixups_; }
    std::uint64_t pool_entry_size() const { return static_cast<std::uint64_t>(pool_entry_); }

    // Resolves the jumps (fatal for a label never bound), appends the pool
    // (0xCC padding to 16, then one entry per constant) and resolves the pool
    // fixups; the assembler is spent.
    std::vector<std::uint8_t> finish_chunk() &&;

    // ---- Labels ----------------------------------------------------------

    Label new_label();
    // The label names the current end of the code; fatal when bound before.
    void bind(Label l);

    // ---- Instruction forms: general registers ------------------------------

    void push(Gpr r);
    void pop(Gpr r);
    void mov(Gpr d, Gpr s);             // mov d, s (64-bit)
    void mov(StackSlot d, Gpr s);       // mov [rsp + disp], s
    void mov_imm(Gpr r, std::uint64_t value);  // 32-bit zero-extending form below 2^32, else movabs
    void lea(Gpr r, Mem m);             // lea r, [rbx / r13 + disp]
    void sub_rsp(std::uint32_t bytes);  // sub rsp, imm32
    void add_rsp(std::uint32_t bytes);  // add rsp, imm32
    void call(Gpr r);                   // call r
    void ret();
    void test_imm(Gpr r, std::uint32_t imm);  // test r32, imm32
    void jnz(Label l);                  // jnz rel32
    void jmp(Label l);                  // jmp rel32
    void prefetcht1(CodeAhead a);       // prefetcht1 [rip + bytes]

    // ---- Instruction forms: legacy SSE (xmm) -----------------------------

    void movapd(Xmm d, Xmm s);
    void movapd(Xmm d, Const c);
    void movsd(Xmm d, Mem m);
    void movsd(Mem m, Xmm s);
    void movsd(Xmm d, Const c);
    void movupd(Xmm d, Mem m);
    void movupd(Mem m, Xmm s);
    void movdqu(Xmm d, StackSlot m);
    void movdqu(StackSlot m, Xmm s);
    void addsd(Xmm d, Xmm s);
    void addsd(Xmm d, Mem m);
    void subsd(Xmm d, Xmm s);
    void subsd(Xmm d, Mem m);
    void mulsd(Xmm d, Xmm s);
    void mulsd(Xmm d, Mem m);
    void divsd(Xmm d, Xmm s);
    void divsd(Xmm d, Mem m);
    void addpd(Xmm d, Xmm s);
    void subpd(Xmm d, Xmm s);
    void mulpd(Xmm d, Xmm s);
    void divpd(Xmm d, Xmm s);
    void andpd(Xmm d, Xmm s);
    void andpd(Xmm d, Const c);
    void andnpd(Xmm d, Xmm s);
    void andnpd(Xmm d, Const c);
    void orpd(Xmm d, Xmm s);
    void orpd(Xmm d, Const c);
    void xorpd(Xmm d, Xmm s);
    void xorpd(Xmm d, Const c);
    void sqrtsd(Xmm d, Xmm s);
    void sqrtpd(Xmm d, Xmm s);
    void roundsd(Xmm d, Xmm s, Round mode);  // SSE4.1
    void roundpd(Xmm d, Xmm s, Round mode);  // SSE4.1
    void cmpsd(Xmm d, Xmm s, Predicate p);
    void cmppd(Xmm d, Xmm s, Predicate p);

    // ---- Instruction forms: VEX (xmm: VEX.128 / LIG, ymm: VEX.256) ---------

    void vmovapd(Ymm d, Ymm s);
    void vmovupd(Ymm d, Mem m);
    void vmovupd(Mem m, Ymm s);
    void vmovupd(Ymm d, Const c);
    void vmovsd(Xmm d, Mem m);
    void vmovsd(Mem m, Xmm s);
    void vaddsd(Xmm d, Xmm a, Xmm b);
    void vaddsd(Xmm d, Xmm a, Mem m);
    void vsubsd(Xmm d, Xmm a, Xmm b);
    void vsubsd(Xmm d, Xmm a, Mem m);
    void vmulsd(Xmm d, Xmm a, Xmm b);
    void vmulsd(Xmm d, Xmm a, Mem m);
    void vdivsd(Xmm d, Xmm a, Xmm b);
    void vdivsd(Xmm d, Xmm a, Mem m);
    void vaddpd(Xmm d, Xmm a, Xmm b);
    void vaddpd(Ymm d, Ymm a, Ymm b);
    void vaddpd(Ymm d, Ymm a, Mem m);
    void vsubpd(Xmm d, Xmm a, Xmm b);
    void vsubpd(Ymm d, Ymm a, Ymm b);
    void vsubpd(Ymm d, Ymm a, Mem m);
    void vmulpd(Xmm d, Xmm a, Xmm b);
    void vmulpd(Ymm d, Ymm a, Ymm b);
    void vmulpd(Ymm d, Ymm a, Mem m);
    void vdivpd(Xmm d, Xmm a, Xmm b);
    void vdivpd(Ymm d, Ymm a, Ymm b);
    void vdivpd(Ymm d, Ymm a, Mem m);
    void vandpd(Xmm d, Xmm a, Xmm b);
    void vandpd(Xmm d, Xmm a, Const c);
    void vandpd(Ymm d, Ymm a, Ymm b);
    void vandpd(Ymm d, Ymm a, Const c);
    void vandnpd(Xmm d, Xmm a, Xmm b);
    void vandnpd(Xmm d, Xmm a, Const c);
    void vandnpd(Ymm d, Ymm a, Ymm b);
    void vandnpd(Ymm d, Ymm a, Const c);
    void vorpd(Xmm d, Xmm a, Xmm b);
    void vorpd(Xmm d, Xmm a, Const c);
    void vorpd(Ymm d, Ymm a, Ymm b);
    void vorpd(Ymm d, Ymm a, Const c);
    void vxorpd(Xmm d, Xmm a, Xmm b);
    void vxorpd(Xmm d, Xmm a, Const c);
    void vxorpd(Ymm d, Ymm a, Ymm b);
    void vxorpd(Ymm d, Ymm a, Const c);
    void vsqrtpd(Ymm d, Ymm s);
    void vroundsd(Xmm d, Xmm a, Xmm s, Round mode);  // d := round(s) below, a's upper lane above
    void vroundpd(Xmm d, Xmm s, Round mode);
    void vroundpd(Ymm d, Ymm s, Round mode);
    void vcmpsd(Xmm d, Xmm a, Xmm b, Predicate p);
    void vcmpsd(Xmm d, Xmm a, Const c, Predicate p);
    void vcmppd(Xmm d, Xmm a, Xmm b, Predicate p);
    void vcmppd(Xmm d, Xmm a, Const c, Predicate p);
    void vcmppd(Ymm d, Ymm a, Ymm b, Predicate p);
    void vcmppd(Ymm d, Ymm a, Const c, Predicate p);
    // d := d - a x b with one rounding (FMA; W1 forms of the 0F38 map).
    void vfnmadd231sd(Xmm d, Xmm a, Xmm b);
    void vfnmadd231pd(Xmm d, Xmm a, Xmm b);
    void vfnmadd231pd(Ymm d, Ymm a, Ymm b);
    // The lanes' sign bits into r32.
    void vmovmskpd(Gpr d, Xmm s);
    void vmovmskpd(Gpr d, Ymm s);
    // d := xmm0 / ymm0 mask ? then : otherwise (vblendvpd d, otherwise, then, xmm0).
    void vblendvpd(Xmm d, Xmm otherwise, Xmm then);
    void vblendvpd(Ymm d, Ymm otherwise, Ymm then);
    void vzeroupper();

private:
    // The r/m side of an instruction: a register, [rbx / r13 + disp], a pool
    // constant or [rsp + disp].
    struct Rm {
        enum class Kind : std::uint8_t { Reg, Mem, Pool, Stack } kind;
        std::uint8_t reg = 0;
        std::uint32_t disp = 0;
        std::uint64_t bits = 0;
        template <VecWidth W>
        static Rm of(VecReg<W> r) {
            return {Kind::Reg, r.id(), 0, 0};
        }
        static Rm of(Mem m) { return {Kind::Mem, static_cast<std::uint8_t>(m.base()), m.disp(), 0}; }
        static Rm of(Const c) { return {Kind::Pool, 0, 0, c.bits}; }
        static Rm of(StackSlot s) { return {Kind::Stack, static_cast<std::uint8_t>(Gpr::Rsp), s.disp, 0}; }
    };
    // Mandatory-prefix byte (0 for none) and the VEX pp field that stands for it.
    enum class Prefix : std::uint8_t { None = 0, P66 = 1, PF3 = 2, PF2 = 3 };
    enum class Map : std::uint8_t { M0F = 1, M0F38 = 2, M0F3A = 3 };
    // VEX.L, the vector length: 128 bits (also for the scalar forms, which
    // ignore it) or 256.
    enum class VexL : std::uint8_t { L128 = 0, L256 = 1 };

    void put(std::uint8_t b) { code_.push_back(b); }
    // The immediate byte that ends an instruction, after which a pool
    // operand's displacement counts.
    void imm8(std::uint8_t b);
    void put32(std::uint32_t v);
    void put64(std::uint64_t v);
    // REX.W when `wide`, with R and B from bit 3 of the ModRM reg and rm (or
    // opcode) registers; nothing when all three are clear.
    void rex(bool wide, std::uint8_t reg, std::uint8_t rm);
    // Legacy SSE: prefix, REX when R or B is set, 0F [3A], opcode, ModRM and displacement.
    void sse(Prefix prefix, Map map, std::uint8_t opcode, std::uint8_t reg, const Rm& rm);
    // The legacy double-precision shapes: F2 0F op (scalar) and 66 0F op (packed).
    void sd(std::uint8_t opcode, Xmm d, const Rm& rm) { sse(Prefix::PF2, Map::M0F, opcode, d.id(), rm); }
    void pd(std::uint8_t opcode, Xmm d, const Rm& rm) { sse(Prefix::P66, Map::M0F, opcode, d.id(), rm); }
    // VEX: C5 when B and W are clear and the map is 0F, else C4; vvvv 0
    // encodes "no register". `w` is VEX.W, which the FMA forms set for double precision.
    void vex(Prefix pp, Map map, VexL l, std::uint8_t opcode, std::uint8_t reg, std::uint8_t vvvv, const Rm& rm,
             bool w = false);
    // The VEX double-precision shapes: VEX.LIG.F2.0F (scalar), VEX.128.66.0F
    // and VEX.256.66.0F (packed), each with a second source.
    void vsd(std::uint8_t opcode, Xmm d, Xmm a, const Rm& rm) {
        vex(Prefix::PF2, Map::M0F, VexL::L128, opcode, d.id(), a.id(), rm);
    }
    void vpd(std::uint8_t opcode, Xmm d, Xmm a, const Rm& rm) {
        vex(Prefix::P66, Map::M0F, VexL::L128, opcode, d.id(), a.id(), rm);
    }
    void vpd(std::uint8_t opcode, Ymm d, Ymm a, const Rm& rm) {
        vex(Prefix::P66, Map::M0F, VexL::L256, opcode, d.id(), a.id(), rm);
    }
    // A rel32 jump's opcode bytes, then a fixup for its 4 zero bytes.
    void jump(std::initializer_list<std::uint8_t> opcode, Label l);
    // ModRM (and SIB and displacement) for reg and the r/m side.
    void modrm(std::uint8_t reg, const Rm& rm);
    // [base + disp]: always with a displacement (disp8 up to 127, else disp32), never SIB.
    void modrm_mem(std::uint8_t reg, std::uint8_t base, std::uint32_t disp);
    // [rip + pool entry]: the constant's pool index and a fixup for its 4 zero bytes.
    void const_operand(std::uint8_t reg, std::uint64_t bits);
    // [rsp + disp] through a SIB byte.
    void modrm_rsp(std::uint8_t reg, std::uint32_t disp);

    std::vector<std::uint8_t> code_;
    std::vector<std::uint64_t> constants_;
    std::vector<PoolFixup> fixups_;
    std::vector<std::int64_t> labels_;  // code position of each label, -1 until bound
    std::vector<JumpFixup> jumps_;
    PoolEntry pool_entry_;
};

}  // namespace kelto::jit
