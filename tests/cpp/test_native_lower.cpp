// Lowering of tapes to backend operations, the use lists and live ranges, and
// which ops need a host function.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "semantics/epilogue.h"
#include "tape/compiled_body.h"
#include "codegen/ir.h"
#include "random_tape.h"
#include "tape_builder.h"

namespace kelto {
namespace {

using namespace kelto::testing;
using jit::IrKind;
using jit::IrOp;

// Collects the kinds of a lowering in op order, so a whole lowering can be checked with one vector
// comparison.
std::vector<IrKind> kinds(const std::vector<IrOp>& ops) {
    std::vector<IrKind> out;
    for (const IrOp& op : ops) out.push_back(op.kind);
    return out;
}

// A Gemv of `rows` x `cols` over input runs, written from slot 0.
Tape gemv_tape(std::uint32_t rows, std::uint32_t cols, AddendMode addend = AddendMode::NoEpilogue,
               std::vector<std::uint32_t> words = {}) {
    // The matrix is read from inputs 0 to rows*cols-1 and x from the inputs right after it, so for
    // rows 3 and cols 2 the matrix is I(0) to I(5) and x is I(6), I(7).
    TapeBuilder b;
    GemvOp g;
    g.a = {BlockMode::InputRun, 0};
    g.x = {BlockMode::InputRun, rows * cols};
    g.rows = rows;
    g.cols = cols;
    g.addend = addend;
    // Epilogue words go into the builder only when given, so a plain product keeps words_start at
    // its default.
    if (!words.empty()) g.words_start = b.words(words);
    // The product writes `rows` consecutive slots starting at slot 0.
    b.op(TapeOp::gemv(g), 0, rows);
    return std::move(b.t);
}

TEST(NativeLower, EmptyTapeHasNoOpsAndSplitZero) {
    // A default tape has no ops at all, so the split between prolog and main is at position 0.
    const jit::LoweredTape l = jit::lower_tape(Tape{});
    EXPECT_TRUE(l.ops.empty());
    EXPECT_EQ(l.split, 0u);
}

TEST(NativeLower, PrologCoveringEveryOpSplitsAtTheEnd) {
    TapeBuilder b;
    b.op(TapeOp::constant(1.0), 0).op(TapeOp::neg(S(0)), 1);
    // Each tape op here lowers to one backend op, so the split equals prolog_len: 2 puts both ops
    // in the prolog, 1 only the constant.
    b.t.prolog_len = 2;
    EXPECT_EQ(jit::lower_tape(b.t).split, 2u);
    b.t.prolog_len = 1;
    EXPECT_EQ(jit::lower_tape(b.t).split, 1u);
}

// One product shape with the number of lowered ops it must give and the kind of the first of them.
struct ProductCase {
    std::uint32_t rows, cols;
    std::size_t n_ops;
    IrKind first;
};

class NativeLowerGemv : public ::testing::TestWithParam<ProductCase> {};

TEST_P(NativeLowerGemv, FewerThanEightRowsBecomeDots) {
    const ProductCase& c = GetParam();
    // Seven rows give seven Dots even with 1000 columns, while eight or more rows stay a single
    // Kernel.
    const jit::LoweredTape l = jit::lower_tape(gemv_tape(c.rows, c.cols));
    ASSERT_EQ(l.ops.size(), c.n_ops);
    EXPECT_EQ(l.ops[0].kind, c.first);
    if (c.first == IrKind::Dot) {
        for (std::uint32_t i = 0; i < c.rows; ++i) {
            EXPECT_EQ(l.ops[i].dst, i);
            // Each Dot's list holds 2*cols refs, its matrix row followed by x; dot_a and dot_b
            // read the two halves.
            ASSERT_EQ(l.list(l.ops[i]).size(), 2u * c.cols);
            // Row i starts at input i*cols, and x's last element is input rows*cols + cols - 1;
            // for rows 7 and cols 1000, row 3 starts at I(3000) and x ends at I(7999).
            EXPECT_EQ(l.dot_a(l.ops[i])[0], I(i * c.cols));
            EXPECT_EQ(l.dot_b(l.ops[i])[c.cols - 1], I(c.rows * c.cols + c.cols - 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NativeLowerGemv,
                         ::testing::Values(ProductCase{7, 1000, 7, IrKind::Dot}, ProductCase{1, 3, 1, IrKind::Dot},
                                           ProductCase{8, 2, 1, IrKind::Kernel}, ProductCase{20, 5, 1, IrKind::Kernel}));

TEST(NativeLower, SmallGemmGivesDotsInRowMajorOrder) {
    TapeBuilder b;
    GemmOp g;
    // The left factor is read from work slots starting at 20, and the right factor from the
    // inputs.
    g.a = {BlockMode::WorkRun, 20};
    g.b = {BlockMode::InputRun, 0};
    g.m = 3;
    g.k = 2;
    g.n = 4;
    // With m 3, k 2 and n 4, the product writes 3*4 = 12 slots, 0 to 11.
    b.op(TapeOp::gemm(g), 0, 12);
    // The slot count must cover the left factor's six slots, 20 to 25.
    b.t.n_slots = 26;
    const jit::LoweredTape l = jit::lower_tape(b.t);
    ASSERT_EQ(l.ops.size(), 12u);
    for (std::uint32_t e = 0; e < 12; ++e) {
        // Element e is row e/4 and column e%4; for e = 7 that is row 1, column 3.
        const std::uint32_t i = e / 4, j = e % 4;
        EXPECT_EQ(l.ops[e].kind, IrKind::Dot);
        EXPECT_EQ(l.ops[e].dst, e);
        // Row i of the left factor occupies slots 20+2i and 21+2i, so e = 7 ends its first list
        // with S(23).
        EXPECT_EQ(l.dot_a(l.ops[e])[1], S(20 + i * 2 + 1));
        // The test expects column j to begin at input 2j, so e = 7 reads I(6) first.
        EXPECT_EQ(l.dot_b(l.ops[e])[0], I(j * 2));
    }
}

TEST(NativeLower, EpilogueWordsFollowAllDots) {
    // Element 1 adds element 0's product; element 2 is negated.
    const std::vector<std::uint32_t> words = {0, epilogue_word_from_output(EpilogueOp::AddendPlusProduct, 0),
                                              epilogue_word(EpilogueOp::NegatedProduct)};
    // The first word adds no op for element 0; only the Add and the Neg follow the three Dots.
    const jit::LoweredTape l = jit::lower_tape(gemv_tape(3, 2, AddendMode::EpilogueOnly, words));
    ASSERT_EQ(kinds(l.ops), (std::vector<IrKind>{IrKind::Dot, IrKind::Dot, IrKind::Dot, IrKind::Add, IrKind::Neg}));
    // The Add reads slot 0, which holds element 0's product, and slot 1, its own product, so it
    // can only run once every Dot has written its slot.
    EXPECT_EQ(l.ops[3].dst, 1u);
    EXPECT_EQ(l.ops[3].a, S(0));
    EXPECT_EQ(l.ops[3].b, S(1));
    EXPECT_EQ(l.ops[4].dst, 2u);
    // The Neg turns element 2's product, read from slot 2, in place.
    EXPECT_EQ(l.ops[4].a, S(2));
}

TEST(NativeLower, SmallProductListingItsOwnOutputStaysAKernel) {
    // x lists slot 1, which the product's second row writes: Dots written one
    // after another would read it overwritten.
    TapeBuilder b;
    // Slot 1 is written before the product, so the product's list reads a value already defined on
    // entry.
    b.op(TapeOp::constant(2.0), 1);
    GemvOp g;
    g.a = {BlockMode::InputRun, 0};
    g.x = {BlockMode::PoolList, b.refs({S(1), I(0)})};
    g.rows = 2;
    g.cols = 2;
    b.op(TapeOp::gemv(g), 0, 2);
    const jit::LoweredTape l = jit::lower_tape(b.t);
    // The lowering has the constant plus a single Kernel, not the constant plus two Dots.
    ASSERT_EQ(l.ops.size(), 2u);
    EXPECT_EQ(l.ops[1].kind, IrKind::Kernel);
}

TEST(NativeLower, StagesMarkTheirCalls) {
    TapeBuilder b;
    CallOp c;
    // Each call runs one instance with a single argument ref, I(0), and one output.
    c.instances = 1;
    c.arg_stride = 1;
    c.refs_per_instance = 1;
    c.args_start = b.refs({I(0)});
    c.outputs_per_instance = 1;
    for (std::uint32_t i = 0; i < 8; ++i) b.op(TapeOp::call(c), i);
    TapeBuilder identity;
    // The body returns its only input unchanged.
    identity.out(I(0));
    identity.t.n_inputs = 1;
    b.t.bodies.push_back(std::make_shared<const CompiledBody>(std::make_shared<const Tape>(std::move(identity.t)),
                                                              std::vector<std::uint8_t>{}, 1));
    // With the stage given as {0, 5, 8}, ops 5 and 6 are marked Inside and op 7 Last, while ops 0
    // to 4 stay Alone.
    b.t.stages = {Stage{0, 5, 8}};
    const jit::LoweredTape l = jit::lower_tape(b.t);
    const jit::GroupMark want[] = {jit::GroupMark::Alone, jit::GroupMark::Alone, jit::GroupMark::Alone,
                                   jit::GroupMark::Alone, jit::GroupMark::Alone, jit::GroupMark::Inside,
                                   jit::GroupMark::Inside, jit::GroupMark::Last};
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(l.ops[i].is_call());
        EXPECT_EQ(l.call(l.ops[i]).mark, want[i]) << i;
        EXPECT_EQ(l.ops[i].kind, IrKind::CallEval);
    }
    // Only the last call of the group carries its size, three here.
    EXPECT_EQ(l.call(l.ops[7]).group_size, 3u);
}

TEST(NativeLower, NextUseEndsAtTheLastReadBeforeTheNextWrite) {
    // Slot 0: written at 0, read at 3, rewritten at 6, read at 9.
    TapeBuilder b;
    b.op(TapeOp::constant(1.0), 0);
    b.op(TapeOp::constant(2.0), 1).op(TapeOp::constant(3.0), 2);
    b.op(TapeOp::neg(S(0)), 3);
    b.op(TapeOp::constant(4.0), 4).op(TapeOp::constant(5.0), 5);
    b.op(TapeOp::constant(6.0), 0);
    b.op(TapeOp::constant(7.0), 7).op(TapeOp::constant(8.0), 8);
    b.op(TapeOp::neg(S(0)), 9);
    b.out(S(9));
    const jit::LoweredTape l = jit::lower_tape(b.t);
    // Slot 9 is listed as live, so its value is kept past the last op.
    const std::vector<ValueRef> live = {S(9)};
    const jit::UseLists u = jit::build_use_lists(l, b.t.n_slots, live);
    // A trailing 0 asks for the next use after a read at the given position: slot 0 asked at 2 is
    // next read at 3.
    EXPECT_EQ(jit::next_use(u, 0, 2, 0), 3u);
    // A trailing 1 asks from just after a write at the given position: the rewrite at 6 is next
    // read at 9.
    EXPECT_EQ(jit::next_use(u, 0, 6, 1), 9u);
    EXPECT_EQ(jit::next_use(u, 1, 4, 0), 4u);  // no later use: the position asked
    // The output slot 9, asked just after its write, is live to the end.
    EXPECT_EQ(jit::next_use(u, 9, 9, 1), jit::kEndPosition);
}

// The ends computed in one backward pass are the answers of next_use: for
// every operand at its op's position, and for every result just after it.
TEST(NativeLower, LiveEndsAnswerNextUse) {
    // Four random tapes, each checked op by op against the use lists.
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        const RandomTapeOptions options{5, 30, 1200, 10, true};
        const Tape tape = random_tape(seed, options);
        const jit::LoweredTape l = jit::lower_tape(tape);
        const jit::UseLists u = jit::build_use_lists(l, tape.n_slots, tape.outputs);
        const jit::LiveEnds e = jit::live_ends(l, tape.n_slots, tape.outputs);
        for (std::size_t p = 0; p < l.ops.size(); ++p) {
            const auto pos = static_cast<std::uint32_t>(p);
            std::vector<std::uint32_t> reads;
            const IrOp& op = l.ops[p];
            // The operands are listed in the order the ends are stored for each kind.
            auto add = [&](ValueRef r) { reads.push_back(r.raw); };
            switch (op.kind) {
                case IrKind::Const: break;
                case IrKind::MulAdd:
                case IrKind::Select: add(op.a); add(op.b); add(op.c); break;
                case IrKind::Neg:
                case IrKind::Powi:
                case IrKind::Unary: add(op.a); break;
                case IrKind::Reduce:
                case IrKind::Dot:
                    for (ValueRef r : l.list(op)) add(r);
                    break;
                case IrKind::Kernel:
                    for (const jit::KernelOperand& o : l.kernel(op).operands) {
                        if (o.form == jit::KernelOperand::Form::WorkRun) {
                            // A work-run operand stands for `count` consecutive slots from
                            // `start`, expanded before its explicit refs.
                            for (std::uint32_t s = 0; s < o.count; ++s) add(S(o.start + s));
                        }
                        for (ValueRef r : o.refs) add(r);
                    }
                    break;
                // Every remaining kind reads exactly its operands a and b.
                default: add(op.a); add(op.b); break;
            }
            const std::span<const std::uint32_t> ends = e.of(p);
            // The backward pass stores one end per operand, so the counts must match before the
            // ends are compared one to one.
            ASSERT_EQ(ends.size(), reads.size()) << p;
            for (std::size_t k = 0; k < reads.size(); ++k) {
                // Inputs are never written, so their ends are not compared with next_use.
                if (ValueRef{reads[k]}.is_input()) continue;
                EXPECT_EQ(ends[k], jit::next_use(u, reads[k], pos, 0)) << "op " << p << " operand " << k;
            }
            // Kernel ops have no single result end to check.
            if (op.kind != IrKind::Kernel) {
                EXPECT_EQ(e.result[p], jit::next_use(u, op.dst, pos, 1)) << "op " << p;
            }
        }
    }
}

// Flags that make every op that can be inline inline, and the two that keep
// fmod on the host.
constexpr jit::CpuFlags kAllFlags{true, true, true};
// Without the third flag, fmod goes to the host; kSse2Only turns off all three flags.
constexpr jit::CpuFlags kNoFma{true, true, false};
constexpr jit::CpuFlags kSse2Only{false, false, false};

struct HostCase {
    IrKind kind;
    std::int32_t exponent;
    std::uint8_t code;
    jit::HostFn want;
    // Cases that leave flags out are judged with every flag on.
    jit::CpuFlags flags = kAllFlags;
};

class NativeHostFunction : public ::testing::TestWithParam<HostCase> {};

IrOp host_case_op(const HostCase& c) {
    IrOp op;
    op.kind = c.kind;
    // The exponent is stored as unsigned, so a negative one such as -64 is kept as its
    // two's-complement bit pattern.
    op.extra = static_cast<std::uint32_t>(c.exponent);
    op.code = c.code;
    return op;
}

TEST_P(NativeHostFunction, Rule) {
    const HostCase& c = GetParam();
    EXPECT_EQ(jit::host_function_for(host_case_op(c), c.flags), c.want);
}

// Without explicit flags the rule is the process's: what the emitters, the
// allocator and the staging area's size all see.
TEST_P(NativeHostFunction, ProcessFlagsDecideByDefault) {
    const IrOp op = host_case_op(GetParam());
    // The default overload must agree with the flags the process detects.
    EXPECT_EQ(jit::host_function_for(op), jit::host_function_for(op, jit::cpu_flags()));
}

// The raw enum values, as an IrOp carries them in `code`.
constexpr auto kMod = static_cast<std::uint8_t>(BinaryKind::Mod);
constexpr auto kRound = static_cast<std::uint8_t>(UnaryKind::Round);

// Powi exponents from -64 to 64 stay inline except 0, which uses the host; Round uses the host
// only with SSE2 alone, Mod stays inline only with all three flags, and the Reduce, Dot and Cmp
// cases here stay inline except Reduce code 2.
INSTANTIATE_TEST_SUITE_P(
    Ops, NativeHostFunction,
    ::testing::Values(HostCase{IrKind::Powi, 64, 0, jit::HostFn::None}, HostCase{IrKind::Powi, -64, 0, jit::HostFn::None},
                      HostCase{IrKind::Powi, 65, 0, jit::HostFn::Powi}, HostCase{IrKind::Powi, -65, 0, jit::HostFn::Powi},
                      HostCase{IrKind::Powi, 0, 0, jit::HostFn::Powi}, HostCase{IrKind::Unary, 0, 2, jit::HostFn::None},
                      HostCase{IrKind::Unary, 0, 9, jit::HostFn::None}, HostCase{IrKind::Unary, 0, 20, jit::HostFn::None},
                      HostCase{IrKind::Unary, 0, 0, jit::HostFn::Exp}, HostCase{IrKind::Unary, 0, 8, jit::HostFn::Atan},
                      HostCase{IrKind::Unary, 0, kRound, jit::HostFn::None},
                      HostCase{IrKind::Unary, 0, kRound, jit::HostFn::None, kNoFma},
                      HostCase{IrKind::Unary, 0, kRound, jit::HostFn::Unary, kSse2Only},
                      HostCase{IrKind::Unary, 0, 32, jit::HostFn::Unary},
                      HostCase{IrKind::Binary, 0, 3, jit::HostFn::Binary},
                      HostCase{IrKind::Binary, 0, kMod, jit::HostFn::None},
                      HostCase{IrKind::Binary, 0, kMod, jit::HostFn::Binary, kNoFma},
                      HostCase{IrKind::Binary, 0, kMod, jit::HostFn::Binary, kSse2Only},
                      HostCase{IrKind::Binary, 0, kMod, jit::HostFn::Binary, jit::CpuFlags{false, true, true}},
                      HostCase{IrKind::Reduce, 0, 0, jit::HostFn::None},
                      HostCase{IrKind::Reduce, 0, 2, jit::HostFn::Reduce}, HostCase{IrKind::Dot, 0, 0, jit::HostFn::None},
                      HostCase{IrKind::Cmp, 0, 5, jit::HostFn::None}));

}  // namespace
}  // namespace kelto
