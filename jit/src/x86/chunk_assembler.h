// The assembler a chunk emitter holds: one chunk of generated code at one
// lane width.
//
// Over the instruction forms of `Assembler` it makes the choices the forms
// leave open:
// - Lane operations: which forms an operation takes for the chunk's lane
//   count and the processor's features. One lane uses the scalar "sd" forms
//   on xmm, two lanes the packed "pd" forms on xmm, four lanes the packed
//   VEX.256 forms on ymm; below four lanes VEX three-operand forms where
//   `avx`, else SSE2 two-operand forms with the copies they need. An
//   operation may expand to a short sequence.
// - The chunk's frame and its host calls, in the Windows x64 convention (see
//   abi.h): a chunk is entered with (work, inputs, host context) in rcx, rdx,
//   r8 and keeps them in rbx, r13 and r14; r12 and r15 hold the two preloaded
//   host functions.
// xmm0 and xmm1 are scratch registers of the lane operations and never hold an
// emitter's value across one of them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "x86/assembler.h"
#include "base/kinds.h"
#include "x86/cpu_flags.h"
#include "x86/registers.h"

namespace kelto::jit {

// Points a chunk evaluates at once, one per element of a register: scalar "sd"
// forms on xmm, packed "pd" on xmm, packed "pd" on ymm (VEX only).
enum class Lanes : std::uint8_t { One = 1, Two = 2, Four = 4 };

// The arithmetic of the lane operations (addsd / addpd / vaddsd / vaddpd, ...).
enum class Arith : std::uint8_t { Add, Sub, Mul, Div };
// The bitwise operations of the lane operations (andpd, andnpd, orpd, xorpd and their VEX forms).
enum class Logic : std::uint8_t { And, AndNot, Or, Xor };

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

// Bytes of the frame below the saved general registers: xmm6-xmm15 at
// [rsp + 16 i] and 8 bytes that keep rsp 16-aligned.
inline constexpr std::uint32_t kXmmSaveArea = 168;

// An inline fmod, from its fast sequence to its slow path: the operand and
// result registers, the slow path's label and the label of the code after the
// fast sequence, where the slow path returns.
struct FmodSite {
    Vec d, a, b;
    Label slow, resume;
};

class ChunkAssembler {
public:
    // With the process's CpuFlags: fatal "four lanes need AVX" for four lanes
    // without AVX.
    static ChunkAssembler create(Lanes lanes, std::span<const std::uint64_t> host_functions);
    // Explicit flags, for callers that decide them (and tests). The first two
    // host functions are preloaded into r12 and r15 by the prologue.
    ChunkAssembler(Lanes lanes, std::span<const std::uint64_t> host_functions, CpuFlags flags);

    Lanes lanes() const { return lanes_; }
    const CpuFlags& flags() const { return flags_; }
    std::span<const std::uint64_t> preloaded() const { return preloaded_; }
    // The code and pool so far.
    const Assembler& forms() const { return as_; }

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
    // A host call argument into a general register: mov_imm, lea or mov r, r14.
    void load_host_arg(Gpr r, const HostArg& arg);
    // A hint that the chunk's code `bytes` on will run soon: prefetcht1.
    void prefetch_code_ahead(std::uint32_t bytes);
    // The finished code: pool entries of 16 bytes, or 32 with four lanes.
    std::vector<std::uint8_t> finish_chunk() &&;

    // ---- Lane operations ---------------------------------------------------

    // d := s (movapd; four lanes vmovapd ymm).
    void copy(Vec d, Vec s);
    // r := 0 (xorpd r, r; four lanes vxorpd).
    void zero(Vec r);
    // r := [m] / [m] := r: movsd, movupd, vmovupd ymm.
    void load_mem(Vec r, Mem m);
    void store_mem(Mem m, Vec r);
    // One f64 of a lane program's staging area: movsd (one, two lanes) or
    // vmovsd (four lanes).
    void load_scalar(Vec r, Mem m);
    void store_scalar(Mem m, Vec r);
    // r := the constant in every lane; bits 0 is xorpd / vxorpd, never pooled.
    void load_const(Vec r, std::uint64_t bits);
    // d := a op b. Without AVX the two-operand forms need a copy; when d is b
    // and not a, add and mul swap operands and sub and div go through xmm0.
    void arith_rr(Arith op, Vec d, Vec a, Vec b);
    // d := a op [m] (one and four lanes only; two-lane arithmetic takes
    // registers, its memory operands would need 16-byte alignment).
    void arith_mem(Arith op, Vec d, Vec a, Mem m);
    // d := s op pool constant (And for absolute value, Xor for negation).
    void pd_op_const(Logic op, Vec d, Vec s, std::uint64_t bits);
    // d := sqrt(s): sqrtsd, sqrtpd, vsqrtpd ymm.
    void sqrt(Vec d, Vec s);
    // d := round(s); false, and nothing emitted, without SSE4.1.
    bool round_rr(Round mode, Vec d, Vec s);
    // xmm0 / ymm0 := a predicate b, all ones or all zeros per lane: vcmpsd,
    // vcmppd (xmm, ymm), or without AVX movapd xmm0, a and cmpsd / cmppd.
    // b may not be xmm0 unless a is.
    void cmp_mask(Vec a, Vec b, Predicate predicate);
    // d := mask in xmm0 / ymm0 ? then : else. Without AVX the mask is
    // destroyed. d may not be `otherwise` unless it is also `then`.
    void blend(Vec then, Vec otherwise, Vec d);
    // d := (a kind b) ? then : else, per lane; clobbers xmm0.
    void cmp_select(CmpKind kind, Vec a, Vec b, Vec then, Vec otherwise, Vec d);
    // d := cond != 0.0 ? then : else (a NaN condition selects then); clobbers
    // xmm0 and xmm1.
    void select_nonzero(Vec cond, Vec then, Vec otherwise, Vec d);

    // ---- Inline fmod ---------------------------------------------------------

    // d := fmod(a, b) in VEX forms (fatal without fmod_inline): with x = |a|,
    // y = |b|, t = trunc(x / y), r = x - t y by one fused multiply-add, plus y
    // when negative, with a's sign. Lanes whose rounded quotient is not below
    // 2^52 (NaN, infinities, a zero divisor, huge quotients) or whose y is not
    // finite jump to the site's slow path, which must be emitted after the
    // chunk's epilogue. t and u are temporaries; d, t, u are distinct from
    // each other and from a and b, and none is xmm0 or xmm1 (both clobbered,
    // as is rax).
    FmodSite fmod(Vec d, Vec a, Vec b, Vec t, Vec u);
    // The slow path of `site`: saves in the staging area (`staging`, a byte
    // offset of the work array) the registers a host call destroys that may
    // hold values, xmm2-xmm5 or with four lanes ymm2-ymm15 whole; stores a and
    // b there; calls `function` (the binary host callback) with `code` once
    // per lane; restores the registers, loads the lanes' results into d and
    // jumps back. Its staging takes fmod_staging_words words.
    void fmod_slow_path(const FmodSite& site, std::uint64_t function, std::uint64_t code, std::uint64_t staging);
    static std::uint64_t fmod_staging_words(Lanes lanes);

private:
    // The VEX forms of fmod's sequence at the chunk's width: scalar "sd" forms
    // for one lane, so that whatever the upper lane holds costs nothing.
    void vex_cmp_const(Vec d, Vec a, std::uint64_t bits, Predicate p);
    void vex_or(Vec d, Vec a, Vec b);
    void vex_trunc(Vec d, Vec s);
    void vex_fnmadd231(Vec d, Vec a, Vec b);

    Assembler as_;
    std::vector<std::uint64_t> preloaded_;
    CpuFlags flags_;
    Lanes lanes_;
};

}  // namespace kelto::jit
