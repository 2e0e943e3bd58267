// The assembler's encodings, read back by objdump. Every instruction form is
// emitted for every register (with both settings of the register-extension
// bits in each operand position) and every displacement class, and the
// decoded text is compared with text written here from the instruction set's
// own syntax. Bytes are compared only where the frame and call sequences are
// fixed byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "x86/assembler.h"
#include "x86/chunk_assembler.h"
#include "jit_disassembly.h"
#include "panic_text.h"

namespace kelto::jit {
namespace {

using testing_support::disassemble;
using testing_support::disassembly_text;

// Exercises the x86 encoder (Assembler) and the lane-aware ChunkAssembler built on it. Each test
// emits code, decodes it with the disassembly helpers and compares the result with AT&T text built
// by the small formatting functions below. The FormCase suites drive every register pairing and
// displacement class through each instruction form, and LaneCase fixes the sequence each chunk
// operation picks for a given lane count and feature set. The fmod and host-call suites check
// longer sequences with their jump and pool targets resolved. Byte-level tests pin the frame, the
// short encodings and the pool that finish_chunk appends, and the last test checks the panic
// message of each rejected use.
constexpr CpuFlags kSse2{false, false};
// Has SSE4.1 but not AVX: rounding succeeds with it, and a four-lane chunk built with it panics.
constexpr CpuFlags kSse41{true, false};
// The default feature set of chunk(); inline fmod still rejects it and needs kFma, which sets a
// third flag as well.
constexpr CpuFlags kAvx{true, true};

// The parameter order differs from the constructor's (lanes, hosts, flags), so tests build chunks
// through this helper, with AVX, one lane and no host functions as defaults.
ChunkAssembler chunk(CpuFlags flags = kAvx, Lanes lanes = Lanes::One, std::vector<std::uint64_t> hosts = {}) {
    return ChunkAssembler(lanes, hosts, flags);
}

// Copies only the instruction bytes emitted so far; the constant pool is appended by finish_chunk,
// which the byte tests never call.
std::vector<std::uint8_t> bytes_of(const Assembler& as) { return {as.code().begin(), as.code().end()}; }

// Reads eight bytes at any offset, aligned or not, through memcpy in host byte order; there is no
// bounds check, so the caller must keep at + 8 within b.
std::uint64_t read64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// ---- Operand text in AT&T syntax ------------------------------------------------

std::string hex(std::uint64_t v) {
    // 32 bytes cover "0x", sixteen hex digits and the terminator.
    char buf[32];
    // Lowercase hex with no padding, as objdump prints displacements and immediates: 128 becomes
    // "0x80" and 0 becomes "0x0".
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}
// x and y differ only in the prefix, so a case switches width by swapping formatters while the
// register numbers stay the same.
std::string x(unsigned r) { return "%xmm" + std::to_string(r); }
std::string y(unsigned r) { return "%ymm" + std::to_string(r); }
// Names follow the hardware register numbering, so index r is the register an operand field of
// value r selects; an index above 15 would read past the table, and callers pass only 0 to 15.
std::string q(unsigned r) {
    static const char* names[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                    "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    return std::string("%") + names[r];
}
// 32-bit names, used where objdump prints the low half: a mov of an immediate up to 0xFFFFFFFF,
// test with an imm32, and vmovmskpd's destination.
std::string d32(unsigned r) {
    static const char* names[16] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                                    "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
    return std::string("%") + names[r];
}
// Any base other than Work prints as r13, the Inputs base: Mem(Work, 128) gives "0x80(%rbx)" and
// Mem(Inputs, 0) gives "0x0(%r13)", the zero byte displacement objdump shows for r13.
std::string mem_text(Base b, std::uint64_t disp) { return hex(disp) + (b == Base::Work ? "(%rbx)" : "(%r13)"); }
const std::string kRip = "0x0(%rip)";  // before finish_chunk every pool displacement is 0

// ---- Operand combinations -----------------------------------------------------

struct Pair {
    // One register number for each operand position of a two-register form.
    unsigned a, b;
};
struct Triple {
    // The destination and the two sources of a three-operand VEX form, in that order.
    unsigned d, a, b;
};
struct MemOperand {
    // The base the displacement is added to; mem_text prints it as rbx or r13.
    Base base;
    // At most 0x7FFFFFFF, the largest value a signed 32-bit displacement field holds.
    std::uint64_t disp;
};

// Every register in each position, once beside a register of the other half
// (one REX/VEX extension bit set, the other clear) and once of its own half.
std::vector<Pair> pairs() {
    // Sixteen registers times two partners: 32 pairs for each two-register form.
    std::vector<Pair> v;
    for (unsigned i = 0; i < 16; ++i) {
        // 15 - i always lies in the opposite half: 3 pairs with 12, and 10 with 5.
        v.push_back({i, 15 - i});
        // i ^ 1 flips only the lowest bit and stays in the same half: 8 pairs with 9, and 9 with
        // 8.
        v.push_back({i, i ^ 1});
    }
    return v;
}

// Three triples per register, so 48 per three-operand form; across the three rows each position
// takes every value from 0 to 15.
std::vector<Triple> triples() {
    std::vector<Triple> v;
    for (unsigned i = 0; i < 16; ++i) {
        // For i = 0 this gives d 0, a 7, b 15; for i = 9 it gives d 9, a 0, b 6.
        v.push_back({i, (i + 7) % 16, 15 - i});
        // i ^ 8 moves a into the other half and i ^ 1 keeps b in d's half: i = 2 gives a 10 and b
        // 3.
        v.push_back({i, i ^ 8, i ^ 1});
        // Here the destination lies in the half opposite i, and i ^ 9 puts b in the half opposite
        // a: i = 4 gives d 11, a 4, b 13.
        v.push_back({15 - i, i, i ^ 9});
    }
    return v;
}

// Displacement classes: 0 (still a disp8), the largest disp8, the smallest
// disp32, the largest disp32; on both bases.
std::vector<MemOperand> mems() {
    // Eight operands: four displacements on each of the two bases.
    std::vector<MemOperand> v;
    for (Base b : {Base::Work, Base::Inputs}) {
        // 0 and 127 fit a signed byte, 128 does not and takes the four-byte field, and 0x7FFFFFFF
        // is the top of the signed 32-bit range.
        for (std::uint64_t disp : {0ull, 127ull, 128ull, 0x7FFFFFFFull}) v.push_back({b, disp});
    }
    return v;
}

// ---- Cases ----------------------------------------------------------------------

struct FormCase {
    // Also serves as the gtest name suffix, so it must be unique within an instantiation and use
    // only letters, digits and underscores.
    std::string name;
    // Emits every instruction of the case into one Assembler, in the same order as expected.
    std::function<void(Assembler&)> emit;
    // One decoded line per instruction. The whole vector is compared, so a missing or extra
    // instruction fails as well.
    std::vector<std::string> expected;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

using Rr = std::function<void(Assembler&, unsigned, unsigned)>;
using RrText = std::function<std::string(unsigned, unsigned)>;

// expected and emit walk the same pairs() sequence, so the i-th text line matches the i-th emitted
// instruction; changing one order without the other misaligns every line.
FormCase form_rr(std::string name, Rr emit, RrText text) {
    FormCase c{std::move(name), nullptr, {}};
    for (Pair p : pairs()) c.expected.push_back(text(p.a, p.b));
    // emit is captured by value because the returned case lives on in gtest's parameter list after
    // this call returns.
    c.emit = [emit](Assembler& as) {
        for (Pair p : pairs()) emit(as, p.a, p.b);
    };
    return c;
}

// The three-register counterpart of form_rr over triples(): 48 instructions per case, with text
// and emission in the same order.
FormCase form_rrr(std::string name, std::function<void(Assembler&, unsigned, unsigned, unsigned)> emit,
                  std::function<std::string(unsigned, unsigned, unsigned)> text) {
    FormCase c{std::move(name), nullptr, {}};
    for (Triple t : triples()) c.expected.push_back(text(t.d, t.a, t.b));
    c.emit = [emit](Assembler& as) {
        for (Triple t : triples()) emit(as, t.d, t.a, t.b);
    };
    return c;
}

// Every register against all eight memory operands: 16 × 8 = 128 instructions, register-major in
// both loops so that the lines stay aligned.
FormCase form_rm(std::string name, std::function<void(Assembler&, unsigned, Mem)> emit,
                 std::function<std::string(unsigned, const std::string&)> text) {
    FormCase c{std::move(name), nullptr, {}};
    for (unsigned r = 0; r < 16; ++r) {
        // mem_text renders the same base and displacement that the emit loop below passes to Mem.
        for (MemOperand m : mems()) c.expected.push_back(text(r, mem_text(m.base, m.disp)));
    }
    c.emit = [emit](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) {
            for (MemOperand m : mems()) emit(as, r, Mem(m.base, m.disp));
        }
    };
    return c;
}

// Forms with a pool constant: every register, a fresh constant each time.
FormCase form_rc(std::string name, std::function<void(Assembler&, unsigned, Const)> emit,
                 std::function<std::string(unsigned)> text) {
    // Sixteen instructions with the same kRip text each, since these cases read code() without
    // finish_chunk and the constant's value never reaches the text.
    FormCase c{std::move(name), nullptr, {}};
    for (unsigned r = 0; r < 16; ++r) c.expected.push_back(text(r));
    c.emit = [emit](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) emit(as, r, Const{0x4000000000000000ull + r});
    };
    return c;
}

// The forms of one arithmetic operation and the name objdump gives it.
struct ArithForms {
    const char* name;
    void (Assembler::*sd)(Xmm, Xmm);
    void (Assembler::*sd_mem)(Xmm, Mem);
    void (Assembler::*pd)(Xmm, Xmm);
    void (Assembler::*vsd)(Xmm, Xmm, Xmm);
    void (Assembler::*vsd_mem)(Xmm, Xmm, Mem);
    void (Assembler::*vpd)(Xmm, Xmm, Xmm);
    void (Assembler::*vpd_ymm)(Ymm, Ymm, Ymm);
    void (Assembler::*vpd_ymm_mem)(Ymm, Ymm, Mem);
};
using A = Assembler;
// sd and sd_mem, like the three vpd fields, name one overload set each; the member-pointer type of
// each field decides which overload is stored, so one name per row fills all eight fields.
const ArithForms kAriths[] = {
    {"add", &A::addsd, &A::addsd, &A::addpd, &A::vaddsd, &A::vaddsd, &A::vaddpd, &A::vaddpd, &A::vaddpd},
    {"sub", &A::subsd, &A::subsd, &A::subpd, &A::vsubsd, &A::vsubsd, &A::vsubpd, &A::vsubpd, &A::vsubpd},
    {"mul", &A::mulsd, &A::mulsd, &A::mulpd, &A::vmulsd, &A::vmulsd, &A::vmulpd, &A::vmulpd, &A::vmulpd},
    {"div", &A::divsd, &A::divsd, &A::divpd, &A::vdivsd, &A::vdivsd, &A::vdivpd, &A::vdivpd, &A::vdivpd},
};
// The forms of one bitwise operation.
struct LogicForms {
    const char* name;
    void (Assembler::*pd)(Xmm, Xmm);
    void (Assembler::*pd_const)(Xmm, Const);
    void (Assembler::*vpd)(Xmm, Xmm, Xmm);
    void (Assembler::*vpd_const)(Xmm, Xmm, Const);
    void (Assembler::*vpd_ymm)(Ymm, Ymm, Ymm);
    void (Assembler::*vpd_ymm_const)(Ymm, Ymm, Const);
};
// As in kAriths, the field types pick the register, constant, xmm or ymm overload of each name.
const LogicForms kLogics[] = {
    {"and", &A::andpd, &A::andpd, &A::vandpd, &A::vandpd, &A::vandpd, &A::vandpd},
    {"andn", &A::andnpd, &A::andnpd, &A::vandnpd, &A::vandnpd, &A::vandnpd, &A::vandnpd},
    {"or", &A::orpd, &A::orpd, &A::vorpd, &A::vorpd, &A::vorpd, &A::vorpd},
    {"xor", &A::xorpd, &A::xorpd, &A::vxorpd, &A::vxorpd, &A::vxorpd, &A::vxorpd},
};
struct RoundName {
    Round mode;
    const char* imm;
};
// The immediate text objdump prints for each rounding mode; the case names reuse it without its
// leading '$'.
constexpr RoundName kRounds[] = {{Round::Floor, "$0x9"}, {Round::Ceil, "$0xa"}, {Round::Trunc, "$0xb"}};
struct PredicateName {
    Predicate p;
    const char* name;
};
// Each predicate with the infix objdump folds into the mnemonic, such as "lt" in "cmpltsd".
constexpr PredicateName kPredicates[] = {
    {Predicate::Eq, "eq"}, {Predicate::Lt, "lt"}, {Predicate::Le, "le"}, {Predicate::Neq, "neq"},
    {Predicate::Nlt, "nlt"}};

std::vector<FormCase> vector_forms() {
    // Every case below writes its text in AT&T order, sources first and destination last, while
    // the Assembler calls take the destination first; so emit(d, s) prints x(s) and then x(d).
    std::vector<FormCase> v;
    // Moves.
    v.push_back(form_rr("movapd_xx", [](Assembler& as, unsigned d, unsigned s) { as.movapd(Xmm(d), Xmm(s)); },
                        [](unsigned d, unsigned s) { return "movapd " + x(s) + "," + x(d); }));
    // The constant form reads the pool RIP-relative and shows as kRip until finish_chunk patches
    // the displacement.
    v.push_back(form_rc("movapd_xc", [](Assembler& as, unsigned d, Const c) { as.movapd(Xmm(d), c); },
                        [](unsigned d) { return "movapd " + kRip + "," + x(d); }));
    // movsd has both a load and a store overload; the store case swaps the text so that the
    // register comes first.
    v.push_back(form_rm("movsd_load", [](Assembler& as, unsigned d, Mem m) { as.movsd(Xmm(d), m); },
                        [](unsigned d, const std::string& m) { return "movsd " + m + "," + x(d); }));
    v.push_back(form_rm("movsd_store", [](Assembler& as, unsigned s, Mem m) { as.movsd(m, Xmm(s)); },
                        [](unsigned s, const std::string& m) { return "movsd " + x(s) + "," + m; }));
    v.push_back(form_rc("movsd_xc", [](Assembler& as, unsigned d, Const c) { as.movsd(Xmm(d), c); },
                        [](unsigned d) { return "movsd " + kRip + "," + x(d); }));
    v.push_back(form_rm("movupd_load", [](Assembler& as, unsigned d, Mem m) { as.movupd(Xmm(d), m); },
                        [](unsigned d, const std::string& m) { return "movupd " + m + "," + x(d); }));
    v.push_back(form_rm("movupd_store", [](Assembler& as, unsigned s, Mem m) { as.movupd(m, Xmm(s)); },
                        [](unsigned s, const std::string& m) { return "movupd " + x(s) + "," + m; }));
    v.push_back(form_rr("sqrtsd", [](Assembler& as, unsigned d, unsigned s) { as.sqrtsd(Xmm(d), Xmm(s)); },
                        [](unsigned d, unsigned s) { return "sqrtsd " + x(s) + "," + x(d); }));
    v.push_back(form_rr("sqrtpd", [](Assembler& as, unsigned d, unsigned s) { as.sqrtpd(Xmm(d), Xmm(s)); },
                        [](unsigned d, unsigned s) { return "sqrtpd " + x(s) + "," + x(d); }));
    // Eight cases per arithmetic operation: the legacy scalar and packed register forms, the
    // scalar memory form, and the VEX scalar, xmm, ymm and ymm-memory forms.
    for (const ArithForms& f : kAriths) {
        const std::string n = f.name;
        v.push_back(form_rr(n + "sd_xx", [f](Assembler& as, unsigned d, unsigned s) { (as.*f.sd)(Xmm(d), Xmm(s)); },
                            [n](unsigned d, unsigned s) { return n + "sd " + x(s) + "," + x(d); }));
        v.push_back(form_rm(n + "sd_xm", [f](Assembler& as, unsigned d, Mem m) { (as.*f.sd_mem)(Xmm(d), m); },
                            [n](unsigned d, const std::string& m) { return n + "sd " + m + "," + x(d); }));
        v.push_back(form_rr(n + "pd_xx", [f](Assembler& as, unsigned d, unsigned s) { (as.*f.pd)(Xmm(d), Xmm(s)); },
                            [n](unsigned d, unsigned s) { return n + "pd " + x(s) + "," + x(d); }));
        v.push_back(form_rrr(
            "v" + n + "sd_xxx",
            [f](Assembler& as, unsigned d, unsigned a1, unsigned b) { (as.*f.vsd)(Xmm(d), Xmm(a1), Xmm(b)); },
            [n](unsigned d, unsigned a1, unsigned b) { return "v" + n + "sd " + x(b) + "," + x(a1) + "," + x(d); }));
        // The first source is 15 - d, so the VEX source field always holds a register from the
        // half opposite the destination: d 2 reads xmm13.
        v.push_back(form_rm(
            "v" + n + "sd_xxm", [f](Assembler& as, unsigned d, Mem m) { (as.*f.vsd_mem)(Xmm(d), Xmm(15 - d), m); },
            [n](unsigned d, const std::string& m) { return "v" + n + "sd " + m + "," + x(15 - d) + "," + x(d); }));
        v.push_back(form_rrr(
            "v" + n + "pd_xxx",
            [f](Assembler& as, unsigned d, unsigned a1, unsigned b) { (as.*f.vpd)(Xmm(d), Xmm(a1), Xmm(b)); },
            [n](unsigned d, unsigned a1, unsigned b) { return "v" + n + "pd " + x(b) + "," + x(a1) + "," + x(d); }));
        v.push_back(form_rrr(
            "v" + n + "pd_yyy",
            [f](Assembler& as, unsigned d, unsigned a1, unsigned b) { (as.*f.vpd_ymm)(Ymm(d), Ymm(a1), Ymm(b)); },
            [n](unsigned d, unsigned a1, unsigned b) { return "v" + n + "pd " + y(b) + "," + y(a1) + "," + y(d); }));
        // d ^ 9 flips both the top and the bottom bit: d 4 uses ymm13 as its first source.
        v.push_back(form_rm(
            "v" + n + "pd_yym", [f](Assembler& as, unsigned d, Mem m) { (as.*f.vpd_ymm_mem)(Ymm(d), Ymm(d ^ 9), m); },
            [n](unsigned d, const std::string& m) { return "v" + n + "pd " + m + "," + y(d ^ 9) + "," + y(d); }));
    }
    // Six cases per bitwise operation, three of them with a pool constant as the last source.
    for (const LogicForms& f : kLogics) {
        const std::string n = f.name;
        v.push_back(form_rr(n + "pd_xx", [f](Assembler& as, unsigned d, unsigned s) { (as.*f.pd)(Xmm(d), Xmm(s)); },
                            [n](unsigned d, unsigned s) { return n + "pd " + x(s) + "," + x(d); }));
        v.push_back(form_rc(n + "pd_xc", [f](Assembler& as, unsigned d, Const c) { (as.*f.pd_const)(Xmm(d), c); },
                            [n](unsigned d) { return n + "pd " + kRip + "," + x(d); }));
        v.push_back(form_rrr(
            "v" + n + "pd_xxx",
            [f](Assembler& as, unsigned d, unsigned a1, unsigned b) { (as.*f.vpd)(Xmm(d), Xmm(a1), Xmm(b)); },
            [n](unsigned d, unsigned a1, unsigned b) { return "v" + n + "pd " + x(b) + "," + x(a1) + "," + x(d); }));
        // d ^ 8 puts the first source in the other half with the same low bits: d 5 reads xmm13.
        v.push_back(form_rc(
            "v" + n + "pd_xxc", [f](Assembler& as, unsigned d, Const c) { (as.*f.vpd_const)(Xmm(d), Xmm(d ^ 8), c); },
            [n](unsigned d) { return "v" + n + "pd " + kRip + "," + x(d ^ 8) + "," + x(d); }));
        v.push_back(form_rrr(
            "v" + n + "pd_yyy",
            [f](Assembler& as, unsigned d, unsigned a1, unsigned b) { (as.*f.vpd_ymm)(Ymm(d), Ymm(a1), Ymm(b)); },
            [n](unsigned d, unsigned a1, unsigned b) { return "v" + n + "pd " + y(b) + "," + y(a1) + "," + y(d); }));
        // d ^ 3 stays within d's half: d 12 reads ymm15.
        v.push_back(form_rc(
            "v" + n + "pd_yyc", [f](Assembler& as, unsigned d, Const c) { (as.*f.vpd_ymm_const)(Ymm(d), Ymm(d ^ 3), c); },
            [n](unsigned d) { return "v" + n + "pd " + kRip + "," + y(d ^ 3) + "," + y(d); }));
    }
    // Five rounding cases per mode: legacy scalar and packed, VEX packed on ymm and on xmm, and
    // the VEX scalar form with an extra source.
    for (RoundName r : kRounds) {
        const std::string imm = r.imm;
        const Round mode = r.mode;
        // substr(1) drops the '$', which gives names such as "roundsd0x9".
        v.push_back(form_rr("roundsd" + imm.substr(1),
                            [mode](Assembler& as, unsigned d, unsigned s) { as.roundsd(Xmm(d), Xmm(s), mode); },
                            [imm](unsigned d, unsigned s) { return "roundsd " + imm + "," + x(s) + "," + x(d); }));
        v.push_back(form_rr("roundpd" + imm.substr(1),
                            [mode](Assembler& as, unsigned d, unsigned s) { as.roundpd(Xmm(d), Xmm(s), mode); },
                            [imm](unsigned d, unsigned s) { return "roundpd " + imm + "," + x(s) + "," + x(d); }));
        v.push_back(form_rr("vroundpd" + imm.substr(1),
                            [mode](Assembler& as, unsigned d, unsigned s) { as.vroundpd(Ymm(d), Ymm(s), mode); },
                            [imm](unsigned d, unsigned s) { return "vroundpd " + imm + "," + y(s) + "," + y(d); }));
        // The same vroundpd name on xmm operands gives the 128-bit VEX form; the "_x" suffix keeps
        // the test name distinct.
        v.push_back(form_rr("vroundpd_x" + imm.substr(1),
                            [mode](Assembler& as, unsigned d, unsigned s) { as.vroundpd(Xmm(d), Xmm(s), mode); },
                            [imm](unsigned d, unsigned s) { return "vroundpd " + imm + "," + x(s) + "," + x(d); }));
        // The text lists the immediate, then the rounded source s, then a1, then the destination.
        v.push_back(form_rrr(
            "vroundsd" + imm.substr(1),
            [mode](Assembler& as, unsigned d, unsigned a1, unsigned s) { as.vroundsd(Xmm(d), Xmm(a1), Xmm(s), mode); },
            [imm](unsigned d, unsigned a1, unsigned s) {
                return "vroundsd " + imm + "," + x(s) + "," + x(a1) + "," + x(d);
            }));
    }
    // Each predicate gets legacy and VEX comparisons on registers, plus VEX comparisons against
    // the pool; objdump prints the predicate inside the mnemonic, not as an immediate.
    for (PredicateName p : kPredicates) {
        const std::string n = p.name;
        const Predicate pr = p.p;
        v.push_back(form_rr("cmp" + n + "sd", [pr](Assembler& as, unsigned d, unsigned s) { as.cmpsd(Xmm(d), Xmm(s), pr); },
                            [n](unsigned d, unsigned s) { return "cmp" + n + "sd " + x(s) + "," + x(d); }));
        v.push_back(form_rr("cmp" + n + "pd", [pr](Assembler& as, unsigned d, unsigned s) { as.cmppd(Xmm(d), Xmm(s), pr); },
                            [n](unsigned d, unsigned s) { return "cmp" + n + "pd " + x(s) + "," + x(d); }));
        v.push_back(form_rrr(
            "vcmp" + n + "sd",
            [pr](Assembler& as, unsigned d, unsigned a1, unsigned b) { as.vcmpsd(Xmm(d), Xmm(a1), Xmm(b), pr); },
            [n](unsigned d, unsigned a1, unsigned b) { return "vcmp" + n + "sd " + x(b) + "," + x(a1) + "," + x(d); }));
        v.push_back(form_rrr(
            "vcmp" + n + "pd_x",
            [pr](Assembler& as, unsigned d, unsigned a1, unsigned b) { as.vcmppd(Xmm(d), Xmm(a1), Xmm(b), pr); },
            [n](unsigned d, unsigned a1, unsigned b) { return "vcmp" + n + "pd " + x(b) + "," + x(a1) + "," + x(d); }));
        v.push_back(form_rrr(
            "vcmp" + n + "pd_y",
            [pr](Assembler& as, unsigned d, unsigned a1, unsigned b) { as.vcmppd(Ymm(d), Ymm(a1), Ymm(b), pr); },
            [n](unsigned d, unsigned a1, unsigned b) { return "vcmp" + n + "pd " + y(b) + "," + y(a1) + "," + y(d); }));
        // 15 - d, d ^ 8 and d ^ 1 put the first source in the other half, in the other half with
        // the same low bits, and in the same half.
        v.push_back(form_rc(
            "vcmp" + n + "sd_c", [pr](Assembler& as, unsigned d, Const c) { as.vcmpsd(Xmm(d), Xmm(15 - d), c, pr); },
            [n](unsigned d) { return "vcmp" + n + "sd " + kRip + "," + x(15 - d) + "," + x(d); }));
        v.push_back(form_rc(
            "vcmp" + n + "pd_xc", [pr](Assembler& as, unsigned d, Const c) { as.vcmppd(Xmm(d), Xmm(d ^ 8), c, pr); },
            [n](unsigned d) { return "vcmp" + n + "pd " + kRip + "," + x(d ^ 8) + "," + x(d); }));
        v.push_back(form_rc(
            "vcmp" + n + "pd_yc", [pr](Assembler& as, unsigned d, Const c) { as.vcmppd(Ymm(d), Ymm(d ^ 1), c, pr); },
            [n](unsigned d) { return "vcmp" + n + "pd " + kRip + "," + y(d ^ 1) + "," + y(d); }));
    }
    // Only the 231 operand order of the negated fused multiply-add is checked, in scalar form and
    // at both packed widths.
    v.push_back(form_rrr(
        "vfnmadd231sd",
        [](Assembler& as, unsigned d, unsigned a1, unsigned b) { as.vfnmadd231sd(Xmm(d), Xmm(a1), Xmm(b)); },
        [](unsigned d, unsigned a1, unsigned b) { return "vfnmadd231sd " + x(b) + "," + x(a1) + "," + x(d); }));
    v.push_back(form_rrr(
        "vfnmadd231pd_x",
        [](Assembler& as, unsigned d, unsigned a1, unsigned b) { as.vfnmadd231pd(Xmm(d), Xmm(a1), Xmm(b)); },
        [](unsigned d, unsigned a1, unsigned b) { return "vfnmadd231pd " + x(b) + "," + x(a1) + "," + x(d); }));
    v.push_back(form_rrr(
        "vfnmadd231pd_y",
        [](Assembler& as, unsigned d, unsigned a1, unsigned b) { as.vfnmadd231pd(Ymm(d), Ymm(a1), Ymm(b)); },
        [](unsigned d, unsigned a1, unsigned b) { return "vfnmadd231pd " + y(b) + "," + y(a1) + "," + y(d); }));
    // Sign masks into a general register, named by its 32 bits.
    v.push_back(form_rr("vmovmskpd_x",
                        [](Assembler& as, unsigned d, unsigned s) { as.vmovmskpd(static_cast<Gpr>(d), Xmm(s)); },
                        [](unsigned d, unsigned s) { return "vmovmskpd " + x(s) + "," + d32(d); }));
    // The ymm source form; the destination still prints by its 32-bit name.
    v.push_back(form_rr("vmovmskpd_y",
                        [](Assembler& as, unsigned d, unsigned s) { as.vmovmskpd(static_cast<Gpr>(d), Ymm(s)); },
                        [](unsigned d, unsigned s) { return "vmovmskpd " + y(s) + "," + d32(d); }));
    v.push_back(form_rr("vmovapd_yy", [](Assembler& as, unsigned d, unsigned s) { as.vmovapd(Ymm(d), Ymm(s)); },
                        [](unsigned d, unsigned s) { return "vmovapd " + y(s) + "," + y(d); }));
    v.push_back(form_rm("vmovupd_load", [](Assembler& as, unsigned d, Mem m) { as.vmovupd(Ymm(d), m); },
                        [](unsigned d, const std::string& m) { return "vmovupd " + m + "," + y(d); }));
    v.push_back(form_rm("vmovupd_store", [](Assembler& as, unsigned s, Mem m) { as.vmovupd(m, Ymm(s)); },
                        [](unsigned s, const std::string& m) { return "vmovupd " + y(s) + "," + m; }));
    v.push_back(form_rc("vmovupd_yc", [](Assembler& as, unsigned d, Const c) { as.vmovupd(Ymm(d), c); },
                        [](unsigned d) { return "vmovupd " + kRip + "," + y(d); }));
    v.push_back(form_rm("vmovsd_load", [](Assembler& as, unsigned d, Mem m) { as.vmovsd(Xmm(d), m); },
                        [](unsigned d, const std::string& m) { return "vmovsd " + m + "," + x(d); }));
    v.push_back(form_rm("vmovsd_store", [](Assembler& as, unsigned s, Mem m) { as.vmovsd(m, Xmm(s)); },
                        [](unsigned s, const std::string& m) { return "vmovsd " + x(s) + "," + m; }));
    v.push_back(form_rr("vsqrtpd", [](Assembler& as, unsigned d, unsigned s) { as.vsqrtpd(Ymm(d), Ymm(s)); },
                        [](unsigned d, unsigned s) { return "vsqrtpd " + y(s) + "," + y(d); }));
    // The mask is not a parameter: each blend prints xmm0 as its selector, so the mask must
    // already be there. The call takes d, e, t, while the text lists t before e.
    v.push_back(form_rrr(
        "vblendvpd_x",
        [](Assembler& as, unsigned d, unsigned e, unsigned t) { as.vblendvpd(Xmm(d), Xmm(e), Xmm(t)); },
        [](unsigned d, unsigned e, unsigned t) { return "vblendvpd %xmm0," + x(t) + "," + x(e) + "," + x(d); }));
    v.push_back(form_rrr(
        "vblendvpd_y",
        [](Assembler& as, unsigned d, unsigned e, unsigned t) { as.vblendvpd(Ymm(d), Ymm(e), Ymm(t)); },
        [](unsigned d, unsigned e, unsigned t) { return "vblendvpd %ymm0," + y(t) + "," + y(e) + "," + y(d); }));
    // A single instruction with no operands, written as a case directly.
    v.push_back({"vzeroupper", [](Assembler& as) { as.vzeroupper(); }, {"vzeroupper"}});
    // Stack slots of the frame: disp8 (0 included) and disp32.
    FormCase load{"movdqu_load", nullptr, {}}, store{"movdqu_store", nullptr, {}};
    // 0, 16 and 127 fit a byte displacement, while 128 and 0x90 need four bytes; 0x90 is also the
    // highest slot the prologue saves an xmm register into.
    const std::uint32_t stack_disps[] = {0, 16, 127, 128, 0x90};
    // Sixteen registers times five slots gives 80 instructions per case; every rsp-based operand
    // also carries a SIB byte, since rsp cannot be encoded as a plain base.
    for (unsigned r = 0; r < 16; ++r) {
        for (std::uint32_t disp : stack_disps) {
            load.expected.push_back("movdqu " + hex(disp) + "(%rsp)," + x(r));
            store.expected.push_back("movdqu " + x(r) + "," + hex(disp) + "(%rsp)");
        }
    }
    // The lambdas copy the array, so they stay valid after this function returns.
    load.emit = [stack_disps](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) {
            for (std::uint32_t disp : stack_disps) as.movdqu(Xmm(r), StackSlot{disp});
        }
    };
    store.emit = [stack_disps](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) {
            for (std::uint32_t disp : stack_disps) as.movdqu(StackSlot{disp}, Xmm(r));
        }
    };
    v.push_back(load);
    v.push_back(store);
    return v;
}

// Integer forms: push, pop and indirect call on one register, register moves, lea, stores to stack
// slots, immediates, test, the rsp frame adjustments and a code-relative prefetch.
std::vector<FormCase> general_forms() {
    std::vector<FormCase> v;
    // Built by hand because each takes a single register, which none of the form_ helpers covers.
    FormCase push{"push", nullptr, {}}, pop{"pop", nullptr, {}}, call{"call", nullptr, {}};
    for (unsigned r = 0; r < 16; ++r) {
        push.expected.push_back("push " + q(r));
        pop.expected.push_back("pop " + q(r));
        // AT&T marks an indirect call through a register with '*'.
        call.expected.push_back("call *" + q(r));
    }
    push.emit = [](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) as.push(static_cast<Gpr>(r));
    };
    pop.emit = [](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) as.pop(static_cast<Gpr>(r));
    };
    call.emit = [](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) as.call(static_cast<Gpr>(r));
    };
    v.push_back(push);
    v.push_back(pop);
    v.push_back(call);
    // Runs over the 32 register pairs, printed with their 64-bit names.
    v.push_back(form_rr("mov_rr",
                        [](Assembler& as, unsigned d, unsigned s) { as.mov(static_cast<Gpr>(d), static_cast<Gpr>(s)); },
                        [](unsigned d, unsigned s) { return "mov " + q(s) + "," + q(d); }));
    v.push_back(form_rm("lea", [](Assembler& as, unsigned d, Mem m) { as.lea(static_cast<Gpr>(d), m); },
                        [](unsigned d, const std::string& m) { return "lea " + m + "," + q(d); }));
    FormCase stack{"mov_stack", nullptr, {}}, imm{"mov_imm", nullptr, {}};
    // 0x20 and 0x78 take a byte displacement, 0x80 and 0x400 four bytes.
    const std::uint32_t disps[] = {0x20, 0x78, 0x80, 0x400};
    // Zero, two values within 32 bits (including the largest), and two that need 64 bits.
    const std::uint64_t values[] = {0, 0x12345678, 0xFFFFFFFF, 0x100000000, 0x123456789ABCDEF0};
    for (unsigned r = 0; r < 16; ++r) {
        for (std::uint32_t disp : disps) stack.expected.push_back("mov " + q(r) + "," + hex(disp) + "(%rsp)");
        for (std::uint64_t value : values) {
            // Up to 0xFFFFFFFF the expected form is a 32-bit mov, so 0x12345678 into r9 reads "mov
            // $0x12345678,%r9d". Above that objdump shows movabs with the 64-bit name, so
            // 0x100000000 into rax reads "movabs $0x100000000,%rax".
            imm.expected.push_back(value <= 0xFFFFFFFF ? "mov $" + hex(value) + "," + d32(r)
                                                       : "movabs $" + hex(value) + "," + q(r));
        }
    }
    stack.emit = [disps](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) {
            for (std::uint32_t disp : disps) as.mov(StackSlot{disp}, static_cast<Gpr>(r));
        }
    };
    imm.emit = [values](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) {
            for (std::uint64_t value : values) as.mov_imm(static_cast<Gpr>(r), value);
        }
    };
    v.push_back(stack);
    v.push_back(imm);
    FormCase test{"test_imm", nullptr, {}};
    // Masks from the lowest bit up to the top bit of 32, all tested against the register's 32-bit
    // name.
    const std::uint32_t masks[] = {1, 3, 0xF, 0x80000000};
    for (unsigned r = 0; r < 16; ++r) {
        for (std::uint32_t m : masks) test.expected.push_back("test $" + hex(m) + "," + d32(r));
    }
    test.emit = [masks](Assembler& as) {
        for (unsigned r = 0; r < 16; ++r) {
            for (std::uint32_t m : masks) as.test_imm(static_cast<Gpr>(r), m);
        }
    };
    v.push_back(test);
    // 0xA8 is the prologue's frame size and 0x20 the host-call shadow area; 0x12345 is a value
    // above sixteen bits.
    v.push_back({"rsp_frame",
                 [](Assembler& as) {
                     as.sub_rsp(0xA8);
                     as.add_rsp(0xA8);
                     as.sub_rsp(0x20);
                     as.add_rsp(0x12345);
                     as.ret();
                 },
                 {"sub $0xa8,%rsp", "add $0xa8,%rsp", "sub $0x20,%rsp", "add $0x12345,%rsp", "ret"}});
    // The displacement is taken as given and printed relative to rip: 0, 0x400, and the largest
    // positive 32-bit value.
    v.push_back({"prefetcht1_code",
                 [](Assembler& as) {
                     as.prefetcht1(CodeAhead{0});
                     as.prefetcht1(CodeAhead{0x400});
                     as.prefetcht1(CodeAhead{0x7FFFFFFF});
                 },
                 {"prefetcht1 0x0(%rip)", "prefetcht1 0x400(%rip)", "prefetcht1 0x7fffffff(%rip)"}});
    return v;
}

class EveryForm : public ::testing::TestWithParam<FormCase> {};

// A fresh Assembler per case, so each case starts at offset zero; since the code is never
// finished, pool displacements stay zero.
TEST_P(EveryForm, DecodesAsWritten) {
    const FormCase& c = GetParam();
    Assembler as;
    c.emit(as);
    EXPECT_EQ(disassembly_text(as.code()), c.expected);
}

// Uses the case's own name, so a form shows in gtest output as, for example,
// Vector/EveryForm.DecodesAsWritten/addsd_xx.
std::string form_name(const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; }

// vector_forms() and general_forms() run while gtest registers the suites, before any test runs.
INSTANTIATE_TEST_SUITE_P(Vector, EveryForm, ::testing::ValuesIn(vector_forms()), form_name);
INSTANTIATE_TEST_SUITE_P(General, EveryForm, ::testing::ValuesIn(general_forms()), form_name);

// ---- Lane operations ----------------------------------------------------------

struct LaneCase {
    // Also the test name suffix, so the same naming rules as FormCase apply.
    std::string name;
    CpuFlags flags;
    // The lane count the chunk is built for, which decides between scalar, xmm packed and ymm
    // packed forms.
    Lanes lanes;
    // Receives the ChunkAssembler so a case can call its lane operations directly.
    std::function<void(ChunkAssembler&)> emit;
    // Empty for operations that are expected to emit nothing.
    std::vector<std::string> expected;
};

void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }

// A Vec prints as xmm or ymm according to the chunk's lane count: v3 is %xmm3 at one or two lanes
// and %ymm3 at four. v0 is picked on purpose where xmm0, the mask and scratch register, meets an
// operand.
const Vec v0(0), v2(2), v3(3), v4(4), v5(5), v6(6), v7(7), v9(9), v12(12);
constexpr Lanes kOne = Lanes::One, kTwo = Lanes::Two, kFour = Lanes::Four;

// cmp_select(kind, a, b, then, else, d) writes a mask into xmm0 and then blends into d. Gt and Ge
// become lt and le with the operands swapped, so Gt(v2, v3) emits vcmpltsd %xmm2,%xmm3,%xmm0,
// which sets the mask where v3 < v2. Without AVX, xmm0 first receives a copy of a, the legacy
// compare writes into it, and the four-instruction blend follows.
std::vector<LaneCase> lane_cases() {
    // A nonzero pattern, which has to go through the pool, unlike 0.
    const std::uint64_t one = 0x3FF0000000000000ull;
    const std::string ex = "movapd %xmm4,%xmm6";  // blend(then 4, else 5, d 6) without AVX
    // Without AVX a blend is and, and-not, or: the then value copied into d is masked by xmm0,
    // xmm0 becomes else with the mask's lanes cleared, and the two are or-ed together. After this
    // xmm0 no longer holds the mask.
    const std::vector<std::string> sse_blend = {ex, "andpd %xmm0,%xmm6", "andnpd %xmm5,%xmm0", "orpd %xmm0,%xmm6"};
    // Takes the comparison head by value and appends that blend to it.
    auto with_blend = [&](std::vector<std::string> head) {
        head.insert(head.end(), sse_blend.begin(), sse_blend.end());
        return head;
    };
    using C = ChunkAssembler;
    // Without AVX, arith_rr(op, d, a, b) copies a into d and applies b. It skips the copy when d
    // already is a, and for the commuted Mul with d equal to b it applies a to d directly. A Sub
    // or Div with d equal to b goes through xmm0, so Sub v2, v3, v2 becomes movapd xmm3→xmm0,
    // subsd xmm2→xmm0, movapd xmm0→xmm2; when a already is xmm0 the first copy is dropped. With
    // AVX each is a single VEX instruction.
    return {
        // Copies, zero, memory.
        {"copy_x", kSse2, kTwo, [](C& as) { as.copy(v12, v3); }, {"movapd %xmm3,%xmm12"}},
        {"copy_y", kAvx, kFour, [](C& as) { as.copy(v12, v3); }, {"vmovapd %ymm3,%ymm12"}},
        {"zero_avx_x", kAvx, kOne, [](C& as) { as.zero(v9); }, {"xorpd %xmm9,%xmm9"}},
        {"zero_y", kAvx, kFour, [](C& as) { as.zero(v9); }, {"vxorpd %ymm9,%ymm9,%ymm9"}},
        {"memory_one", kAvx, kOne,
         [](C& as) {
             // One lane: load_mem and store_mem move a single double with movsd, and Work offsets
             // print off rbx.
             as.load_mem(v9, Mem::work(8));
             as.store_mem(Mem::work(8), v9);
             // Inputs offsets print off r13: 24 becomes 0x18(%r13).
             as.load_scalar(v3, Mem::inputs(24));
             as.store_scalar(Mem::work(24), v0);
         },
         {"movsd 0x8(%rbx),%xmm9", "movsd %xmm9,0x8(%rbx)", "movsd 0x18(%r13),%xmm3", "movsd %xmm0,0x18(%rbx)"}},
        {"memory_two", kAvx, kTwo,
         [](C& as) {
             // Two lanes: load_mem and store_mem move 16 bytes with movupd, which accepts
             // unaligned addresses, while the scalar forms stay movsd.
             as.load_mem(v9, Mem::inputs(16));
             as.store_mem(Mem::work(16), v9);
             as.load_scalar(v3, Mem::work(24));
             as.store_scalar(Mem::work(24), v0);
         },
         {"movupd 0x10(%r13),%xmm9", "movupd %xmm9,0x10(%rbx)", "movsd 0x18(%rbx),%xmm3", "movsd %xmm0,0x18(%rbx)"}},
        {"memory_four", kAvx, kFour,
         [](C& as) {
             // Four lanes: memory moves are vmovupd on ymm, and even the scalar moves take the VEX
             // vmovsd form; 256 is past a byte displacement and prints as 0x100.
             as.load_mem(v9, Mem::inputs(32));
             as.store_mem(Mem::work(256), v9);
             as.load_scalar(v3, Mem::work(24));
             as.store_scalar(Mem::work(24), v0);
         },
         {"vmovupd 0x20(%r13),%ymm9", "vmovupd %ymm9,0x100(%rbx)", "vmovsd 0x18(%rbx),%xmm3",
          "vmovsd %xmm0,0x18(%rbx)"}},
        // Constants: zero is never pooled.
        {"load_const_one_lane", kAvx, kOne,
         [one](C& as) {
             // Zero becomes a self-xor, here the legacy xorpd even with AVX at one lane; the
             // nonzero value is loaded RIP-relative with movsd.
             as.load_const(v3, 0);
             as.load_const(v3, one);
         },
         {"xorpd %xmm3,%xmm3", "movsd " + kRip + ",%xmm3"}},
        {"load_const_two_lanes", kSse2, kTwo,
         [one](C& as) {
             // Two lanes load the whole 16-byte entry with movapd; the ConstantPool tests show the
             // pool starting on a 16-byte boundary. A zero loaded after a pooled load still
             // becomes xorpd.
             as.load_const(v12, one);
             as.load_const(v12, 0);
         },
         {"movapd " + kRip + ",%xmm12", "xorpd %xmm12,%xmm12"}},
        {"load_const_four_lanes", kAvx, kFour,
         [one](C& as) {
             // Four lanes zero with the three-operand vxorpd and load a 32-byte entry with
             // vmovupd.
             as.load_const(v3, 0);
             as.load_const(v12, one);
         },
         {"vxorpd %ymm3,%ymm3,%ymm3", "vmovupd " + kRip + ",%ymm12"}},
        // Arithmetic without AVX: copies and the reversed forms.
        {"arith_sse2_distinct", kSse2, kOne, [](C& as) { as.arith_rr(Arith::Sub, v2, v3, v4); },
         {"movapd %xmm3,%xmm2", "subsd %xmm4,%xmm2"}},
        {"arith_sse2_in_place", kSse2, kOne, [](C& as) { as.arith_rr(Arith::Div, v2, v2, v4); }, {"divsd %xmm4,%xmm2"}},
        {"arith_sse2_commuted", kSse2, kTwo, [](C& as) { as.arith_rr(Arith::Mul, v2, v3, v2); }, {"mulpd %xmm3,%xmm2"}},
        {"arith_sse2_reversed_sub", kSse2, kOne, [](C& as) { as.arith_rr(Arith::Sub, v2, v3, v2); },
         {"movapd %xmm3,%xmm0", "subsd %xmm2,%xmm0", "movapd %xmm0,%xmm2"}},
        {"arith_sse2_reversed_div_from_xmm0", kSse2, kTwo, [](C& as) { as.arith_rr(Arith::Div, v2, v0, v2); },
         {"divpd %xmm2,%xmm0", "movapd %xmm0,%xmm2"}},
        {"arith_avx_one", kAvx, kOne, [](C& as) { as.arith_rr(Arith::Sub, v2, v3, v2); }, {"vsubsd %xmm2,%xmm3,%xmm2"}},
        {"arith_avx_two", kAvx, kTwo, [](C& as) { as.arith_rr(Arith::Add, v12, v3, v4); },
         {"vaddpd %xmm4,%xmm3,%xmm12"}},
        {"arith_four", kAvx, kFour, [](C& as) { as.arith_rr(Arith::Div, v2, v3, v12); }, {"vdivpd %ymm12,%ymm3,%ymm2"}},
        {"arith_mem_sse2", kSse2, kOne,
         [](C& as) {
             // Without AVX the memory form copies the first source into d and applies the memory
             // operand in place; the second call is already in place and emits only addsd.
             as.arith_mem(Arith::Mul, v2, v3, Mem::work(8));
             as.arith_mem(Arith::Add, v2, v2, Mem::inputs(0));
         },
         {"movapd %xmm3,%xmm2", "mulsd 0x8(%rbx),%xmm2", "addsd 0x0(%r13),%xmm2"}},
        {"arith_mem_avx_one", kAvx, kOne, [](C& as) { as.arith_mem(Arith::Sub, v2, v3, Mem::inputs(8)); },
         {"vsubsd 0x8(%r13),%xmm3,%xmm2"}},
        {"arith_mem_four", kAvx, kFour, [](C& as) { as.arith_mem(Arith::Add, v2, v3, Mem::work(64)); },
         {"vaddpd 0x40(%rbx),%ymm3,%ymm2"}},
        // Masks from the pool.
        {"pd_op_const_sse2_one", kSse2, kOne,
         [](C& as) { as.pd_op_const(Logic::And, v2, v3, 0x7FFFFFFFFFFFFFFFull); },
         {"movapd %xmm3,%xmm2", "andpd " + kRip + ",%xmm2"}},
        {"pd_op_const_sse2_two", kSse2, kTwo,
         [](C& as) { as.pd_op_const(Logic::Xor, v2, v2, 0x8000000000000000ull); },
         {"xorpd " + kRip + ",%xmm2"}},
        {"pd_op_const_avx_one", kAvx, kOne,
         [](C& as) { as.pd_op_const(Logic::Xor, v12, v3, 0x8000000000000000ull); },
         {"vxorpd " + kRip + ",%xmm3,%xmm12"}},
        {"pd_op_const_four", kAvx, kFour,
         [](C& as) { as.pd_op_const(Logic::And, v2, v12, 0x7FFFFFFFFFFFFFFFull); },
         {"vandpd " + kRip + ",%ymm12,%ymm2"}},
        // Square root and rounding: always the legacy forms below four lanes.
        {"sqrt_one", kAvx, kOne, [](C& as) { as.sqrt(v2, v3); }, {"sqrtsd %xmm3,%xmm2"}},
        {"sqrt_two", kAvx, kTwo, [](C& as) { as.sqrt(v2, v3); }, {"sqrtpd %xmm3,%xmm2"}},
        {"sqrt_four", kAvx, kFour, [](C& as) { as.sqrt(v2, v3); }, {"vsqrtpd %ymm3,%ymm2"}},
        {"round_one", kAvx, kOne, [](C& as) { EXPECT_TRUE(as.round_rr(Round::Floor, v2, v3)); },
         {"roundsd $0x9,%xmm3,%xmm2"}},
        {"round_two", kSse41, kTwo, [](C& as) { EXPECT_TRUE(as.round_rr(Round::Ceil, v2, v3)); },
         {"roundpd $0xa,%xmm3,%xmm2"}},
        {"round_four", kAvx, kFour, [](C& as) { EXPECT_TRUE(as.round_rr(Round::Trunc, v2, v12)); },
         {"vroundpd $0xb,%ymm12,%ymm2"}},
        {"round_without_sse41_one", kSse2, kOne, [](C& as) { EXPECT_FALSE(as.round_rr(Round::Floor, v2, v3)); }, {}},
        {"round_without_sse41_two", kSse2, kTwo, [](C& as) { EXPECT_FALSE(as.round_rr(Round::Trunc, v2, v3)); }, {}},
        // Comparisons: the mask is `second predicate first`.
        {"cmp_gt_avx", kAvx, kOne, [](C& as) { as.cmp_select(CmpKind::Gt, v2, v3, v4, v5, v6); },
         {"vcmpltsd %xmm2,%xmm3,%xmm0", "vblendvpd %xmm0,%xmm4,%xmm5,%xmm6"}},
        {"cmp_ge_avx_two", kAvx, kTwo, [](C& as) { as.cmp_select(CmpKind::Ge, v2, v3, v4, v5, v6); },
         {"vcmplepd %xmm2,%xmm3,%xmm0", "vblendvpd %xmm0,%xmm4,%xmm5,%xmm6"}},
        {"cmp_lt_sse2", kSse2, kOne, [](C& as) { as.cmp_select(CmpKind::Lt, v2, v3, v4, v5, v6); },
         with_blend({"movapd %xmm2,%xmm0", "cmpltsd %xmm3,%xmm0"})},
        {"cmp_le_sse2_two", kSse2, kTwo, [](C& as) { as.cmp_select(CmpKind::Le, v2, v3, v4, v5, v6); },
         with_blend({"movapd %xmm2,%xmm0", "cmplepd %xmm3,%xmm0"})},
        {"cmp_eq_sse2", kSse2, kOne, [](C& as) { as.cmp_select(CmpKind::Eq, v2, v3, v4, v5, v6); },
         with_blend({"movapd %xmm2,%xmm0", "cmpeqsd %xmm3,%xmm0"})},
        {"cmp_ne_four", kAvx, kFour, [](C& as) { as.cmp_select(CmpKind::Ne, v2, v3, v4, v5, v6); },
         {"vcmpneqpd %ymm3,%ymm2,%ymm0", "vblendvpd %ymm0,%ymm4,%ymm5,%ymm6"}},
        {"cmp_mask", kAvx, kFour, [](C& as) { as.cmp_mask(v12, v3, Predicate::Le); }, {"vcmplepd %ymm3,%ymm12,%ymm0"}},
        {"cmp_mask_avx_one", kAvx, kOne, [](C& as) { as.cmp_mask(v12, v3, Predicate::Lt); },
         {"vcmpltsd %xmm3,%xmm12,%xmm0"}},
        {"cmp_mask_avx_two", kAvx, kTwo, [](C& as) { as.cmp_mask(v3, v12, Predicate::Eq); },
         {"vcmpeqpd %xmm12,%xmm3,%xmm0"}},
        {"cmp_mask_sse2_one", kSse2, kOne, [](C& as) { as.cmp_mask(v12, v3, Predicate::Le); },
         {"movapd %xmm12,%xmm0", "cmplesd %xmm3,%xmm0"}},
        {"cmp_mask_sse2_two_in_xmm0", kSse2, kTwo, [](C& as) { as.cmp_mask(v0, v3, Predicate::Neq); },
         {"cmpneqpd %xmm3,%xmm0"}},
        {"blend_sse2_in_place", kSse2, kTwo, [](C& as) { as.blend(v4, v5, v4); },
         {"andpd %xmm0,%xmm4", "andnpd %xmm5,%xmm0", "orpd %xmm0,%xmm4"}},
        // Selection against a zeroed xmm1 / ymm1.
        {"select_avx_one", kAvx, kOne, [](C& as) { as.select_nonzero(v7, v4, v5, v6); },
         {"xorpd %xmm1,%xmm1", "vcmpneqsd %xmm1,%xmm7,%xmm0", "vblendvpd %xmm0,%xmm4,%xmm5,%xmm6"}},
        {"select_avx_two", kAvx, kTwo, [](C& as) { as.select_nonzero(v7, v4, v5, v6); },
         {"xorpd %xmm1,%xmm1", "vcmpneqpd %xmm1,%xmm7,%xmm0", "vblendvpd %xmm0,%xmm4,%xmm5,%xmm6"}},
        {"select_sse2", kSse2, kOne, [](C& as) { as.select_nonzero(v7, v4, v5, v6); },
         with_blend({"xorpd %xmm1,%xmm1", "movapd %xmm7,%xmm0", "cmpneqsd %xmm1,%xmm0"})},
        {"select_four", kAvx, kFour, [](C& as) { as.select_nonzero(v7, v4, v5, v6); },
         {"vxorpd %ymm1,%ymm1,%ymm1", "vcmpneqpd %ymm1,%ymm7,%ymm0", "vblendvpd %ymm0,%ymm4,%ymm5,%ymm6"}},
    };
}

// Selection: select_nonzero(c, then, else, d) zeroes xmm1, builds xmm0 as c != 0 and blends, so it
// overwrites both xmm0 and xmm1.
class LaneOperation : public ::testing::TestWithParam<LaneCase> {};

// Reads forms().code() before finish_chunk, so every pool operand prints as kRip. Square roots
// stay legacy at one and two lanes even with AVX, and without SSE4.1 round_rr returns false and
// emits nothing, which the cases check with EXPECT_TRUE and EXPECT_FALSE.
TEST_P(LaneOperation, EmitsTheSequence) {
    const LaneCase& c = GetParam();
    ChunkAssembler as = chunk(c.flags, c.lanes);
    c.emit(as);
    EXPECT_EQ(disassembly_text(as.forms().code()), c.expected);
}

// Named after each case's own name, as in the form suites.
INSTANTIATE_TEST_SUITE_P(Assembler, LaneOperation, ::testing::ValuesIn(lane_cases()),
                         [](const ::testing::TestParamInfo<LaneCase>& info) { return info.param.name; });

// ---- Inline fmod ------------------------------------------------------------------

constexpr CpuFlags kFma{true, true, true};

// fmod's fast sequence at each width, then an epilogue, then its slow path,
// finished: each jump named by where it lands and each pool operand by the
// constant it reads, so displacements and labels are checked with the forms.
struct FmodFormCase {
    // Only the name and the lane count vary; the test derives everything else from the lanes.
    const char* name;
    Lanes lanes;
};

void PrintTo(const FmodFormCase& c, std::ostream* os) { *os << c.name; }

class FmodForms : public ::testing::TestWithParam<FmodFormCase> {};

// Emits the fast sequence, an epilogue and the slow path into one chunk and finishes it, so jumps
// and pool operands carry their final displacements. The decoded text is then split by address
// into its fast and slow parts and rewritten into symbolic form.
TEST_P(FmodForms, FastSequenceAndSlowPath) {
    const Lanes lanes = GetParam().lanes;
    // The test takes the numeric value of Lanes as the lane count: 1, 2 or 4 doubles per vector.
    const unsigned width = static_cast<unsigned>(lanes);
    const bool one = lanes == kOne, four = lanes == kFour;
    // kStaging is the work-array offset where the slow path keeps its words; kBinary shows up as
    // the address loaded into eax and called, and kMod as the value put in ecx.
    constexpr std::uint64_t kStaging = 0x40, kBinary = 0x2000, kMod = 1;
    ChunkAssembler as = chunk(kFma, lanes);
    // Going by the expected text, v6 receives the result, v2 and v3 are the two operands, v4 and
    // v5 are temporaries, and xmm0 and xmm1 serve as scratch.
    const FmodSite site = as.fmod(v6, v2, v3, v4, v5);
    // resume marks the end of the fast sequence, where the slow path's final jmp must land.
    const std::uint64_t resume = as.forms().code().size();
    // The epilogue puts code between the two parts, so the filters below can tell them apart by
    // address alone.
    as.emit_epilogue();
    const std::uint64_t slow = as.forms().code().size();
    // The FmodSite returned by fmod ties this slow path to the fast sequence's jump and resume
    // point.
    as.fmod_slow_path(site, kBinary, kMod, kStaging);
    const std::uint64_t end = as.forms().code().size();
    // finish_chunk consumes the assembler and returns code plus pool, which is why the sizes above
    // were read first.
    const std::vector<std::uint8_t> bytes = std::move(as).finish_chunk();

    std::vector<std::string> fast_text, slow_text;
    // Decoding stops at end, before the pool padding and the constants.
    for (const auto& d : disassemble(bytes, end)) {
        std::string t = d.text;
        const std::size_t rip = t.find("(%rip)");
        if (rip != std::string::npos) {
            // objdump's comment holds the absolute pool address in hex; read64 takes the entry's
            // first eight bytes, which is enough because every lane of an entry repeats the
            // pattern.
            const std::uint64_t target = std::stoull(d.comment, nullptr, 16);
            // The displacement runs from the last space before "(%rip)" up to "(%rip)"; it is
            // replaced by the bracketed value, so D(%rip) becomes [0x7fffffffffffffff]. This works
            // because the pool operand is the first AT&T operand in each of these instructions.
            t = t.substr(0, t.rfind(' ', rip) + 1) + "[" + hex(read64(bytes, target)) + "]" + t.substr(rip + 6);
        }
        // A jne to any other address keeps its raw text and so fails the comparison.
        if (t.rfind("jne ", 0) == 0) t = std::stoull(t.substr(4), nullptr, 16) == slow ? "jne slow" : t;
        if (t.rfind("jmp ", 0) == 0) t = std::stoull(t.substr(4), nullptr, 16) == resume ? "jmp resume" : t;
        // Lines between resume and slow belong to the epilogue and are dropped.
        if (d.address < resume) fast_text.push_back(t);
        if (d.address >= slow) slow_text.push_back(t);
    }

    const std::string r = four ? "%ymm" : "%xmm";
    auto reg = [&](unsigned i) { return r + std::to_string(i); };
    const std::string sd = one ? "sd" : "pd";
    // vmovmskpd sets one bit per lane, so the test covers exactly the chunk's lanes: 0x1, 0x3 or
    // 0xf.
    const std::string mask = four ? "$0xf" : width == 2 ? "$0x3" : "$0x1";
    // Pool-masked copies of a and b go to xmm0 and xmm1 and their quotient to v4; two
    // not-less-than comparisons against pool constants are or-ed in v6, and a flagged lane sends
    // control to slow. Otherwise the quotient is truncated, the negated fused multiply-add leaves
    // xmm0 minus v4 times xmm1 in xmm0, and a blend keyed on xmm0's sign bits picks that value
    // plus xmm1 or the value itself. Finally a second mask of a is or-ed in.
    const std::vector<std::string> want_fast = {
        "vandpd [0x7fffffffffffffff]," + reg(2) + "," + reg(0),
        "vandpd [0x7fffffffffffffff]," + reg(3) + "," + reg(1),
        "vdiv" + sd + " " + reg(1) + "," + reg(0) + "," + reg(4),
        "vcmpnlt" + sd + " [0x4330000000000000]," + reg(4) + "," + reg(6),
        "vcmpnlt" + sd + " [0x7ff0000000000000]," + reg(1) + "," + reg(5),
        "vorpd " + reg(5) + "," + reg(6) + "," + reg(6),
        "vmovmskpd " + reg(6) + ",%eax",
        "test " + mask + ",%eax",
        "jne slow",
        one ? "vroundsd $0xb,%xmm4,%xmm4,%xmm4" : "vroundpd $0xb," + reg(4) + "," + reg(4),
        "vfnmadd231" + sd + " " + reg(1) + "," + reg(4) + "," + reg(0),
        "vadd" + sd + " " + reg(1) + "," + reg(0) + "," + reg(4),
        "vblendvpd " + reg(0) + "," + reg(4) + "," + reg(0) + "," + reg(6),
        "vandpd [0x8000000000000000]," + reg(2) + "," + reg(5),
        "vorpd " + reg(5) + "," + reg(6) + "," + reg(6),
    };
    EXPECT_EQ(fast_text, want_fast);

    // The slow path's words: the saved registers, a, b, the lane results.
    const unsigned saved_end = four ? 16 : 6;
    // One lane: a_at = 0x40 + 8·1·4 = 0x60, b_at 0x68, out_at 0x70. Two lanes: 0x80, 0x90, 0xA0.
    // Four lanes: a_at = 0x40 + 32·14 = 0x200, b_at 0x220, out_at 0x240.
    const std::uint64_t a_at = kStaging + 8 * width * (saved_end - 2), b_at = a_at + 8 * width, out_at = b_at + 8 * width;
    const std::string move = one ? "movsd " : four ? "vmovupd " : "movupd ";
    const std::string scalar = four ? "vmovsd " : "movsd ";
    auto at = [](std::uint64_t disp) { return hex(disp) + "(%rbx)"; };
    std::vector<std::string> want_slow;
    // Register i is saved at kStaging + 8·width·(i − 2), so xmm2 lands at kStaging itself.
    for (unsigned i = 2; i < saved_end; ++i) want_slow.push_back(move + reg(i) + "," + at(kStaging + 8 * width * (i - 2)));
    want_slow.push_back(move + reg(2) + "," + at(a_at));
    want_slow.push_back(move + reg(3) + "," + at(b_at));
    // One host call per lane: lane l of a into xmm1 and of b into xmm2, kMod in ecx, a 32-byte
    // shadow area around the call, and the double returned in xmm0 stored to lane l of out. These
    // are the Windows x64 positions, where the first integer argument is rcx and the second and
    // third floating arguments are xmm1 and xmm2.
    for (unsigned l = 0; l < width; ++l) {
        want_slow.push_back(scalar + at(a_at + 8 * l) + ",%xmm1");
        want_slow.push_back(scalar + at(b_at + 8 * l) + ",%xmm2");
        want_slow.insert(want_slow.end(), {"sub $0x20,%rsp", "mov $0x1,%ecx"});
        // Only at four lanes, as in the four-lane host calls below.
        if (four) want_slow.push_back("vzeroupper");
        want_slow.insert(want_slow.end(), {"mov $0x2000,%eax", "call *%rax", "add $0x20,%rsp"});
        want_slow.push_back(scalar + "%xmm0," + at(out_at + 8 * l));
    }
    // The saved registers come back from the same slots before the result vector is loaded into
    // v6.
    for (unsigned i = 2; i < saved_end; ++i) want_slow.push_back(move + at(kStaging + 8 * width * (i - 2)) + "," + reg(i));
    want_slow.push_back(move + at(out_at) + "," + reg(6));
    want_slow.push_back("jmp resume");
    EXPECT_EQ(slow_text, want_slow);
    // The staging words run from kStaging to the end of out: (0x70 + 8 − 0x40) / 8 = 7 words at
    // one lane, (0xA0 + 16 − 0x40) / 8 = 14 at two, and (0x240 + 32 − 0x40) / 8 = 68 at four.
    EXPECT_EQ(ChunkAssembler::fmod_staging_words(lanes), (out_at + 8 * width - kStaging) / 8);
}

INSTANTIATE_TEST_SUITE_P(Assembler, FmodForms,
                         ::testing::Values(FmodFormCase{"one", kOne}, FmodFormCase{"two", kTwo},
                                           FmodFormCase{"four", kFour}),
                         [](const ::testing::TestParamInfo<FmodFormCase>& info) { return std::string(info.param.name); });

// Encodings the chunk frame depends on, byte for byte.
TEST(AssemblerBytes, ShortFormsAndFixedSequences) {
    struct Case {
        const char* name;
        std::function<void(Assembler&)> emit;
        std::vector<std::uint8_t> bytes;
    };
    // Neighbouring rows differ in one choice. 127 keeps a one-byte displacement while 128 takes
    // four. rbx as base fits the two-byte VEX prefix 0xC5, but r13 needs the B extension bit,
    // which only the three-byte 0xC4 prefix carries. vblendvpd's last byte names xmm0 as the mask.
    // A 32-bit immediate into r12 needs only REX.B, while 0x100000000 takes REX.W and eight
    // immediate bytes.
    const Case cases[] = {
        // [r13 + 0] keeps a zero disp8 (mod 01), never the RIP-relative mod 00.
        {"r13 disp 0", [](Assembler& as) { as.movsd(Xmm(2), Mem::inputs(0)); }, {0xF2, 0x41, 0x0F, 0x10, 0x55, 0x00}},
        {"disp 127", [](Assembler& as) { as.movsd(Xmm(2), Mem::work(127)); }, {0xF2, 0x0F, 0x10, 0x53, 0x7F}},
        {"disp 128",
         [](Assembler& as) { as.movsd(Xmm(2), Mem::work(128)); },
         {0xF2, 0x0F, 0x10, 0x93, 0x80, 0x00, 0x00, 0x00}},
        {"two-byte VEX for rbx", [](Assembler& as) { as.vmovupd(Ymm(9), Mem::work(0)); }, {0xC5, 0x7D, 0x10, 0x4B, 0x00}},
        {"three-byte VEX for r13",
         [](Assembler& as) { as.vmovupd(Ymm(9), Mem::inputs(0)); },
         {0xC4, 0x41, 0x7D, 0x10, 0x4D, 0x00}},
        {"vmovsd store of xmm0", [](Assembler& as) { as.vmovsd(Mem::work(8), Xmm(0)); }, {0xC5, 0xFB, 0x11, 0x43, 0x08}},
        {"zero of select", [](Assembler& as) { as.xorpd(Xmm(1), Xmm(1)); }, {0x66, 0x0F, 0x57, 0xC9}},
        {"zero of four-lane select",
         [](Assembler& as) { as.vxorpd(Ymm(1), Ymm(1), Ymm(1)); },
         {0xC5, 0xF5, 0x57, 0xC9}},
        {"mask of one-lane select",
         [](Assembler& as) { as.vcmpsd(Xmm(0), Xmm(9), Xmm(1), Predicate::Neq); },
         {0xC5, 0xB3, 0xC2, 0xC1, 0x04}},
        {"vroundpd", [](Assembler& as) { as.vroundpd(Ymm(9), Ymm(12), Round::Floor); },
         {0xC4, 0x43, 0x7D, 0x09, 0xCC, 0x09}},
        {"vblendvpd", [](Assembler& as) { as.vblendvpd(Xmm(9), Xmm(5), Xmm(12)); },
         {0xC4, 0x43, 0x51, 0x4B, 0xCC, 0x00}},
        {"vblendvpd ymm", [](Assembler& as) { as.vblendvpd(Ymm(2), Ymm(3), Ymm(4)); },
         {0xC4, 0xE3, 0x65, 0x4B, 0xD4, 0x00}},
        {"mov_imm 32", [](Assembler& as) { as.mov_imm(Gpr::R12, 0x1234); }, {0x41, 0xBC, 0x34, 0x12, 0x00, 0x00}},
        {"mov_imm 64",
         [](Assembler& as) { as.mov_imm(Gpr::Rax, 0x100000000ull); },
         {0x48, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
    };
    // Each case gets its own Assembler, so its bytes start at offset zero.
    for (const Case& c : cases) {
        Assembler as;
        c.emit(as);
        EXPECT_EQ(bytes_of(as), c.bytes) << c.name;
    }
    struct HostArgCase {
        const char* name;
        Gpr reg;
        HostArg arg;
        std::vector<std::uint8_t> bytes;
    };
    const HostArgCase host_args[] = {
        {"context", Gpr::R9, HostArg::context(), {0x4D, 0x89, 0xF1}},
        {"lea r13", Gpr::Rdx, HostArg::input_address(8), {0x49, 0x8D, 0x55, 0x08}},
    };
    // The context is moved from r14, where the prologue put the third incoming argument, into r9
    // (4D 89 F1); an input address is a lea off r13 with a byte displacement.
    for (const HostArgCase& c : host_args) {
        ChunkAssembler as = chunk(kAvx, Lanes::Four);
        as.load_host_arg(c.reg, c.arg);
        EXPECT_EQ(bytes_of(as.forms()), c.bytes) << c.name;
    }
}

// Saves rbp and five more registers, then reserves 168 bytes. On entry rsp is 8 below a 16-byte
// boundary, so 8 + 6·8 + 168 = 224, a multiple of 16, which leaves rsp aligned. xmm6 to xmm15 go
// into ten 16-byte slots from 0 to 0x90, and the three incoming arguments move to rbx (the Work
// base), r13 (the Inputs base) and r14 (the context).
const std::vector<std::uint8_t> kPrologue = {
    0x55, 0x48, 0x89, 0xE5,                                      // push rbp; mov rbp, rsp
    0x53, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57,        // push rbx, r12-r15
    0x48, 0x81, 0xEC, 0xA8, 0x00, 0x00, 0x00,                    // sub rsp, 168
    0xF3, 0x0F, 0x7F, 0x74, 0x24, 0x00,                          // movdqu [rsp], xmm6
    0xF3, 0x0F, 0x7F, 0x7C, 0x24, 0x10,                          // xmm7
    0xF3, 0x44, 0x0F, 0x7F, 0x44, 0x24, 0x20,                    // xmm8
    0xF3, 0x44, 0x0F, 0x7F, 0x4C, 0x24, 0x30,                    // xmm9
    0xF3, 0x44, 0x0F, 0x7F, 0x54, 0x24, 0x40,                    // xmm10
    0xF3, 0x44, 0x0F, 0x7F, 0x5C, 0x24, 0x50,                    // xmm11
    0xF3, 0x44, 0x0F, 0x7F, 0x64, 0x24, 0x60,                    // xmm12
    0xF3, 0x44, 0x0F, 0x7F, 0x6C, 0x24, 0x70,                    // xmm13
    0xF3, 0x44, 0x0F, 0x7F, 0xB4, 0x24, 0x80, 0x00, 0x00, 0x00,  // xmm14
    0xF3, 0x44, 0x0F, 0x7F, 0xBC, 0x24, 0x90, 0x00, 0x00, 0x00,  // xmm15
    0x48, 0x89, 0xCB, 0x49, 0x89, 0xD5, 0x4D, 0x89, 0xC6,        // mov rbx, rcx; mov r13, rdx; mov r14, r8
};

// At four lanes a vzeroupper comes first. Then the ten xmm slots are reloaded in the order they
// were saved, the 168 bytes are released, and r15 down to rbp are popped in reverse push order
// before the return.
std::vector<std::uint8_t> epilogue(bool four) {
    std::vector<std::uint8_t> e;
    if (four) e = {0xC5, 0xF8, 0x77};
    const std::vector<std::uint8_t> loads = {
        0xF3, 0x0F, 0x6F, 0x74, 0x24, 0x00, 0xF3, 0x0F, 0x6F, 0x7C, 0x24, 0x10,
        0xF3, 0x44, 0x0F, 0x6F, 0x44, 0x24, 0x20, 0xF3, 0x44, 0x0F, 0x6F, 0x4C, 0x24, 0x30,
        0xF3, 0x44, 0x0F, 0x6F, 0x54, 0x24, 0x40, 0xF3, 0x44, 0x0F, 0x6F, 0x5C, 0x24, 0x50,
        0xF3, 0x44, 0x0F, 0x6F, 0x64, 0x24, 0x60, 0xF3, 0x44, 0x0F, 0x6F, 0x6C, 0x24, 0x70,
        0xF3, 0x44, 0x0F, 0x6F, 0xB4, 0x24, 0x80, 0x00, 0x00, 0x00,
        0xF3, 0x44, 0x0F, 0x6F, 0xBC, 0x24, 0x90, 0x00, 0x00, 0x00,
        0x48, 0x81, 0xC4, 0xA8, 0x00, 0x00, 0x00,
        0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5B, 0x5D, 0xC3,
    };
    e.insert(e.end(), loads.begin(), loads.end());
    return e;
}

// Preloads: the first host function goes into r12 with a 32-bit mov (41 BC) because it fits, the
// second into r15 with a 64-bit movabs (49 BF) because 0x123456789A needs more than 32 bits, and a
// third is not preloaded.
TEST(AssemblerFrame, PrologueIs103BytesThenThePreloads) {
    struct Case {
        std::vector<std::uint64_t> hosts;
        std::vector<std::uint8_t> preloads;
    };
    const Case cases[] = {
        {{}, {}},
        {{0x1234}, {0x41, 0xBC, 0x34, 0x12, 0x00, 0x00}},
        {{0x1234, 0x123456789A, 0x99},
         {0x41, 0xBC, 0x34, 0x12, 0x00, 0x00, 0x49, 0xBF, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00}},
    };
    // 4 + 9 + 7 + 6 + 6 + 6·7 + 2·10 + 9 = 103 bytes.
    ASSERT_EQ(kPrologue.size(), 103u);
    for (const Case& c : cases) {
        ChunkAssembler as = chunk(kAvx, Lanes::One, c.hosts);
        as.emit_prologue();
        std::vector<std::uint8_t> want = kPrologue;
        want.insert(want.end(), c.preloads.begin(), c.preloads.end());
        EXPECT_EQ(bytes_of(as.forms()), want) << c.hosts.size() << " host functions";
        // preloaded() lists at most two functions, the ones kept in r12 and r15.
        EXPECT_EQ(as.preloaded().size(), std::min<std::size_t>(2, c.hosts.size()));
    }
}

TEST(AssemblerFrame, EpilogueRestoresInReverse) {
    for (bool four : {false, true}) {
        // The four-lane epilogue differs only by its leading vzeroupper.
        ChunkAssembler as = chunk(kAvx, four ? Lanes::Four : Lanes::One);
        as.emit_epilogue();
        EXPECT_EQ(bytes_of(as.forms()), epilogue(four)) << (four ? "four lanes" : "one lane");
    }
}

// ---- Host calls ---------------------------------------------------------------

struct HostCallCase {
    const char* name;
    bool four;
    std::vector<HostArg> args;
    // kFirst and kSecond are called through r12 and r15; any other address is loaded into rax at
    // the call.
    std::uint64_t function;
    std::vector<std::string> expected;
};

void PrintTo(const HostCallCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kFirst = 0x1000, kSecond = 0x123456789A, kOther = 0x2000;

class HostCall : public ::testing::TestWithParam<HostCallCase> {};

// The chunk knows kFirst and kSecond as host functions, so calls to them go through r12 and r15,
// where the prologue would put them. No prologue is emitted, so only the call sequence is
// compared.
TEST_P(HostCall, FrameArgumentsAndCall) {
    const HostCallCase& c = GetParam();
    const std::vector<std::uint64_t> hosts = {kFirst, kSecond};
    ChunkAssembler as = chunk(kAvx, c.four ? Lanes::Four : Lanes::One, hosts);
    as.emit_host_call(c.function, c.args);
    EXPECT_EQ(disassembly_text(as.forms().code()), c.expected);
}

std::vector<HostCallCase> host_call_cases() {
    using A = HostArg;
    // The stack reserve is 0x20 of shadow space plus 8 bytes per argument beyond four, rounded up
    // to 16: five or six arguments give 0x30, eight give 0x40. Stack arguments pass through rax to
    // 0x20 + 8·(k − 4)(%rsp), so a function that is not preloaded has its address loaded into eax
    // only after them. A floating argument already in its positional register, like Vec(2) as the
    // third argument, is not moved.
    return {
        {"none", false, {}, kFirst, {"sub $0x20,%rsp", "call *%r12", "add $0x20,%rsp"}},
        {"float_in_place", false, {A::floating(Vec(0))}, kSecond, {"sub $0x20,%rsp", "call *%r15", "add $0x20,%rsp"}},
        {"float_copied", false, {A::immediate(7), A::floating(Vec(9)), A::floating(Vec(2))}, kOther,
         {"sub $0x20,%rsp", "mov $0x7,%ecx", "movapd %xmm9,%xmm1", "mov $0x2000,%eax", "call *%rax",
          "add $0x20,%rsp"}},
        {"four_args", false, {A::context(), A::immediate(0x123456789), A::work_address(0), A::input_address(200)},
         kFirst,
         {"sub $0x20,%rsp", "mov %r14,%rcx", "movabs $0x123456789,%rdx", "lea 0x0(%rbx),%r8", "lea 0xc8(%r13),%r9",
          "call *%r12", "add $0x20,%rsp"}},
        {"five_args", false,
         {A::context(), A::immediate(1), A::immediate(3), A::work_address(0), A::input_address(0)}, kOther,
         {"sub $0x30,%rsp", "mov %r14,%rcx", "mov $0x1,%edx", "mov $0x3,%r8d", "lea 0x0(%rbx),%r9",
          "lea 0x0(%r13),%rax", "mov %rax,0x20(%rsp)", "mov $0x2000,%eax", "call *%rax", "add $0x30,%rsp"}},
        {"six_args", false,
         {A::immediate(0), A::immediate(1), A::immediate(2), A::immediate(3), A::immediate(4), A::immediate(5)},
         kFirst,
         {"sub $0x30,%rsp", "mov $0x0,%ecx", "mov $0x1,%edx", "mov $0x2,%r8d", "mov $0x3,%r9d", "mov $0x4,%eax",
          "mov %rax,0x20(%rsp)", "mov $0x5,%eax", "mov %rax,0x28(%rsp)", "call *%r12", "add $0x30,%rsp"}},
        {"eight_args", false,
         {A::immediate(0), A::immediate(1), A::immediate(2), A::immediate(3), A::immediate(4), A::immediate(5),
          A::immediate(6), A::work_address(128)},
         kFirst,
         {"sub $0x40,%rsp", "mov $0x0,%ecx", "mov $0x1,%edx", "mov $0x2,%r8d", "mov $0x3,%r9d", "mov $0x4,%eax",
          "mov %rax,0x20(%rsp)", "mov $0x5,%eax", "mov %rax,0x28(%rsp)", "mov $0x6,%eax", "mov %rax,0x30(%rsp)",
          "lea 0x80(%rbx),%rax", "mov %rax,0x38(%rsp)", "call *%r12", "add $0x40,%rsp"}},
        {"four_lanes", true, {A::floating(Vec(7)), A::immediate(3)}, kSecond,
         {"sub $0x20,%rsp", "vmovapd %ymm7,%ymm0", "mov $0x3,%edx", "vzeroupper", "call *%r15", "add $0x20,%rsp"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Assembler, HostCall, ::testing::ValuesIn(host_call_cases()),
                         [](const ::testing::TestParamInfo<HostCallCase>& info) { return info.param.name; });

TEST(HostCallArguments, SixteenStackArgumentsUseDisp32) {
    // Twenty immediates: four go in registers and sixteen on the stack.
    std::vector<HostArg> args(20, HostArg::immediate(1));
    ChunkAssembler as = chunk();
    // chunk() has no host functions, so kOther is called through rax.
    as.emit_host_call(kOther, args);
    std::vector<std::string> text = disassembly_text(as.forms().code());
    // Stops the test before front() would be called on an empty vector.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), "sub $0xa0,%rsp");  // (16 * 8 + 47) rounded down to 16
    // The last stack argument sits at 0x20 + 15·8 = 0x98, or 152, which is past the
    // byte-displacement range.
    EXPECT_NE(std::find(text.begin(), text.end(), "mov %rax,0x98(%rsp)"), text.end());
}

// ---- The constant pool -------------------------------------------------------

TEST(ConstantPool, SharedEntriesPaddingAndDisplacements) {
    for (bool four : {false, true}) {
        // Two lanes use 16-byte entries and four lanes 32-byte entries, each holding the 8-byte
        // pattern once per lane.
        ChunkAssembler as = chunk(kAvx, four ? Lanes::Four : Lanes::Two);
        const std::uint64_t minus_zero = 0x8000000000000000ull, one = 0x3FF0000000000000ull;
        // Creates entry 0.
        as.load_const(Vec(2), one);
        as.load_const(Vec(3), 0);  // +0.0 is xorpd, never pooled
        // Creates entry 1.
        as.load_const(Vec(4), minus_zero);
        // The same pattern as the first load, so it shares entry 0 through a third fixup.
        as.load_const(Vec(5), one);
        const std::size_t code_len = as.forms().code().size();
        // The zero load added neither a constant nor a fixup.
        ASSERT_EQ(as.forms().constants().size(), 2u);
        ASSERT_EQ(as.forms().fixups().size(), 3u);
        EXPECT_EQ(as.forms().fixups()[2].index, 0u) << "a repeated pattern reuses its entry";
        const std::uint64_t entry = four ? 32 : 16;
        std::vector<std::uint8_t> bytes = std::move(as).finish_chunk();
        // The pool starts at the next 16-byte boundary: 27 bytes of code would put it at 32.
        const std::size_t pool = (code_len + 15) / 16 * 16;
        ASSERT_EQ(bytes.size(), pool + 2 * entry);
        // The gap between code and pool is filled with 0xCC.
        for (std::size_t i = code_len; i < pool; ++i) EXPECT_EQ(bytes[i], 0xCC);
        for (std::size_t k = 0; k < entry / 8; ++k) {
            EXPECT_EQ(read64(bytes, pool + 8 * k), one);
            EXPECT_EQ(read64(bytes, pool + entry + 8 * k), minus_zero);
        }
        // objdump's own reading of each RIP-relative operand names the entry.
        std::vector<std::string> targets;
        // Only instructions with a RIP operand get an objdump comment; the xorpd has none.
        for (const auto& d : disassemble(bytes, code_len)) {
            if (!d.comment.empty()) targets.push_back(d.comment);
        }
        // The first and third loads point at the same entry.
        EXPECT_EQ(targets, (std::vector<std::string>{hex(pool), hex(pool + entry), hex(pool)}))
            << (four ? "four lanes" : "two lanes");
    }
}

// A pool operand followed by an immediate byte (a comparison's predicate):
// the displacement counts from the end of the instruction, past that byte, so
// objdump's target is the entry itself.
TEST(ConstantPool, DisplacementsCountPastATrailingImmediate) {
    // The enum's value is the entry size in bytes, as the cast below uses it.
    for (PoolEntry size : {PoolEntry::Xmm, PoolEntry::Ymm}) {
        Assembler as(size);
        // Const{7} and Const{9} each appear twice, so there are two entries. The comparisons end
        // with a predicate byte after the displacement; a displacement counted from before that
        // byte would make objdump's target fall one byte past the entry.
        as.vcmpsd(Xmm(1), Xmm(2), Const{7}, Predicate::Nlt);
        as.vcmppd(Xmm(3), Xmm(12), Const{9}, Predicate::Lt);
        as.vcmppd(Ymm(9), Ymm(4), Const{7}, Predicate::Nlt);
        // Has no trailing byte, so it serves as the control case.
        as.vandpd(Xmm(5), Xmm(6), Const{9});
        const std::size_t code_len = as.code().size();
        const std::vector<std::uint8_t> bytes = std::move(as).finish_chunk();
        const std::uint64_t pool = (code_len + 15) / 16 * 16, entry = static_cast<std::uint64_t>(size);
        std::vector<std::string> targets;
        // All four instructions have a pool operand, so no empty comment is skipped.
        for (const auto& d : disassemble(bytes, code_len)) targets.push_back(d.comment);
        EXPECT_EQ(targets, (std::vector<std::string>{hex(pool), hex(pool + entry), hex(pool), hex(pool + entry)}))
            << entry << "-byte entries";
    }
}

TEST(ConstantPool, NoPaddingAtABoundaryAndNoPoolWithoutConstants) {
    ChunkAssembler empty = chunk();
    empty.emit_epilogue();
    const std::size_t len = empty.forms().code().size();
    // Without constants, finish_chunk adds neither padding nor a pool.
    EXPECT_EQ(std::move(empty).finish_chunk().size(), len);

    // Two 8-byte loads end exactly at 16: the pool follows at once.
    Assembler exact;
    // Each RIP-relative movsd takes eight bytes: F2 0F 10, ModRM, and four displacement bytes.
    exact.movsd(Xmm(1), Const{42});
    exact.movsd(Xmm(2), Const{42});
    ASSERT_EQ(exact.code().size(), 16u);
    // Both loads share one entry; a plain Assembler's entry here is 16 bytes, the value twice.
    std::vector<std::uint8_t> bytes = std::move(exact).finish_chunk();
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(read64(bytes, 16), 42u);
    EXPECT_EQ(read64(bytes, 24), 42u);
    // Displacements from the end of each instruction: 16 - 8 and 16 - 16.
    EXPECT_EQ(bytes[4], 8u);
    EXPECT_EQ(bytes[12], 0u);
}

// ---- Labels ----------------------------------------------------------------------

// Jumps forward and back, with a pool operand between them: objdump reads each
// jump's target as the label's position, and the pool still resolves after
// the jumps have been.
TEST(Labels, JumpsReachTheirLabelsInEitherDirection) {
    Assembler as;
    // Three labels are created, but only two are ever bound.
    const Label back = as.new_label(), ahead = as.new_label(), unused = as.new_label();
    (void)unused;  // a label no jump names needs no binding
    as.bind(back);
    as.ret();                       // 0x0
    // Both jump kinds use 32-bit displacements, so their sizes do not depend on the distance.
    as.jnz(ahead);                  // 0x1, six bytes
    as.jmp(back);                   // 0x7, five bytes
    as.movsd(Xmm(1), Const{42});    // 0xc, eight bytes
    as.jnz(back);                   // 0x14
    as.bind(ahead);
    as.ret();                       // 0x1a
    const std::size_t code_len = as.code().size();
    // 0x1b = 27 bytes, so the pool begins at 32, which is 0x20.
    ASSERT_EQ(code_len, 0x1bu);
    const std::vector<std::uint8_t> bytes = std::move(as).finish_chunk();
    std::vector<std::string> text, targets;
    for (const auto& d : disassemble(bytes, code_len)) {
        text.push_back(d.text);
        if (!d.comment.empty()) targets.push_back(d.comment);
    }
    // objdump writes jump targets into the text itself, so only the movsd leaves a comment: 0x20,
    // reached by displacement 0xc from the instruction's end at 0x14.
    EXPECT_EQ(text, (std::vector<std::string>{"ret", "jne 0x1a", "jmp 0x0", "movsd 0xc(%rip),%xmm1", "jne 0x0",
                                              "ret"}));
    EXPECT_EQ(targets, (std::vector<std::string>{hex(0x20)}));
}

// ---- Invariants ----------------------------------------------------------------

TEST(AssemblerInvariants, FatalMessages) {
    struct Case {
        const char* message;
        std::function<void()> f;
    };
    // "<no panic>" is what panic_text gives when f returns normally, so the first row shows
    // 0x7FFFFFFF accepted while 0x80000000 just above it is rejected.
    const Case cases[] = {
        {"<no panic>", [] { (void)Mem::work(0x7FFFFFFF); }},
        {"work array offset fits i32", [] { (void)Mem::work(0x80000000ull); }},
        {"work array offset fits i32", [] { (void)Mem::inputs(~0ull); }},
        {"work array offset fits i32",
         [] {
             ChunkAssembler as = chunk();
             // Addresses handed to host calls are checked against the same limit as Mem offsets.
             as.load_host_arg(Gpr::Rcx, HostArg::work_address(0x80000000ull));
         }},
        {"float arguments fit the registers",
         [] {
             ChunkAssembler as = chunk();
             std::vector<HostArg> args(4, HostArg::immediate(0));
             // The fifth argument would go on the stack, and floating arguments are taken only in
             // register positions.
             args.push_back(HostArg::floating(Vec(4)));
             as.emit_host_call(kOther, args);
         }},
        {"four lanes need AVX", [] { (void)ChunkAssembler(Lanes::Four, std::vector<std::uint64_t>{}, kSse41); }},
        {"register numbers are 0 to 15", [] { (void)Xmm(16); }},
        {"two-lane arithmetic takes register operands",
         [] {
             ChunkAssembler as = chunk(kAvx, Lanes::Two);
             // The same call is accepted at one lane as a scalar memory form and at four lanes as
             // vaddpd with a ymm memory operand, as the lane cases show.
             as.arith_mem(Arith::Add, Vec(2), Vec(3), Mem::work(0));
         }},
        {"a reversed subtraction or division does not write its scratch register xmm0",
         [] {
             ChunkAssembler as = chunk(kSse2);
             // Without AVX a reversed Sub goes through xmm0, so a destination of xmm0 is refused.
             as.arith_rr(Arith::Sub, Vec(0), Vec(3), Vec(0));
         }},
        {"a comparison operand is not its mask register xmm0",
         [] {
             ChunkAssembler as = chunk(kAvx, Lanes::Two);
             // Only the second operand is refused: the lane cases accept cmp_mask with xmm0 as its
             // first operand.
             as.cmp_mask(Vec(3), Vec(0), Predicate::Lt);
         }},
        {"a blend does not overwrite its else operand",
         [] {
             ChunkAssembler as = chunk(kAvx);
             // blend(then, else, d) with d equal to else is refused, even with the AVX flags set.
             as.blend(Vec(3), Vec(4), Vec(4));
         }},
        {"an inline fmod needs FMA, AVX and SSE4.1",
         [] {
             // kAvx sets only two flags; kFma also sets the third.
             ChunkAssembler as = chunk(kAvx);
             (void)as.fmod(Vec(6), Vec(2), Vec(3), Vec(4), Vec(5));
         }},
        {"fmod's registers are not its scratch registers xmm0 and xmm1",
         [] {
             // a is placed in xmm1, which the fast sequence uses for its masked copy of b.
             ChunkAssembler as = chunk(CpuFlags{true, true, true}, Lanes::Two);
             (void)as.fmod(Vec(6), Vec(1), Vec(3), Vec(4), Vec(5));
         }},
        {"fmod's result and temporaries are registers of their own",
         [] {
             // The fifth register, a temporary, equals a (v2).
             ChunkAssembler as = chunk(CpuFlags{true, true, true}, Lanes::Four);
             (void)as.fmod(Vec(6), Vec(2), Vec(3), Vec(4), Vec(2));
         }},
        {"fmod's result and temporaries are registers of their own",
         [] {
             // The fourth register, a temporary, equals the result v6.
             ChunkAssembler as = chunk(CpuFlags{true, true, true});
             (void)as.fmod(Vec(6), Vec(2), Vec(3), Vec(6), Vec(5));
         }},
        {"a jump's label is bound",
         [] {
             Assembler as;
             // The label is never bound; the panic comes by the time finish_chunk runs.
             as.jmp(as.new_label());
             (void)std::move(as).finish_chunk();
         }},
        {"a label is bound once",
         [] {
             Assembler as;
             const Label l = as.new_label();
             as.bind(l);
             // The second bind of the same label.
             as.bind(l);
         }},
        {"a label of this assembler",
         [] {
             Assembler as;
             // A fresh Assembler has created no labels, so Label{0} cannot come from it.
             as.jnz(Label{0});
         }},
        {"a float argument is not in the register of an earlier argument",
         [] {
             ChunkAssembler as = chunk();
             // The first argument must move from xmm5 into xmm0 while the second still sits in
             // xmm0 and must reach xmm1, so moving them in order would lose it.
             const HostArg args[] = {HostArg::floating(Vec(5)), HostArg::floating(Vec(0))};
             as.emit_host_call(kOther, args);
         }},
    };
    // panic_text runs f and returns the message of the panic it catches.
    for (const Case& c : cases) EXPECT_EQ(panic_text(c.f), c.message);
}

}  // namespace
}  // namespace kelto::jit
