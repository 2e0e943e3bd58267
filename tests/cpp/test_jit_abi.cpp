// Generated code against the Windows x64 convention, run for real.
//
// A wrapper written in assembly fills every register the convention
// preserves (rbx, rbp, rsi, rdi, r12-r15, all of xmm6-xmm15) with sentinels,
// calls a chunk and records them afterwards. The chunks use those registers
// and call ms_abi callbacks through the host-call sequence; the callbacks
// record their arguments and the stack alignment they see, and call a plain
// function that clobbers every register the ordinary convention lets it, so
// the compiler's own saving of rsi, rdi and xmm6-xmm15 is exercised as well.
// The lane operations with a defined numeric outcome run here too.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "x86/abi.h"
#include "x86/chunk_assembler.h"
#include "x86/executable_memory.h"

// (entry, work, inputs, context, after, sentinels): after[0..8) general
// registers rbx, rbp, rsi, rdi, r12-r15, after[8..28) xmm6-xmm15 (two
// quadwords each), after[28] rsp before the call, after[29] rsp after it.
// sentinels has the same layout for the first 28 words.
extern "C" void kelto_test_call_with_sentinels(kelto::jit::ChunkEntry entry, double* work, const double* inputs,
                                               const void* context, std::uint64_t* after,
                                               const std::uint64_t* sentinels);
// Overwrites every register the System V convention lets a callee clobber.
extern "C" void kelto_test_clobber_volatiles();

// Bridges the System V call from C++ into the Windows x64 convention the chunk uses. It saves the
// caller's rbx, rbp and r12-r15 plus the `after` pointer in r8, then moves the chunk arguments
// into rcx, rdx and r8 and the entry into r11. It loads the sentinels and reserves 32 bytes of
// shadow space. Six pushes after rbp leave rsp 16-aligned at the call. The `after` pointer is
// reread from the stack afterwards because the Windows convention lets the chunk clobber r8.
__asm__(R"(
    .pushsection .text
    .globl kelto_test_call_with_sentinels
    .type kelto_test_call_with_sentinels, @function
kelto_test_call_with_sentinels:
    push %rbp
    mov %rsp, %rbp
    push %rbx
    push %r12
    push %r13
    push %r14
    push %r15
    push %r8
    mov %rsp, 224(%r8)
    mov %rdi, %r11
    mov %rcx, %r8
    mov %rsi, %rcx
    movdqu 64(%r9), %xmm6
    movdqu 80(%r9), %xmm7
    movdqu 96(%r9), %xmm8
    movdqu 112(%r9), %xmm9
    movdqu 128(%r9), %xmm10
    movdqu 144(%r9), %xmm11
    movdqu 160(%r9), %xmm12
    movdqu 176(%r9), %xmm13
    movdqu 192(%r9), %xmm14
    movdqu 208(%r9), %xmm15
    mov 0(%r9), %rbx
    mov 8(%r9), %rbp
    mov 16(%r9), %rsi
    mov 24(%r9), %rdi
    mov 32(%r9), %r12
    mov 40(%r9), %r13
    mov 48(%r9), %r14
    mov 56(%r9), %r15
    sub $32, %rsp
    call *%r11
    add $32, %rsp
    mov (%rsp), %rax
    mov %rbx, 0(%rax)
    mov %rbp, 8(%rax)
    mov %rsi, 16(%rax)
    mov %rdi, 24(%rax)
    mov %r12, 32(%rax)
    mov %r13, 40(%rax)
    mov %r14, 48(%rax)
    mov %r15, 56(%rax)
    movdqu %xmm6, 64(%rax)
    movdqu %xmm7, 80(%rax)
    movdqu %xmm8, 96(%rax)
    movdqu %xmm9, 112(%rax)
    movdqu %xmm10, 128(%rax)
    movdqu %xmm11, 144(%rax)
    movdqu %xmm12, 160(%rax)
    movdqu %xmm13, 176(%rax)
    movdqu %xmm14, 192(%rax)
    movdqu %xmm15, 208(%rax)
    mov %rsp, 232(%rax)
    pop %r8
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbx
    pop %rbp
    ret
    .size kelto_test_call_with_sentinels, .-kelto_test_call_with_sentinels

    .globl kelto_test_clobber_volatiles
    .type kelto_test_clobber_volatiles, @function
kelto_test_clobber_volatiles:
    mov $0x5a5a5a5a5a5a5a5a, %rax
    mov %rax, %rsi
    mov %rax, %rdi
    mov %rax, %rcx
    mov %rax, %rdx
    mov %rax, %r8
    mov %rax, %r9
    mov %rax, %r10
    mov %rax, %r11
    movq %rax, %xmm0
    punpcklqdq %xmm0, %xmm0
    movdqa %xmm0, %xmm1
    movdqa %xmm0, %xmm2
    movdqa %xmm0, %xmm3
    movdqa %xmm0, %xmm4
    movdqa %xmm0, %xmm5
    movdqa %xmm0, %xmm6
    movdqa %xmm0, %xmm7
    movdqa %xmm0, %xmm8
    movdqa %xmm0, %xmm9
    movdqa %xmm0, %xmm10
    movdqa %xmm0, %xmm11
    movdqa %xmm0, %xmm12
    movdqa %xmm0, %xmm13
    movdqa %xmm0, %xmm14
    movdqa %xmm0, %xmm15
    ret
    .size kelto_test_clobber_volatiles, .-kelto_test_clobber_volatiles
    .popsection
)");

namespace kelto::jit {
namespace {

// 8 general registers, 20 xmm quadwords (xmm6-xmm15, two each) and the rsp words before and after
// the call: 8 + 20 + 2.
constexpr std::size_t kAfterWords = 30;

struct Registers {
    // Zeroed, so the two rsp words of the sentinel copy stay 0; only the first 28 are compared
    // against.
    std::uint64_t words[kAfterWords] = {};
};

Registers sentinels() {
    Registers s;
    // Distinct per word, so a register restored from the wrong save slot is caught: word 0 is
    // 0x1111111111111111, word 1 is 0x2222222222222223.
    for (std::size_t i = 0; i < 28; ++i) s.words[i] = 0x1111111111111111ull * ((i % 15) + 1) + i;
    return s;
}

// Runs `entry` through the wrapper and checks every preserved register and rsp.
void call_checked(ChunkEntry entry, double* work, const double* inputs, const void* context) {
    // Wanted values and recorded values share one layout, so index i compares the same register on
    // both sides.
    const Registers want = sentinels();
    Registers after;
    kelto_test_call_with_sentinels(entry, work, inputs, context, after.words, want.words);
    // Order matches the wrapper's stores at offsets 0 to 56.
    static const char* names[8] = {"rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(after.words[i], want.words[i]) << names[i];
    for (std::size_t i = 8; i < 28; ++i) {
        // Words 8 and 9 are xmm6's low and high quadwords, 10 and 11 are xmm7's, and so on.
        EXPECT_EQ(after.words[i], want.words[i]) << "xmm" << (6 + (i - 8) / 2) << " quadword " << (i % 2);
    }
    // Both were written at the same stack depth around the call, so any difference is stack left
    // unbalanced by the chunk.
    EXPECT_EQ(after.words[28], after.words[29]) << "rsp moved across the chunk";
}

ExecutableMemory place(ChunkAssembler&& as) {
    // finish_chunk takes the assembler as an rvalue, so `as` is consumed here.
    std::vector<std::uint8_t> code = std::move(as).finish_chunk();
    MemoryResult r = make_executable(code);
    // The allocator's message becomes the test failure text.
    if (!r.ok()) ADD_FAILURE() << r.error().message;
    return std::move(r.value());
}

// ---- Callbacks ------------------------------------------------------------------

struct Seen {
    // Callbacks append in call order, so one vector checks both the values and the sequence of
    // calls.
    std::vector<std::uint64_t> words;  // integer and pointer arguments in order
    std::vector<double> floats;
    // Starts true and is only ever and-ed, so a single misaligned callback makes it false for the
    // whole run.
    bool aligned = true;
    int calls = 0;
};
// Global so the plain-function callbacks can reach it; each test resets it before running a chunk.
Seen seen;

// The frame address is the callback's entry rsp - 8 (its pushed rbp): 16-aligned
// exactly when the caller's rsp was 16-aligned at the call instruction. A macro,
// so that it reads the callback's own frame.
#define FRAME_ALIGNED() (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) % 16 == 0)

__attribute__((noinline)) KELTO_MS_ABI double probe_unary(double x) {
    seen.aligned = seen.aligned && FRAME_ALIGNED();
    ++seen.calls;
    seen.floats.push_back(x);
    // Under the ms_abi attribute the compiler must save rsi, rdi and xmm6-xmm15 around this System
    // V call, or the chunk's kept values are lost.
    kelto_test_clobber_volatiles();
    // The chunk stores this result: input -4.25 comes back as -8.5 in work[20].
    return x * 2.0;
}

__attribute__((noinline)) KELTO_MS_ABI double probe_binary(std::uint64_t kind, double a, double b) {
    seen.aligned = seen.aligned && FRAME_ALIGNED();
    ++seen.calls;
    seen.words.push_back(kind);
    seen.floats.push_back(a);
    seen.floats.push_back(b);
    kelto_test_clobber_volatiles();
    // With xmm7 = 2.5 and xmm15 = 10.5 the chunk stores 2.5 - 10.5 into work[21].
    return a - b;
}

__attribute__((noinline)) KELTO_MS_ABI void probe_call(const void* context, const CallDescriptor* descriptor,
                                                       double* work, const double* inputs) {
    seen.aligned = seen.aligned && FRAME_ALIGNED();
    ++seen.calls;
    for (const void* p : {context, static_cast<const void*>(descriptor), static_cast<const void*>(work),
                          static_cast<const void*>(inputs)}) {
        seen.words.push_back(reinterpret_cast<std::uint64_t>(p));
    }
    kelto_test_clobber_volatiles();
}

__attribute__((noinline)) KELTO_MS_ABI void probe_batch(const void* context, const CallDescriptor* first,
                                                        std::uint64_t count, double* work, const double* inputs) {
    seen.aligned = seen.aligned && FRAME_ALIGNED();
    ++seen.calls;
    for (std::uint64_t w : {reinterpret_cast<std::uint64_t>(context), reinterpret_cast<std::uint64_t>(first), count,
                            reinterpret_cast<std::uint64_t>(work), reinterpret_cast<std::uint64_t>(inputs)}) {
        seen.words.push_back(w);
    }
    kelto_test_clobber_volatiles();
}

// Eight arguments, the shape with the largest frame (64 bytes): four in
// registers (one of them a float), four on the stack.
using ProbeEightFn = double(KELTO_MS_ABI*)(std::uint64_t, double, const double*, const double*, std::uint64_t,
                                           std::uint64_t, const void*, const double*);
__attribute__((noinline)) KELTO_MS_ABI double probe_eight(std::uint64_t a, double b, const double* c, const double* d,
                                                          std::uint64_t e, std::uint64_t f, const void* g,
                                                          const double* h) {
    seen.aligned = seen.aligned && FRAME_ALIGNED();
    ++seen.calls;
    for (std::uint64_t w : {a, reinterpret_cast<std::uint64_t>(c), reinterpret_cast<std::uint64_t>(d), e, f,
                            reinterpret_cast<std::uint64_t>(g), reinterpret_cast<std::uint64_t>(h)}) {
        seen.words.push_back(w);
    }
    seen.floats.push_back(b);
    kelto_test_clobber_volatiles();
    // xmm9 holds work[3] = 4.5, so work[22] receives 5.0.
    return b + 0.5;
}

// Three feature combinations, from no extensions to both.
CpuFlags flag_sets[] = {{false, false}, {true, false}, {true, true}};

std::vector<CpuFlags> runnable_flag_sets() {
    std::vector<CpuFlags> v;
    for (CpuFlags f : flag_sets) {
        // A set is kept only if every feature it asks for is reported by the running CPU, so
        // generated code never uses missing instructions.
        if ((!f.sse41 || cpu_features().sse41) && (!f.avx || cpu_features().avx)) v.push_back(f);
    }
    return v;
}

// ---- Frames and host calls --------------------------------------------------------

// A one-lane chunk that keeps values in xmm6-xmm15 across five host calls of
// 1 to 8 arguments (frames of 32, 48 and 64 bytes), two of them through the
// preloaded registers, and stores everything back.
TEST(ChunkAbi, HostCallsKeepTheConventionAndTheirArguments) {
    for (CpuFlags flags : runnable_flag_sets()) {
        seen = {};
        // Only unary and binary are handed to the assembler below; the other three are called by
        // address alone.
        const std::uint64_t unary = host_address(&probe_unary), binary = host_address(&probe_binary);
        const std::uint64_t call = host_address(&probe_call), batch = host_address(&probe_batch);
        // Cast to the eight-argument ms_abi pointer type before taking the address.
        const auto eight = reinterpret_cast<std::uint64_t>(static_cast<ProbeEightFn>(&probe_eight));
        const std::vector<std::uint64_t> hosts = {unary, binary};
        ChunkAssembler as(Lanes::One, hosts, flags);
        as.emit_prologue();
        // Work slots 0-9 into xmm6-xmm15, the values a chunk keeps across calls.
        for (unsigned i = 0; i < 10; ++i) as.load_mem(Vec(6 + i), Mem::work(8 * i));
        // inputs[0] = -4.25, the unary argument.
        as.load_mem(Vec(2), Mem::inputs(0));
        using A = HostArg;
        const A unary_args[] = {A::floating(Vec(2))};
        as.emit_host_call(unary, unary_args);
        // The result arrives in xmm0 and goes to work[20].
        as.store_mem(Mem::work(8 * 20), Vec(0));
        // The immediate 3 goes into the words record; xmm7 = work[1] = 2.5 and xmm15 = work[9] =
        // 10.5 go into the floats record.
        const A binary_args[] = {A::immediate(3), A::floating(Vec(7)), A::floating(Vec(15))};
        as.emit_host_call(binary, binary_args);
        as.store_mem(Mem::work(8 * 21), Vec(0));
        // Address arguments are byte offsets: 0 gives work.data() and inputs.
        const A call_args[] = {A::context(), A::immediate(0xDE5C), A::work_address(0), A::input_address(0)};
        as.emit_host_call(call, call_args);
        // Byte offsets 80 and 8 become work.data() + 10 and inputs + 1.
        const A batch_args[] = {A::context(), A::immediate(0xF1857), A::immediate(3), A::work_address(8 * 10),
                                A::input_address(8)};
        as.emit_host_call(batch, batch_args);
        // xmm9 = work[3] = 4.5; work offset 8 is work + 1, input offset 16 is inputs + 2, and
        // 0x1000 bytes is added raw to the work address.
        const A eight_args[] = {A::immediate(0x123456789ABull), A::floating(Vec(9)), A::work_address(8),
                                A::input_address(16), A::immediate(5), A::immediate(6),
                                A::context(), A::work_address(0x1000)};
        as.emit_host_call(eight, eight_args);
        as.store_mem(Mem::work(8 * 22), Vec(0));
        // work[30..39] receive xmm6-xmm15 after all five calls; a callback clobber that leaked
        // into these registers shows up here.
        for (unsigned i = 0; i < 10; ++i) as.store_mem(Mem::work(8 * (30 + i)), Vec(6 + i));
        as.emit_epilogue();
        ExecutableMemory code = place(std::move(as));

        std::vector<double> work(1024, 0.0);
        // Gives the kept registers the distinct values 1.5 through 10.5.
        for (unsigned i = 0; i < 10; ++i) work[i] = 1.5 + i;
        // Three entries because the eight-argument call passes the address of inputs[2].
        const double inputs[3] = {-4.25, 0.0, 0.0};
        int context_object = 0;
        call_checked(code.entry(0), work.data(), inputs, &context_object);

        const auto addr = [](const void* p) { return reinterpret_cast<std::uint64_t>(p); };
        const auto ctx = addr(&context_object);
        EXPECT_EQ(seen.calls, 5);
        EXPECT_TRUE(seen.aligned) << "a callback saw a misaligned stack";
        // Only unary, binary and eight record floats: -4.25, then 2.5 and 10.5, then 4.5.
        EXPECT_EQ(seen.floats, (std::vector<double>{-4.25, 2.5, 10.5, 4.5}));
        // probe_eight records its float separately, so its seven word arguments follow the batch
        // call's five.
        EXPECT_EQ(seen.words, (std::vector<std::uint64_t>{
                                  3,                                                                    // binary
                                  ctx, 0xDE5C, addr(work.data()), addr(inputs),                         // call
                                  ctx, 0xF1857, 3, addr(work.data() + 10), addr(inputs + 1),            // batch
                                  0x123456789ABull, addr(work.data() + 1), addr(inputs + 2), 5, 6, ctx,  // eight
                                  addr(work.data()) + 0x1000}));
        // -4.25 * 2.0 from probe_unary.
        EXPECT_EQ(work[20], -8.5);
        EXPECT_EQ(work[21], 2.5 - 10.5);
        EXPECT_EQ(work[22], 5.0);
        // Each kept register must still hold its preloaded value.
        for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(work[30 + i], 1.5 + i) << "xmm" << 6 + i << " across the calls";
    }
}

// Four lanes: ymm registers in the body, vzeroupper before calls and at exit.
TEST(ChunkAbi, FourLaneChunkKeepsTheConvention) {
    // Four lanes need ymm registers, so there is nothing to run without AVX.
    if (!cpu_features().avx) GTEST_SKIP() << "no AVX";
    seen = {};
    const std::uint64_t unary = host_address(&probe_unary);
    const std::vector<std::uint64_t> hosts = {unary};
    ChunkAssembler as(Lanes::Four, hosts, CpuFlags{true, true});
    as.emit_prologue();
    // Every register from 2 to 15 holds work[0..3] = {1, 2, 3, 4} across all four lanes.
    for (unsigned i = 2; i < 16; ++i) as.load_mem(Vec(i), Mem::work(0));
    // Doubles the lanes in place: {2, 4, 6, 8}.
    as.arith_rr(Arith::Add, Vec(9), Vec(9), Vec(9));
    // Byte 32 is work[4..7].
    as.store_mem(Mem::work(32), Vec(9));
    // A scalar load of work[1] = 2 is the unary argument.
    as.load_scalar(Vec(3), Mem::work(8));
    const HostArg args[] = {HostArg::floating(Vec(3))};
    as.emit_host_call(unary, args);
    // 2 * 2 = 4 is stored at byte 64, work[8].
    as.store_scalar(Mem::work(64), Vec(0));
    as.emit_epilogue();
    ExecutableMemory code = place(std::move(as));
    std::vector<double> work = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0};
    // Inputs alias work; the chunk reads only through the work pointer.
    call_checked(code.entry(0), work.data(), work.data(), nullptr);
    // The four doubled lanes followed by the callback result.
    EXPECT_EQ(std::vector<double>(work.begin() + 4, work.begin() + 9), (std::vector<double>{2, 4, 6, 8, 4}));
    EXPECT_TRUE(seen.aligned);
}

// ---- Lane operations with a numeric outcome ---------------------------------

// Runs one lane operation over inputs a (lanes values at [r13]) and b (at
// [r13 + 32]) into the work array, in the given width; registers as the
// emitters would have them.
std::vector<double> run_lanes(CpuFlags flags, Lanes lanes, const std::function<void(ChunkAssembler&)>& body,
                              const std::vector<double>& a, const std::vector<double>& b) {
    // No host calls, so the assembler gets an empty list.
    ChunkAssembler as(lanes, std::vector<std::uint64_t>{}, flags);
    as.emit_prologue();
    // Operand a is inputs[0..3] and b is inputs[4..7] (byte offset 32), each at most four lanes.
    as.load_mem(Vec(6), Mem::inputs(0));
    as.load_mem(Vec(7), Mem::inputs(32));
    body(as);
    // Each body must leave its result in Vec(8).
    as.store_mem(Mem::work(0), Vec(8));
    as.emit_epilogue();
    ExecutableMemory code = place(std::move(as));
    double inputs[8] = {};
    for (std::size_t i = 0; i < a.size(); ++i) inputs[i] = a[i];
    for (std::size_t i = 0; i < b.size(); ++i) inputs[4 + i] = b[i];
    // Filled with -123 before the run; lanes past the width are then cut off.
    std::vector<double> work(4, -123.0);
    // Called directly without the sentinel wrapper; this test checks values, not registers.
    code.entry(0)(work.data(), inputs, nullptr);
    // The Lanes value is used directly as the lane count.
    work.resize(static_cast<std::size_t>(lanes));
    return work;
}

std::vector<Lanes> lanes_for(CpuFlags flags) {
    std::vector<Lanes> v = {Lanes::One, Lanes::Two};
    // Four-lane code is generated only when AVX is available.
    if (flags.avx) v.push_back(Lanes::Four);
    return v;
}

// load_const takes raw bit patterns, and the bit comparisons below need the exact encoding.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

TEST(LaneOperations, ComparisonsSelectOneOrZeroAndNaNOnlySatisfiesNe) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Lanes: less, equal, NaN against 1.0, and -0.0 against 0.0.
    const std::vector<double> a = {1.0, 2.0, nan, -0.0}, b = {2.0, 2.0, 1.0, 0.0};
    struct Kind {
        CmpKind kind;
        bool (*oracle)(double, double);
    };
    const Kind kinds[] = {
        {CmpKind::Gt, [](double x, double y) { return x > y; }}, {CmpKind::Ge, [](double x, double y) { return x >= y; }},
        {CmpKind::Lt, [](double x, double y) { return x < y; }}, {CmpKind::Le, [](double x, double y) { return x <= y; }},
        {CmpKind::Eq, [](double x, double y) { return x == y; }}, {CmpKind::Ne, [](double x, double y) { return x != y; }},
    };
    for (CpuFlags flags : runnable_flag_sets()) {
        for (Lanes lanes : lanes_for(flags)) {
            for (const Kind& k : kinds) {
                auto body = [&](ChunkAssembler& as) {
                    as.load_const(Vec(2), bits(1.0));
                    as.zero(Vec(3));
                    // Compares Vec(6) with Vec(7) and picks Vec(2) = 1.0 or Vec(3) = 0.0 into
                    // Vec(8).
                    as.cmp_select(k.kind, Vec(6), Vec(7), Vec(2), Vec(3), Vec(8));
                };
                std::vector<double> got = run_lanes(flags, lanes, body, a, b);
                for (std::size_t j = 0; j < got.size(); ++j) {
                    // Lane 2 is 1.0 only for Ne; lane 3 is 1.0 for Eq, Ge and Le, since -0.0 ==
                    // 0.0.
                    EXPECT_EQ(got[j], k.oracle(a[j], b[j]) ? 1.0 : 0.0)
                        << "kind " << static_cast<int>(k.kind) << " lane " << j << " lanes "
                        << static_cast<int>(lanes) << " avx " << flags.avx;
                }
            }
        }
    }
}

TEST(LaneOperations, SelectNonzeroTakesElseOnlyForZeros) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both zeros select the else value; NaN counts as nonzero.
    const std::vector<double> cond = {-0.0, nan, 0.0, 3.0}, then = {10, 20, 30, 40};
    for (CpuFlags flags : runnable_flag_sets()) {
        for (Lanes lanes : lanes_for(flags)) {
            auto body = [](ChunkAssembler& as) {
                // Else value -1.0; the then values come from Vec(7).
                as.load_const(Vec(3), bits(-1.0));
                as.select_nonzero(Vec(6), Vec(7), Vec(3), Vec(8));
            };
            std::vector<double> got = run_lanes(flags, lanes, body, cond, then);
            const std::vector<double> want = {-1.0, 20, -1.0, 40};
            // The expected vector is cut to the lane count actually run.
            EXPECT_EQ(got, std::vector<double>(want.begin(), want.begin() + static_cast<long>(got.size())));
        }
    }
}

TEST(LaneOperations, ArithmeticIntoTheSecondSource) {
    // Lane 2 overflows to infinity for Mul and Div and lane 3 is inexact; the oracle does the same
    // IEEE operation, so the results still match exactly.
    const std::vector<double> a = {7.0, -1.5, 1e300, 0.1}, b = {2.0, 4.0, 1e-300, 0.3};
    struct Op {
        Arith op;
        double (*oracle)(double, double);
    };
    const Op ops[] = {{Arith::Add, [](double x, double y) { return x + y; }},
                      {Arith::Sub, [](double x, double y) { return x - y; }},
                      {Arith::Mul, [](double x, double y) { return x * y; }},
                      {Arith::Div, [](double x, double y) { return x / y; }}};
    for (CpuFlags flags : runnable_flag_sets()) {
        for (Lanes lanes : lanes_for(flags)) {
            for (const Op& o : ops) {
                // d = b: the reversed forms without AVX go through xmm0.
                auto body = [&](ChunkAssembler& as) {
                    // Making the destination equal to the second source is the case under test.
                    as.copy(Vec(8), Vec(7));
                    as.arith_rr(o.op, Vec(8), Vec(6), Vec(8));
                };
                std::vector<double> got = run_lanes(flags, lanes, body, a, b);
                for (std::size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j], o.oracle(a[j], b[j]));
            }
        }
    }
}

TEST(LaneOperations, MasksRoundingAndSquareRoot) {
    // -0.0 shows sign handling, and sqrt(-2.5) gives NaN.
    const std::vector<double> a = {-2.5, 2.5, -0.0, 9.0};
    struct Case {
        const char* name;
        bool needs_sse41;
        std::function<bool(ChunkAssembler&)> body;  // false: not available with these flags
        double (*oracle)(double);
    };
    const Case cases[] = {
        {"abs", false,
         [](ChunkAssembler& as) {
             // Clearing the sign bit gives fabs, including -0.0 to +0.0.
             as.pd_op_const(Logic::And, Vec(8), Vec(6), 0x7FFFFFFFFFFFFFFFull);
             return true;
         },
         [](double x) { return std::fabs(x); }},
        {"neg", false,
         [](ChunkAssembler& as) {
             // Flipping the sign bit negates, so -0.0 becomes +0.0.
             as.pd_op_const(Logic::Xor, Vec(8), Vec(6), 0x8000000000000000ull);
             return true;
         },
         [](double x) { return -x; }},
        {"floor", true, [](ChunkAssembler& as) { return as.round_rr(Round::Floor, Vec(8), Vec(6)); },
         [](double x) { return std::floor(x); }},
        {"ceil", true, [](ChunkAssembler& as) { return as.round_rr(Round::Ceil, Vec(8), Vec(6)); },
         [](double x) { return std::ceil(x); }},
        {"trunc", true, [](ChunkAssembler& as) { return as.round_rr(Round::Trunc, Vec(8), Vec(6)); },
         [](double x) { return std::trunc(x); }},
        {"sqrt", false,
         [](ChunkAssembler& as) {
             as.sqrt(Vec(8), Vec(6));
             return true;
         },
         [](double x) { return std::sqrt(x); }},
    };
    for (CpuFlags flags : runnable_flag_sets()) {
        for (Lanes lanes : lanes_for(flags)) {
            for (const Case& c : cases) {
                bool available = true;
                auto body = [&](ChunkAssembler& as) {
                    available = c.body(as);
                    // Vec(8) is still defined for the store when rounding is unavailable.
                    if (!available) as.zero(Vec(8));
                };
                std::vector<double> got = run_lanes(flags, lanes, body, a, {});
                // Rounding must be reported unavailable exactly when SSE4.1 is absent.
                EXPECT_EQ(available, flags.sse41 || !c.needs_sse41) << c.name;
                if (!available) continue;
                for (std::size_t j = 0; j < got.size(); ++j) {
                    const double want = c.oracle(a[j]);
                    // NaN payloads may differ, so only NaN-ness is compared.
                    if (std::isnan(want)) {
                        EXPECT_TRUE(std::isnan(got[j])) << c.name;
                    } else {
                        // Bit equality separates -0.0 from +0.0, which EXPECT_EQ on doubles would
                        // accept.
                        EXPECT_EQ(bits(got[j]), bits(want)) << c.name << " lane " << j;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace kelto::jit
