// Hand-built tapes for the interpreter tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "panic_text.h"
#include "tape/compiled_body.h"
#include "tape/tape.h"

namespace kelto::testing {

inline ValueRef S(std::uint32_t slot) { return ValueRef::slot(slot); }
inline ValueRef I(std::uint32_t input) { return ValueRef::input(input); }

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
inline const double kQNan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

struct TapeBuilder {
    Tape t;

    // Appends `op` writing from `dst`; n_slots grows to cover `width` values there.
    TapeBuilder& op(TapeOp o, std::uint32_t dst, std::uint32_t width = 1) {
        t.ops.push_back(o);
        t.dst.push_back(dst);
        if (dst + width > t.n_slots) t.n_slots = dst + width;
        return *this;
    }
    // Appends ValueRefs to the pool and returns their start.
    std::uint32_t refs(std::initializer_list<ValueRef> list) {
        auto start = static_cast<std::uint32_t>(t.pool.size());
        for (ValueRef r : list) t.pool.push_back(r.raw);
        return start;
    }
    std::uint32_t words(const std::vector<std::uint32_t>& list) {
        auto start = static_cast<std::uint32_t>(t.pool.size());
        t.pool.insert(t.pool.end(), list.begin(), list.end());
        return start;
    }
    TapeBuilder& out(ValueRef r) {
        t.outputs.push_back(r);
        return *this;
    }
    TapeBuilder& gather(std::uint64_t len) {
        t.gather_len = std::max(t.gather_len, len);
        return *this;
    }
};

// h(a0, a1) = a0 * a0 + a1 with a0 pure: the prolog keeps s0 = a0 * a0 as the
// state and the main part writes s1 = s0 + a1, the one output.
inline Tape square_prolog_tape() {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(0)), 0);
    b.op(TapeOp::binary_ref(OpKind::Add, S(0), I(1)), 1);
    b.out(S(1));
    b.t.prolog_len = 1;
    b.t.state_len = 1;
    b.t.n_inputs = 2;
    return std::move(b.t);
}

// A gemv of an 8 by 2 matrix and a vector, both read from the inputs from a0
// on, without epilogue.
inline GemvOp input_gemv_8x2() {
    GemvOp g;
    g.rows = 8;
    g.cols = 2;
    g.a = {BlockMode::InputRun, 0};
    g.x = {BlockMode::InputRun, 0};
    g.addend = AddendMode::NoEpilogue;
    return g;
}

// Runs the whole tape on a fresh work array of work_len() values filled with a
// sentinel and returns the outputs.
inline std::vector<double> run(const Tape& t, const std::vector<double>& inputs) {
    std::vector<double> work(t.work_len(), -777.0);
    std::vector<double> out(t.outputs.size());
    t.eval(inputs, work, out);
    return out;
}

// A NaN whose quiet bit is clear.
inline bool is_signalling(double x) { return std::isnan(x) && (bits(x) & 0x0008000000000000ull) == 0; }

// Bitwise equality that treats every quiet NaN alike and every signalling NaN
// alike: which NaN an operation on two NaNs returns is not fixed (compilers
// commute operands), but whether a NaN was quieted is.
#define EXPECT_SAME_DOUBLE(actual, expected)                                                              \
    do {                                                                                                  \
        double kelto_a_ = (actual), kelto_e_ = (expected);                                                \
        if (std::isnan(kelto_e_)) {                                                                       \
            EXPECT_TRUE(std::isnan(kelto_a_)) << #actual << " = " << kelto_a_;                            \
            EXPECT_EQ(::kelto::testing::is_signalling(kelto_a_),                                          \
                      ::kelto::testing::is_signalling(kelto_e_))                                          \
                << #actual << ": a signalling NaN against a quiet one";                                   \
        } else {                                                                                          \
            EXPECT_EQ(::kelto::testing::bits(kelto_a_), ::kelto::testing::bits(kelto_e_))                 \
                << #actual << " = " << kelto_a_ << ", expected " << kelto_e_;                             \
        }                                                                                                 \
    } while (0)

// g(x, y) = (x * y + 1, x - y) as an interpreted body of two outputs.
inline std::shared_ptr<const CompiledBody> g_body() {
    TapeBuilder b;
    b.op(TapeOp::binary_ref(OpKind::Mul, I(0), I(1)), 0);
    b.op(TapeOp::constant(1.0), 1);
    b.op(TapeOp::binary_ref(OpKind::Add, S(0), S(1)), 2);
    b.op(TapeOp::binary_ref(OpKind::Sub, I(0), I(1)), 3);
    b.out(S(2)).out(S(3));
    b.t.n_inputs = 2;
    return std::make_shared<const CompiledBody>(std::make_shared<const Tape>(std::move(b.t)),
                                                std::vector<std::uint8_t>{}, 2);
}

}  // namespace kelto::testing
