// Random tapes over every scalar, list and kernel op, for comparing the native
// backend with the interpreter.
//
// Every slot is written by a prefix of Const and Add ops first, so any later op
// may read any slot and write any slot (slots are redefined often). Kernel ops
// keep their slot operand blocks clear of their output block.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "semantics/semantics.h"
#include "tape/tape.h"

namespace kelto::testing {

// n_ops counts the Const/Add prefix of n_slots ops as well, and random_op may push three ops at
// once or none, so a built tape has at least max(n_ops, n_slots) ops and may overshoot n_ops by up
// to 2.
struct RandomTapeOptions {
    std::uint32_t n_inputs = 6;
    std::uint32_t n_slots = 48;
    std::uint32_t n_ops = 2500;
    std::uint32_t n_outputs = 20;
    bool kernels = true;
};

// Values that stress the semantics: NaN (quiet, and signalling with a payload
// and either sign), infinities, signed zeros, clamps.
inline double special_value(std::mt19937_64& rng) {
    static const double kSpecial[] = {
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.0, -0.0, 1.0, -1.0,
        0.5, -0.5, 2.5, 80.0, 81.0, 1e-30, 1e300, -1e300, 1e-310, 3.0, -7.0, 0.49999999999999994,
        std::bit_cast<double>(0x7FF4000000000123ull), std::bit_cast<double>(0xFFF0000000C0FFEEull)};
    // k spans 0 to 2 * 22 over the 22 table entries: 22 draws return a table value, and of the 23
    // left (22 to 44) the 7 multiples of 3 draw from a normal with deviation 100, the other 16
    // from one with deviation 2.
    std::uniform_int_distribution<int> pick(0, 2 * static_cast<int>(std::size(kSpecial)));
    const int k = pick(rng);
    if (k < static_cast<int>(std::size(kSpecial))) return kSpecial[k];
    return std::normal_distribution<double>(0.0, k % 3 == 0 ? 100.0 : 2.0)(rng);
}

class RandomTape {
public:
    // Only the counts are set here; ops, dst, pool and outputs are filled by build.
    RandomTape(std::uint64_t seed, RandomTapeOptions opt) : rng_(seed), opt_(opt) {
        t_.n_slots = opt.n_slots;
        t_.n_inputs = opt.n_inputs;
    }

    // build moves t_ out, so one RandomTape yields one tape.
    Tape build() {
        for (std::uint32_t s = 0; s < opt_.n_slots; ++s) {
            if (s % 3 == 0) {
                push(TapeOp::constant(special_value(rng_)), s);
            } else {
                // Here s is at least 1, because slot 0 takes the constant branch, so uniform(0, s
                // - 1) reads an already written slot.
                push(TapeOp::binary_ref(OpKind::Add, input(), ValueRef::slot(uniform(0, s - 1))), s);
            }
        }
        while (t_.ops.size() < opt_.n_ops) random_op();
        for (std::uint32_t j = 0; j < opt_.n_outputs; ++j) {
            // Outputs 6, 13, 20, ... (j % 7 == 6) name an input directly; all the others name a
            // random slot.
            t_.outputs.push_back(j % 7 == 6 ? input() : ValueRef::slot(uniform(0, opt_.n_slots - 1)));
        }
        return std::move(t_);
    }

private:
    std::uint32_t uniform(std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
    }
    ValueRef input() { return ValueRef::input(uniform(0, opt_.n_inputs - 1)); }
    // Mostly slots, sometimes inputs, rarely an input past the ones given (NaN).
    ValueRef any() {
        const std::uint32_t k = uniform(0, 99);
        if (k < 12) return input();
        // One draw in 100 names input n_inputs + 3, past the given ones.
        if (k < 13) return ValueRef::input(opt_.n_inputs + 3);
        return ValueRef::slot(uniform(0, opt_.n_slots - 1));
    }
    std::uint32_t slot() { return uniform(0, opt_.n_slots - 1); }
    void push(TapeOp op, std::uint32_t dst) {
        t_.ops.push_back(op);
        t_.dst.push_back(dst);
    }
    // Appends n raw references to the pool and returns where they begin; n = 0 yields an empty
    // list at the pool's end.
    std::uint32_t list(std::uint32_t n) {
        const auto start = static_cast<std::uint32_t>(t_.pool.size());
        for (std::uint32_t i = 0; i < n; ++i) t_.pool.push_back(any().raw);
        t_.gather_len = std::max<std::uint64_t>(t_.gather_len, t_.pool.size() - start);
        return start;
    }

    // A block of `count` values for a kernel whose output is [out, out + width):
    // an input run, a pool list, or a run of slots outside the output.
    BlockOperand block(std::uint32_t count, std::uint32_t out, std::uint32_t width, std::uint64_t& gathered) {
        // For an input run the start is drawn from 0 to n_inputs inclusive, so the run may reach
        // past the given inputs.
        const std::uint32_t k = uniform(0, 2);
        if (k == 0) {
            gathered += count;  // short runs are gathered by the interpreter
            return {BlockMode::InputRun, uniform(0, opt_.n_inputs)};
        }
        if (k == 2) {
            // Up to 8 tries for a start s with [s, s + count) clear of [out, out + width): with
            // out = 10, width = 4 and count = 3, s = 5 passes (8 <= 10) and s = 12 fails. The
            // count <= n_slots test keeps n_slots - count from wrapping.
            for (int tries = 0; tries < 8 && count <= opt_.n_slots; ++tries) {
                const std::uint32_t s = uniform(0, opt_.n_slots - count);
                if (s + count <= out || out + width <= s) return {BlockMode::WorkRun, s};
            }
        }
        // Reached for k == 1 and whenever no clear slot run was found.
        gathered += count;
        const auto start = static_cast<std::uint32_t>(t_.pool.size());
        for (std::uint32_t i = 0; i < count; ++i) t_.pool.push_back(any().raw);
        return {BlockMode::PoolList, start};
    }

    // Epilogue words for `width` outputs; a word naming another output names
    // one whose own word is 0.
    std::uint32_t words(std::uint32_t width) {
        std::vector<std::uint32_t> w(width);
        // The low two bits of each word take a value from 0 to 3.
        for (std::uint32_t i = 0; i < width; ++i) w[i] = uniform(0, 3);
        for (std::uint32_t i = 0; i < width; ++i) {
            // A nonzero word is linked with chance 1/5, and only to another output whose word is
            // 0: bit 2 marks the link and the target index sits from bit 3 up, so w[0] = 2 linked
            // to 1 becomes 2 | 4 | 8 = 14. Words of 0 are skipped, so a link target never becomes
            // a link itself.
            if (uniform(0, 4) != 0 || w[i] == 0) continue;
            const std::uint32_t j = uniform(0, width - 1);
            if (w[j] == 0 && j != i) w[i] = (w[i] & 3u) | 4u | (j << 3);
        }
        const auto start = static_cast<std::uint32_t>(t_.pool.size());
        t_.pool.insert(t_.pool.end(), w.begin(), w.end());
        return start;
    }

    // Two draws in five give no epilogue, one gives an epilogue with no addend, and the rest take
    // a block of width values whose mode becomes the addend mode by its numeric value; start is
    // written only in that last case.
    AddendMode addend(std::uint32_t width, std::uint32_t out, std::uint64_t& gathered, std::uint32_t& start) {
        const std::uint32_t k = uniform(0, 4);
        if (k == 0) return AddendMode::NoEpilogue;
        if (k == 1) return AddendMode::EpilogueOnly;
        const BlockOperand b = block(width, out, width, gathered);
        start = b.start;
        return static_cast<AddendMode>(static_cast<std::int32_t>(b.mode));
    }

    void kernel_op() {
        // Sums the values that every gathered operand of this op needs; gather_len keeps the
        // largest such sum over all ops.
        std::uint64_t gathered = 0;
        const std::uint32_t kind = uniform(0, 2);
        if (kind == 0) {
            GemvOp g;
            g.rows = uniform(1, 10);
            g.cols = uniform(1, 6);
            // out is chosen so the rows outputs fit within the slots.
            const std::uint32_t out = uniform(0, opt_.n_slots - g.rows);
            g.a = block(g.rows * g.cols, out, g.rows, gathered);
            g.x = block(g.cols, out, g.rows, gathered);
            g.addend = addend(g.rows, out, gathered, g.addend_start);
            // Words are added only when the op has an epilogue.
            if (g.addend != AddendMode::NoEpilogue) g.words_start = words(g.rows);
            push(TapeOp::gemv(g), out);
        } else if (kind == 1) {
            GemmOp g;
            g.m = uniform(1, 9);
            g.k = uniform(1, 5);
            g.n = uniform(1, 3);
            const std::uint32_t width = g.m * g.n;
            // width reaches at most 27; a gemm wider than the slots is dropped, and the build loop
            // simply draws another op.
            if (width > opt_.n_slots) return;
            const std::uint32_t out = uniform(0, opt_.n_slots - width);
            g.a = block(g.m * g.k, out, width, gathered);
            g.b = block(g.n * g.k, out, width, gathered);
            g.addend = addend(width, out, gathered, g.addend_start);
            if (g.addend != AddendMode::NoEpilogue) g.words_start = words(width);
            push(TapeOp::gemm(g), out);
        } else {
            SolveOp s;
            s.n = uniform(1, 3);
            s.nrhs = uniform(1, 2);
            s.batch = uniform(1, 2);
            const std::uint32_t width = s.n * s.nrhs * s.batch;
            // width reaches at most 3 * 2 * 2 = 12.
            const std::uint32_t out = uniform(0, opt_.n_slots - width);
            s.a = block(s.n * s.n * s.batch, out, width, gathered);
            s.b = block(s.n * s.nrhs * s.batch, out, width, gathered);
            // scratch_len grows to the workspace of the largest solve.
            t_.scratch_len = std::max<std::uint64_t>(t_.scratch_len, solve_workspace_len(s.n, s.nrhs));
            push(TapeOp::solve(s), out);
        }
        t_.gather_len = std::max(t_.gather_len, gathered);
    }

    void random_op() {
        static const std::int32_t kExponents[] = {-65, -64, -5, -3, -2, -1, 0, 1, 2, 3, 5, 7, 13, 63, 64, 65, 100,
                                                  std::numeric_limits<std::int32_t>::min()};
        // With kernels, k from 101 to 110 (10 draws of 111) makes a kernel op; without them, k
        // never goes past 100.
        const std::uint32_t k = uniform(0, opt_.kernels ? 110 : 100);
        const std::uint32_t d = slot();
        if (k < 8) {
            push(TapeOp::constant(special_value(rng_)), d);
        } else if (k < 30) {
            static const OpKind kArith[] = {OpKind::Add, OpKind::Mul, OpKind::Sub};
            push(TapeOp::binary_ref(kArith[uniform(0, 2)], any(), any()), d);
        } else if (k < 34) {
            push(TapeOp::mul_add(any(), any(), any()), d);
        } else if (k < 37) {
            push(TapeOp::neg(any()), d);
        } else if (k < 42) {
            push(TapeOp::powi(any(), kExponents[uniform(0, std::size(kExponents) - 1)]), d);
        } else if (k < 62) {
            const auto kind = static_cast<UnaryKind>(uniform(0, kUnaryKindCount - 1));
            if (kind != UnaryKind::RandUniform) {
                push(TapeOp::unary(kind, any()), d);
                return;
            }
            // rand_uniform hashes the bits of its argument, and which NaN an
            // operation on two NaNs yields is not fixed (compilers commute
            // operands): it gets 1.0 in place of a NaN.
            const ValueRef a = any();
            // All three ops write d in this order: the select reads the comparison result and the
            // unary reads the select's result.
            push(TapeOp::cmp(CmpKind::Ne, a, a), d);
            push(TapeOp::select(ValueRef::slot(d), ValueRef::slot(d), a), d);
            push(TapeOp::unary(kind, ValueRef::slot(d)), d);
        } else if (k < 67) {
            push(TapeOp::binary(static_cast<BinaryKind>(uniform(0, kBinaryKindCount - 1)), any(), any()), d);
        } else if (k < 74) {
            push(TapeOp::cmp(static_cast<CmpKind>(uniform(0, kCmpKindCount - 1)), any(), any()), d);
        } else if (k < 80) {
            push(TapeOp::select(any(), any(), any()), d);
        } else if (k < 90) {
            // From 0 to 11 operands; an empty reduce is possible.
            const std::uint32_t n = uniform(0, 11);
            push(TapeOp::reduce(static_cast<ReduceKind>(uniform(0, kReduceKindCount - 1)), list(n), n), d);
        } else if (k <= 100) {
            const std::uint32_t n = uniform(0, 11);
            // The list holds 2n references for an n-term dot; n = 0 gives an empty dot.
            push(TapeOp::dot(list(2 * n), n), d);
        } else {
            kernel_op();
        }
    }

    // Seeded from the caller's seed, so the same seed and options give the same tape.
    std::mt19937_64 rng_;
    RandomTapeOptions opt_;
    Tape t_;
};

inline Tape random_tape(std::uint64_t seed, RandomTapeOptions opt = {}) { return RandomTape(seed, opt).build(); }

}  // namespace kelto::testing
