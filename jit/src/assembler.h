// The x86-64 encoder of one chunk of generated code.
//
// An Assembler appends instructions to a byte buffer and keeps a pool of
// 64-bit constants that instructions address RIP-relative; `finish_chunk`
// lays the pool out after the code and resolves every pool fixup, so the
// finished bytes are position-independent (they must be placed 16-aligned).
// It knows registers, work-array and input offsets, constants and host
// function addresses, nothing of tapes or values.
//
// Two layers of operations:
// - Instruction forms: one method per form, named by its mnemonic, with the
//   operand kinds in the signature (`movsd(Xmm, Mem)` loads, `movsd(Mem, Xmm)`
//   stores, `vaddpd(Ymm, Ymm, Mem)` ...). Each form writes exactly one
//   instruction through the shared REX / VEX / ModRM and displacement
//   encoders.
// - Lane operations: what the chunk emitters call for one, two or four
//   lanes (`Lanes`); each picks the forms for the width and the processor
//   (VEX where `avx`, else SSE2) and may expand to a short sequence.
//
// Generated code follows the Windows x64 convention (see abi.h): a chunk is
// entered with (work, inputs, host context) in rcx, rdx, r8 and keeps them in
// rbx, r13 and r14; r12 and r15 hold the two preloaded host functions. xmm0
// and xmm1 are scratch registers of the lane operations and never hold an
// emitter's value across one of them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cpu_flags.h"
#include "base/kinds.h"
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

// Lane count of a lane operation: scalar "sd" forms on xmm, packed "pd" on
// xmm, packed "pd" on ymm (VEX only).
enum class Lanes : std::uint8_t { One = 1, Two = 2, Four = 4 };

// The arithmetic of the lane operations (addsd / addpd / vaddsd / vaddpd, ...).
enum class Arith : std::uint8_t { Add, Sub, Mul, Div };
// The bitwise operations of the lane operations (andpd, andnpd, orpd, xorpd and their VEX forms).
enum class Logic : std::uint8_t { And, AndNot, Or, Xor };
// Rounding immediates (precision exception suppressed).
enum class Round : std::uint8_t { Floor = 0x09, Ceil = 0x0A, Trunc = 0x0B };
// Comparison predicates: ordered EQ, LT, LE and unordered NEQ (true with a NaN).
enum class Predicate : std::uint8_t { Eq = 0, Lt = 1, Le = 2, Neq = 4 };

// One argument of an emitted host call.
struct HostArg {
    enum class Kind : std::int8_t { Float = -1, Immediate = 0, WorkAddress = 1, InputAddress = 2, Context = 3 };
    Kind kind;
    std::uint64_t value;  // register number, immediate, or byte offset

    static HostArg floating(Vec r) { return {Kind::Float, r.id()}; }      // already in a vector register
    static HostArg immediate(std::uint64_t v) { return {Kind::Immediate, v}; }
    static HostArg work_address(std::uint64_t disp) { return {Kind::WorkAddress, disp}; }    // rbx + disp
    static HostArg input_address(std::uint64_t disp) { return {Kind::InputAddress, disp}; }  // r13 + disp
    static HostArg context() { return {Kind::Context, 0}; }  // the host context in r14
};

// A RIP-relative reference waiting for the pool layout: the 4-byte
// displacement field at `position` of the code names pool entry `index`.
struct PoolFixup {
    std::uint64_t position;
    std::uint64_t index;
};

// Bytes of the frame below the saved general registers: xmm6-xmm15 at
// [rsp + 16 i] and 8 bytes that keep rsp 16-aligned.
inline constexpr std::uint32_t kXmmSaveArea = 168;
// Initial capacity of the code buffer.
inline constexpr std::size_t kCodeCapacity = 8192;

class Assembler {
public:
    // The one- and two-lane assembler with the process's CpuFlags.
    static Assembler create(std::span<const std::uint64_t> host_functions);
    // The four-lane assembler: fatal "four lanes need AVX" without AVX.
    static Assembler create_x4(std::span<const std::uint64_t> host_functions);
    // Explicit flags, for callers that decide them (and tests). The first two
    // host functions are preloaded into r12 and r15 by the prologue.
    Assembler(std::span<const std::uint64_t> host_functions, CpuFlags flags, bool four_lanes);

    const CpuFlags& flags() const { return flags_; }
    bool four_lanes() const { return four_lanes_; }
    std::span<const std::uint8_t> code() const { return code_; }
    std::span<const std::uint64_t> preloaded() const { return preloaded_; }
    std::span<const std::uint64_t> constants() const { return constants_; }
    std::span<const PoolFixup> fixups() const { return fixups_; }
    // Bytes per pool entry: 16 (one and two lanes) or 32 (four lanes).
    std::uint64_t pool_entry_size() const { return four_lanes_ ? 32 : 16; }

    // ---- Chunk frame and host calls --------------------------------------

    // push rbp; mov rbp, rsp; push rbx, r12-r15; sub rsp, 168; save
    // xmm6-xmm15; mov rbx, rcx; mov r13, rdx; mov r14, r8; preload r12, r15.
    void emit_prologue();
    // [vzeroupper]; restore xmm6-xmm15; add rsp, 168; pop r15-r12, rbx, rbp; ret.
    void emit_epilogue();
    // Calls `function` with `args` in the Windows x64 convention: a frame of
    // 32 + 8 per stack argument bytes (16-rounded), arguments in position
    // order (Float only at positions 0-3), [vzeroupper], call through r12 / r15
    // when preloaded, else through rax. The result of a float function is in
    // xmm0; rax, rcx, rdx, r8-r11, xmm0-xmm5 and every upper ymm half are lost.
    void emit_host_call(std::uint64_t function, std::span<const HostArg> args);
    // Appends the pool (0xCC padding to 16, then one entry per constant) and
    // resolves the fixups; the assembler is spent.
    std::vector<std::uint8_t> finish_chunk() &&;

    // ---- Lane operations ---------------------------------------------------

    // d := s (movapd; four lanes vmovapd ymm).
    void copy(Lanes lanes, Vec d, Vec s);
    // r := 0 (xorpd r, r; four lanes vxorpd).
    void zero(Lanes lanes, Vec r);
    // r := [m] / [m] := r: movsd, movupd, vmovupd ymm.
    void load_mem(Lanes lanes, Vec r, Mem m);
    void store_mem(Lanes lanes, Mem m, Vec r);
    // One f64 of a lane program's staging area: movsd (one, two lanes) or
    // vmovsd (four lanes).
    void load_scalar(Lanes lanes, Vec r, Mem m);
    void store_scalar(Lanes lanes, Mem m, Vec r);
    // r := the constant in every lane; bits 0 is xorpd / vxorpd, never pooled.
    void load_const(Lanes lanes, Vec r, std::uint64_t bits);
    // d := a op b. Without AVX the two-operand forms need a copy; when d is b
    // and not a, add and mul swap operands and sub and div go through xmm0.
    void arith_rr(Lanes lanes, Arith op, Vec d, Vec a, Vec b);
    // d := a op [m] (one and four lanes only; two-lane arithmetic takes
    // registers, its memory operands would need 16-byte alignment).
    void arith_mem(Lanes lanes, Arith op, Vec d, Vec a, Mem m);
    // d := s op pool constant (And for absolute value, Xor for negation).
    void pd_op_const(Lanes lanes, Logic op, Vec d, Vec s, std::uint64_t bits);
    // d := sqrt(s): sqrtsd, sqrtpd, vsqrtpd ymm.
    void sqrt(Lanes lanes, Vec d, Vec s);
    // d := round(s); false, and nothing emitted, without SSE4.1.
    bool round_rr(Lanes lanes, Round mode, Vec d, Vec s);
    // d := (a kind b) ? then : else, per lane; clobbers xmm0.
    void cmp_select(Lanes lanes, CmpKind kind, Vec a, Vec b, Vec then, Vec otherwise, Vec d);
    // xmm0 / ymm0 := a predicate b, all ones or all zeros per lane: vcmpsd,
    // vcmppd (xmm, ymm), or without AVX movapd xmm0, a and cmpsd / cmppd.
    // b may not be xmm0 unless a is.
    void cmp_mask(Lanes lanes, Vec a, Vec b, Predicate predicate);
    // d := mask in xmm0 / ymm0 ? then : else. Without AVX the mask is
    // destroyed. d may not be `otherwise` unless it is also `then`.
    void blend(Lanes lanes, Vec then, Vec otherwise, Vec d);
    // d := cond != 0.0 ? then : else (a NaN condition selects then); clobbers
    // xmm0 and xmm1.
    void select_nonzero(Lanes lanes, Vec cond, Vec then, Vec otherwise, Vec d);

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
    // A host call argument into a general register: mov_imm, lea or mov r, r14.
    void load_host_arg(Gpr r, const HostArg& arg);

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
    void vandpd(Xmm d, Xmm a, Const c);
    void vandpd(Ymm d, Ymm a, Ymm b);
    void vandpd(Ymm d, Ymm a, Const c);
    void vandnpd(Xmm d, Xmm a, Const c);
    void vandnpd(Ymm d, Ymm a, Ymm b);
    void vandnpd(Ymm d, Ymm a, Const c);
    void vorpd(Xmm d, Xmm a, Const c);
    void vorpd(Ymm d, Ymm a, Ymm b);
    void vorpd(Ymm d, Ymm a, Const c);
    void vxorpd(Xmm d, Xmm a, Const c);
    void vxorpd(Ymm d, Ymm a, Ymm b);
    void vxorpd(Ymm d, Ymm a, Const c);
    void vsqrtpd(Ymm d, Ymm s);
    void vroundpd(Ymm d, Ymm s, Round mode);
    void vcmpsd(Xmm d, Xmm a, Xmm b, Predicate p);
    void vcmppd(Xmm d, Xmm a, Xmm b, Predicate p);
    void vcmppd(Ymm d, Ymm a, Ymm b, Predicate p);
    // d := xmm0 / ymm0 mask ? then : otherwise (vblendvpd d, otherwise, then, xmm0).
    void vblendvpd(Xmm d, Xmm otherwise, Xmm then);
    void vblendvpd(Ymm d, Ymm otherwise, Ymm then);
    void vzeroupper();

private:
    // The r/m side of an instruction: a register, [rbx / r13 + disp] or a pool constant.
    struct Rm {
        enum class Kind : std::uint8_t { Reg, Mem, Pool } kind;
        std::uint8_t reg = 0;
        std::uint32_t disp = 0;
        std::uint64_t bits = 0;
        template <VecWidth W>
        static Rm of(VecReg<W> r) {
            return {Kind::Reg, r.id(), 0, 0};
        }
        static Rm of(Mem m) { return {Kind::Mem, static_cast<std::uint8_t>(m.base()), m.disp(), 0}; }
        static Rm of(Const c) { return {Kind::Pool, 0, 0, c.bits}; }
    };
    // Mandatory-prefix byte (0 for none) and the VEX pp field that stands for it.
    enum class Prefix : std::uint8_t { None = 0, P66 = 1, PF3 = 2, PF2 = 3 };
    enum class Map : std::uint8_t { M0F = 1, M0F3A = 3 };

    void put(std::uint8_t b) { code_.push_back(b); }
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
    // VEX: C5 when B is clear and the map is 0F, else C4; vvvv 0 encodes "no register".
    void vex(Prefix pp, Map map, bool wide, std::uint8_t opcode, std::uint8_t reg, std::uint8_t vvvv, const Rm& rm);
    // The VEX double-precision shapes: VEX.LIG.F2.0F (scalar), VEX.128.66.0F
    // and VEX.256.66.0F (packed), each with a second source.
    void vsd(std::uint8_t opcode, Xmm d, Xmm a, const Rm& rm) {
        vex(Prefix::PF2, Map::M0F, false, opcode, d.id(), a.id(), rm);
    }
    void vpd(std::uint8_t opcode, Xmm d, Xmm a, const Rm& rm) {
        vex(Prefix::P66, Map::M0F, false, opcode, d.id(), a.id(), rm);
    }
    void vpd(std::uint8_t opcode, Ymm d, Ymm a, const Rm& rm) {
        vex(Prefix::P66, Map::M0F, true, opcode, d.id(), a.id(), rm);
    }
    // ModRM (and displacement) for reg and the r/m side.
    void modrm(std::uint8_t reg, const Rm& rm);
    // [base + disp]: always with a displacement (disp8 up to 127, else disp32), never SIB.
    void modrm_mem(std::uint8_t reg, std::uint8_t base, std::uint32_t disp);
    // [rip + pool entry]: the constant's pool index and a fixup for its 4 zero bytes.
    void const_operand(std::uint8_t reg, std::uint64_t bits);
    // [rsp + disp] through a SIB byte.
    void modrm_rsp(std::uint8_t reg, std::uint32_t disp);
    void require_four_lanes(Lanes lanes) const;

    std::vector<std::uint8_t> code_;
    std::vector<std::uint64_t> preloaded_;
    std::vector<std::uint64_t> constants_;
    std::vector<PoolFixup> fixups_;
    CpuFlags flags_;
    bool four_lanes_;
};

}  // namespace kelto::jit
