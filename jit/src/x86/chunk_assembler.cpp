#include "x86/chunk_assembler.h"

#include <algorithm>
#include <iterator>

#include "base/fatal.h"

namespace kelto::jit {
namespace {

// The mask register of comparisons and blends, and the zero of select_nonzero.
constexpr Vec kXmm0(0);
constexpr Vec kXmm1(1);

// Bit patterns of fmod's sequence.
constexpr std::uint64_t kMagnitudeBits = 0x7FFFFFFFFFFFFFFFull;
constexpr std::uint64_t kSignBit = 0x8000000000000000ull;
constexpr std::uint64_t kTwoTo52 = 0x4330000000000000ull;
constexpr std::uint64_t kInfinity = 0x7FF0000000000000ull;

// The registers a host call destroys that the allocator hands out: xmm2-xmm5,
// and with four lanes every upper half too, so ymm2-ymm15.
constexpr unsigned kFirstAllocated = 2;
constexpr unsigned kVolatileEnd = 6;
constexpr unsigned kAllocatedEnd = 16;

// The argument registers of the first four positions.
constexpr Gpr kArgGprs[4] = {Gpr::Rcx, Gpr::Rdx, Gpr::R8, Gpr::R9};

// Saved in push order by the prologue, popped in reverse by the epilogue.
constexpr Gpr kSavedGprs[5] = {Gpr::Rbx, Gpr::R12, Gpr::R13, Gpr::R14, Gpr::R15};
constexpr unsigned kFirstSavedXmm = 6;
constexpr unsigned kSavedXmms = 10;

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
    static const LogicForms kForms[] = {
        {&A::andpd, &A::vandpd, &A::vandpd},
        {&A::andnpd, &A::vandnpd, &A::vandnpd},
        {&A::orpd, &A::vorpd, &A::vorpd},
        {&A::xorpd, &A::vxorpd, &A::vxorpd},
    };
    return kForms[static_cast<int>(op)];
}

}  // namespace

ChunkAssembler ChunkAssembler::create(Lanes lanes, std::span<const std::uint64_t> host_functions) {
    return ChunkAssembler(lanes, host_functions, cpu_flags());
}

ChunkAssembler::ChunkAssembler(Lanes lanes, std::span<const std::uint64_t> host_functions, CpuFlags flags)
    : as_(lanes == Lanes::Four ? PoolEntry::Ymm : PoolEntry::Xmm), flags_(flags), lanes_(lanes) {
    if (lanes == Lanes::Four && !flags.avx) fatal("four lanes need AVX");
    preloaded_.assign(host_functions.begin(), host_functions.begin() + std::min<std::size_t>(2, host_functions.size()));
}

std::vector<std::uint8_t> ChunkAssembler::finish_chunk() && { return std::move(as_).finish_chunk(); }

// ---- Frame and host calls ------------------------------------------------------

void ChunkAssembler::emit_prologue() {
    as_.push(Gpr::Rbp);
    as_.mov(Gpr::Rbp, Gpr::Rsp);
    for (Gpr r : kSavedGprs) as_.push(r);
    as_.sub_rsp(kXmmSaveArea);
    for (unsigned i = 0; i < kSavedXmms; ++i) as_.movdqu(StackSlot{16 * i}, Xmm(kFirstSavedXmm + i));
    as_.mov(Gpr::Rbx, Gpr::Rcx);
    as_.mov(Gpr::R13, Gpr::Rdx);
    as_.mov(Gpr::R14, Gpr::R8);
    if (preloaded_.size() > 0) as_.mov_imm(Gpr::R12, preloaded_[0]);
    if (preloaded_.size() > 1) as_.mov_imm(Gpr::R15, preloaded_[1]);
}

void ChunkAssembler::emit_epilogue() {
    if (lanes_ == Lanes::Four) as_.vzeroupper();
    for (unsigned i = 0; i < kSavedXmms; ++i) as_.movdqu(Xmm(kFirstSavedXmm + i), StackSlot{16 * i});
    as_.add_rsp(kXmmSaveArea);
    for (auto r = std::rbegin(kSavedGprs); r != std::rend(kSavedGprs); ++r) as_.pop(*r);
    as_.pop(Gpr::Rbp);
    as_.ret();
}

void ChunkAssembler::prefetch_code_ahead(std::uint32_t bytes) { as_.prefetcht1(CodeAhead{bytes}); }

void ChunkAssembler::load_host_arg(Gpr r, const HostArg& arg) {
    switch (arg.kind) {
        case HostArg::Kind::Immediate:
            as_.mov_imm(r, arg.value);
            return;
        case HostArg::Kind::WorkAddress:
            as_.lea(r, Mem::work(arg.value));
            return;
        case HostArg::Kind::InputAddress:
            as_.lea(r, Mem::inputs(arg.value));
            return;
        case HostArg::Kind::Context:
            as_.mov(r, Gpr::R14);
            return;
        case HostArg::Kind::Float:
            break;
    }
    fatal("float arguments go in vector registers");
}

void ChunkAssembler::emit_host_call(std::uint64_t function, std::span<const HostArg> args) {
    const std::uint64_t n = args.size();
    // 32 bytes of shadow space plus the stack arguments, rounded to keep rsp 16-aligned.
    const std::uint64_t frame = ((n > 4 ? n - 4 : 0) * 8 + 47) & ~std::uint64_t{15};
    if (frame > 0x7FFFFFFFu) fatal("host call arguments fit the stack frame");
    as_.sub_rsp(static_cast<std::uint32_t>(frame));
    for (std::uint64_t i = 0; i < n; ++i) {
        const HostArg& arg = args[i];
        if (arg.kind == HostArg::Kind::Float) {
            if (i >= 4) fatal("float arguments fit the registers");
            const std::uint64_t src = arg.value;
            if (src > 15) fatal("register numbers are 0 to 15");
            // Arguments move in position order: xmm j of an earlier float
            // position j that was copied into no longer holds its old value.
            if (src < i && args[src].kind == HostArg::Kind::Float && args[src].value != src) {
                fatal("a float argument is not in the register of an earlier argument");
            }
            if (src != i) copy(Vec(static_cast<unsigned>(i)), Vec(static_cast<unsigned>(src)));
            continue;
        }
        if (i < 4) {
            load_host_arg(kArgGprs[i], arg);
        } else {
            load_host_arg(Gpr::Rax, arg);
            as_.mov(StackSlot{static_cast<std::uint32_t>(8 * i)}, Gpr::Rax);
        }
    }
    if (lanes_ == Lanes::Four) as_.vzeroupper();
    if (preloaded_.size() > 0 && function == preloaded_[0]) {
        as_.call(Gpr::R12);
    } else if (preloaded_.size() > 1 && function == preloaded_[1]) {
        as_.call(Gpr::R15);
    } else {
        as_.mov_imm(Gpr::Rax, function);
        as_.call(Gpr::Rax);
    }
    as_.add_rsp(static_cast<std::uint32_t>(frame));
}

// ---- Lane operations -------------------------------------------------------------

void ChunkAssembler::copy(Vec d, Vec s) {
    if (lanes_ == Lanes::Four) {
        as_.vmovapd(Ymm(d), Ymm(s));
    } else {
        as_.movapd(Xmm(d), Xmm(s));
    }
}

void ChunkAssembler::zero(Vec r) {
    if (lanes_ == Lanes::Four) {
        as_.vxorpd(Ymm(r), Ymm(r), Ymm(r));
    } else {
        as_.xorpd(Xmm(r), Xmm(r));
    }
}

void ChunkAssembler::load_mem(Vec r, Mem m) {
    switch (lanes_) {
        case Lanes::One: as_.movsd(Xmm(r), m); return;
        case Lanes::Two: as_.movupd(Xmm(r), m); return;
        case Lanes::Four: as_.vmovupd(Ymm(r), m); return;
    }
}

void ChunkAssembler::store_mem(Mem m, Vec r) {
    switch (lanes_) {
        case Lanes::One: as_.movsd(m, Xmm(r)); return;
        case Lanes::Two: as_.movupd(m, Xmm(r)); return;
        case Lanes::Four: as_.vmovupd(m, Ymm(r)); return;
    }
}

void ChunkAssembler::load_scalar(Vec r, Mem m) {
    if (lanes_ == Lanes::Four) {
        as_.vmovsd(Xmm(r), m);
    } else {
        as_.movsd(Xmm(r), m);
    }
}

void ChunkAssembler::store_scalar(Mem m, Vec r) {
    if (lanes_ == Lanes::Four) {
        as_.vmovsd(m, Xmm(r));
    } else {
        as_.movsd(m, Xmm(r));
    }
}

void ChunkAssembler::load_const(Vec r, std::uint64_t bits) {
    if (bits == 0) {
        zero(r);
        return;
    }
    switch (lanes_) {
        case Lanes::One: as_.movsd(Xmm(r), Const{bits}); return;
        case Lanes::Two: as_.movapd(Xmm(r), Const{bits}); return;
        case Lanes::Four: as_.vmovupd(Ymm(r), Const{bits}); return;
    }
}

void ChunkAssembler::arith_rr(Arith op, Vec d, Vec a, Vec b) {
    const ArithForms& f = arith_forms(op);
    if (lanes_ == Lanes::Four) {
        (as_.*f.vpd_ymm)(Ymm(d), Ymm(a), Ymm(b));
        return;
    }
    const bool one = lanes_ == Lanes::One;
    if (flags_.avx) {
        (as_.*(one ? f.vsd : f.vpd))(Xmm(d), Xmm(a), Xmm(b));
        return;
    }
    auto two_operand = [&](Vec dst, Vec src) { (as_.*(one ? f.sd : f.pd))(Xmm(dst), Xmm(src)); };
    if (d == b && d != a) {
        if (op == Arith::Add || op == Arith::Mul) {
            two_operand(d, a);
            return;
        }
        // a - d and a / d: the destination is the second source, so the
        // difference is formed in xmm0, which therefore may not hold it.
        if (d == kXmm0) fatal("a reversed subtraction or division does not write its scratch register xmm0");
        if (a != kXmm0) as_.movapd(Xmm(kXmm0), Xmm(a));
        two_operand(kXmm0, d);
        as_.movapd(Xmm(d), Xmm(kXmm0));
        return;
    }
    if (d != a) as_.movapd(Xmm(d), Xmm(a));
    two_operand(d, b);
}

void ChunkAssembler::arith_mem(Arith op, Vec d, Vec a, Mem m) {
    const ArithForms& f = arith_forms(op);
    switch (lanes_) {
        case Lanes::Four:
            (as_.*f.vpd_ymm_mem)(Ymm(d), Ymm(a), m);
            return;
        case Lanes::Two:
            fatal("two-lane arithmetic takes register operands");
        case Lanes::One:
            if (flags_.avx) {
                (as_.*f.vsd_mem)(Xmm(d), Xmm(a), m);
            } else {
                if (d != a) as_.movapd(Xmm(d), Xmm(a));
                (as_.*f.sd_mem)(Xmm(d), m);
            }
            return;
    }
}

void ChunkAssembler::pd_op_const(Logic op, Vec d, Vec s, std::uint64_t bits) {
    const LogicForms& f = logic_forms(op);
    if (lanes_ == Lanes::Four) {
        (as_.*f.vpd_ymm)(Ymm(d), Ymm(s), Const{bits});
    } else if (flags_.avx) {
        (as_.*f.vpd)(Xmm(d), Xmm(s), Const{bits});
    } else {
        if (d != s) as_.movapd(Xmm(d), Xmm(s));
        (as_.*f.pd)(Xmm(d), Const{bits});
    }
}

void ChunkAssembler::sqrt(Vec d, Vec s) {
    switch (lanes_) {
        case Lanes::One: as_.sqrtsd(Xmm(d), Xmm(s)); return;
        case Lanes::Two: as_.sqrtpd(Xmm(d), Xmm(s)); return;
        case Lanes::Four: as_.vsqrtpd(Ymm(d), Ymm(s)); return;
    }
}

bool ChunkAssembler::round_rr(Round mode, Vec d, Vec s) {
    if (!flags_.sse41) return false;
    switch (lanes_) {
        case Lanes::One: as_.roundsd(Xmm(d), Xmm(s), mode); break;
        case Lanes::Two: as_.roundpd(Xmm(d), Xmm(s), mode); break;
        case Lanes::Four: as_.vroundpd(Ymm(d), Ymm(s), mode); break;
    }
    return true;
}

void ChunkAssembler::cmp_mask(Vec a, Vec b, Predicate predicate) {
    // Without AVX the mask is formed in xmm0 over a copy of a, which would
    // overwrite b there; checked in every form, like blend's operands.
    if (b == kXmm0 && a != kXmm0) fatal("a comparison operand is not its mask register xmm0");
    if (lanes_ == Lanes::Four) {
        as_.vcmppd(Ymm(kXmm0), Ymm(a), Ymm(b), predicate);
    } else if (flags_.avx) {
        if (lanes_ == Lanes::One) {
            as_.vcmpsd(Xmm(kXmm0), Xmm(a), Xmm(b), predicate);
        } else {
            as_.vcmppd(Xmm(kXmm0), Xmm(a), Xmm(b), predicate);
        }
    } else {
        if (a != kXmm0) as_.movapd(Xmm(kXmm0), Xmm(a));
        if (lanes_ == Lanes::One) {
            as_.cmpsd(Xmm(kXmm0), Xmm(b), predicate);
        } else {
            as_.cmppd(Xmm(kXmm0), Xmm(b), predicate);
        }
    }
}

void ChunkAssembler::blend(Vec then, Vec otherwise, Vec d) {
    // Checked in every form, so an emitter that breaks these rules fails on
    // any processor and not only on those without AVX.
    if (then == kXmm0 || otherwise == kXmm0 || d == kXmm0) fatal("blend operands are not its mask register xmm0");
    if (d == otherwise && d != then) fatal("a blend does not overwrite its else operand");
    if (lanes_ == Lanes::Four) {
        as_.vblendvpd(Ymm(d), Ymm(otherwise), Ymm(then));
    } else if (flags_.avx) {
        as_.vblendvpd(Xmm(d), Xmm(otherwise), Xmm(then));
    } else {
        if (d != then) as_.movapd(Xmm(d), Xmm(then));
        as_.andpd(Xmm(d), Xmm(kXmm0));
        as_.andnpd(Xmm(kXmm0), Xmm(otherwise));
        as_.orpd(Xmm(d), Xmm(kXmm0));
    }
}

void ChunkAssembler::cmp_select(CmpKind kind, Vec a, Vec b, Vec then, Vec otherwise, Vec d) {
    // The mask is `second predicate first`: Gt is b < a, Lt is a < b, ...
    Vec first = a, second = b;
    Predicate p = Predicate::Eq;
    switch (kind) {
        case CmpKind::Gt: p = Predicate::Lt; break;
        case CmpKind::Ge: p = Predicate::Le; break;
        case CmpKind::Lt: first = b, second = a, p = Predicate::Lt; break;
        case CmpKind::Le: first = b, second = a, p = Predicate::Le; break;
        case CmpKind::Eq: first = b, second = a, p = Predicate::Eq; break;
        case CmpKind::Ne: first = b, second = a, p = Predicate::Neq; break;
    }
    cmp_mask(second, first, p);
    blend(then, otherwise, d);
}

void ChunkAssembler::select_nonzero(Vec cond, Vec then, Vec otherwise, Vec d) {
    if (cond == kXmm1 || then == kXmm1 || otherwise == kXmm1) fatal("select operands are not its zero register xmm1");
    zero(kXmm1);
    cmp_mask(cond, kXmm1, Predicate::Neq);
    blend(then, otherwise, d);
}

// ---- Inline fmod ---------------------------------------------------------------

void ChunkAssembler::vex_cmp_const(Vec d, Vec a, std::uint64_t bits, Predicate p) {
    switch (lanes_) {
        case Lanes::One: as_.vcmpsd(Xmm(d), Xmm(a), Const{bits}, p); return;
        case Lanes::Two: as_.vcmppd(Xmm(d), Xmm(a), Const{bits}, p); return;
        case Lanes::Four: as_.vcmppd(Ymm(d), Ymm(a), Const{bits}, p); return;
    }
}

void ChunkAssembler::vex_or(Vec d, Vec a, Vec b) {
    if (lanes_ == Lanes::Four) {
        as_.vorpd(Ymm(d), Ymm(a), Ymm(b));
    } else {
        as_.vorpd(Xmm(d), Xmm(a), Xmm(b));
    }
}

void ChunkAssembler::vex_trunc(Vec d, Vec s) {
    switch (lanes_) {
        case Lanes::One: as_.vroundsd(Xmm(d), Xmm(s), Xmm(s), Round::Trunc); return;
        case Lanes::Two: as_.vroundpd(Xmm(d), Xmm(s), Round::Trunc); return;
        case Lanes::Four: as_.vroundpd(Ymm(d), Ymm(s), Round::Trunc); return;
    }
}

void ChunkAssembler::vex_fnmadd231(Vec d, Vec a, Vec b) {
    switch (lanes_) {
        case Lanes::One: as_.vfnmadd231sd(Xmm(d), Xmm(a), Xmm(b)); return;
        case Lanes::Two: as_.vfnmadd231pd(Xmm(d), Xmm(a), Xmm(b)); return;
        case Lanes::Four: as_.vfnmadd231pd(Ymm(d), Ymm(a), Ymm(b)); return;
    }
}

// With q = x / y rounded and n = trunc of the true quotient below 2^52, q
// rounds monotonically to n or n + 1 (both representable), so t is one of
// them. x - n y is fmod(x, y) and x - (n + 1) y is fmod - y: both are
// multiples of y's quantum below y in magnitude, so representable, and the
// fused multiply-add gives them exactly. An exact zero comes out +0.0, never
// -0.0, so r's sign bit says whether y must be added back; then a's sign bit
// is OR'ed in, as fmod keeps the dividend's sign, zeros included.
FmodSite ChunkAssembler::fmod(Vec d, Vec a, Vec b, Vec t, Vec u) {
    if (!fmod_inline(flags_)) fatal("an inline fmod needs FMA, AVX and SSE4.1");
    for (Vec r : {a, b, d, t, u}) {
        if (r == kXmm0 || r == kXmm1) fatal("fmod's registers are not its scratch registers xmm0 and xmm1");
    }
    for (Vec r : {d, t, u}) {
        if (r == a || r == b) fatal("fmod's result and temporaries are registers of their own");
    }
    if (d == t || d == u || t == u) fatal("fmod's result and temporaries are registers of their own");
    const FmodSite site{d, a, b, as_.new_label(), as_.new_label()};
    const Vec x = kXmm0, y = kXmm1;
    pd_op_const(Logic::And, x, a, kMagnitudeBits);
    pd_op_const(Logic::And, y, b, kMagnitudeBits);
    arith_rr(Arith::Div, t, x, y);
    // NLT is unordered: a NaN quotient or divisor needs the host as well.
    vex_cmp_const(d, t, kTwoTo52, Predicate::Nlt);
    vex_cmp_const(u, y, kInfinity, Predicate::Nlt);
    vex_or(d, d, u);
    if (lanes_ == Lanes::Four) {
        as_.vmovmskpd(Gpr::Rax, Ymm(d));
    } else {
        as_.vmovmskpd(Gpr::Rax, Xmm(d));
    }
    // One lane's upper bit is whatever the register held above it.
    as_.test_imm(Gpr::Rax, (1u << static_cast<unsigned>(lanes_)) - 1);
    as_.jnz(site.slow);
    vex_trunc(t, t);
    vex_fnmadd231(x, t, y);
    arith_rr(Arith::Add, t, x, y);
    // The blend's mask is xmm0 itself: r's sign bit.
    if (lanes_ == Lanes::Four) {
        as_.vblendvpd(Ymm(d), Ymm(x), Ymm(t));
    } else {
        as_.vblendvpd(Xmm(d), Xmm(x), Xmm(t));
    }
    pd_op_const(Logic::And, u, a, kSignBit);
    vex_or(d, d, u);
    as_.bind(site.resume);
    return site;
}

std::uint64_t ChunkAssembler::fmod_staging_words(Lanes lanes) {
    const std::uint64_t saved = (lanes == Lanes::Four ? kAllocatedEnd : kVolatileEnd) - kFirstAllocated;
    // The saved registers, then a, b and the results, a register's lanes each.
    return static_cast<std::uint64_t>(lanes) * (saved + 3);
}

void ChunkAssembler::fmod_slow_path(const FmodSite& site, std::uint64_t function, std::uint64_t code,
                                    std::uint64_t staging) {
    const std::uint64_t width = static_cast<std::uint64_t>(lanes_);
    const unsigned end = lanes_ == Lanes::Four ? kAllocatedEnd : kVolatileEnd;
    const std::uint64_t a_words = width * (end - kFirstAllocated);
    const std::uint64_t b_words = a_words + width;
    const std::uint64_t results = b_words + width;
    auto word = [&](std::uint64_t w) { return Mem::work(staging + 8 * w); };
    const Vec b_arg(2);  // the second float argument's register, saved with the others
    as_.bind(site.slow);
    for (unsigned r = kFirstAllocated; r < end; ++r) store_mem(word(width * (r - kFirstAllocated)), Vec(r));
    store_mem(word(a_words), site.a);
    store_mem(word(b_words), site.b);
    const HostArg args[] = {HostArg::immediate(code), HostArg::floating(kXmm1), HostArg::floating(b_arg)};
    for (std::uint64_t l = 0; l < width; ++l) {
        load_scalar(kXmm1, word(a_words + l));
        load_scalar(b_arg, word(b_words + l));
        emit_host_call(function, args);
        store_scalar(word(results + l), kXmm0);
    }
    for (unsigned r = kFirstAllocated; r < end; ++r) load_mem(Vec(r), word(width * (r - kFirstAllocated)));
    load_mem(site.d, word(results));
    as_.jmp(site.resume);
}

}  // namespace kelto::jit
