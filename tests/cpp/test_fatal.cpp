#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/kinds.h"
#include "base/sync.h"
#include "panic_text.h"

namespace kelto {
namespace {


TEST(Fatal, RuntimeStyleTexts) {
    struct Case {
        void (*raise)();
        const char* text;
    };
    const Case cases[] = {
        {[] { fatal_index(5, 3); }, "index out of bounds: the len is 3 but the index is 5"},
        {[] { fatal_range_end(200, 199); }, "range end index 200 out of range for slice of length 199"},
        {[] { fatal_range_order(4, 2); }, "slice index starts at 4 but ends at 2"},
        {[] { fatal_mid_gt_len(); }, "mid > len"},
        {[] { fatal_assert("k < self.1"); }, "assertion failed: k < self.1"},
        {[] { fatal_assert_eq(2, 3, "dot: operand lists differ in length"); },
         "assertion `left == right` failed: dot: operand lists differ in length\n  left: 2\n right: 3"},
        {[] { fatal_unreachable("a global is a symbol"); },
         "internal error: entered unreachable code: a global is a symbol"},
        {[] { fatal_poisoned(); }, "called `Result::unwrap()` on an `Err` value"},
        {[] { fatal_missing_key(); }, "no entry found for key"},
        {[] { fatal_divide_by_zero(); }, "attempt to divide by zero"},
    };
    for (const Case& c : cases) EXPECT_EQ(panic_text(c.raise), c.text);
}

TEST(Fatal, ReportNamesThreadAndLocation) {
    testing::internal::CaptureStderr();
    std::thread t([] {
        pthread_setname_np(pthread_self(), "kelto-test");
        try {
            fatal("boom");
        } catch (const Panic& p) {
            EXPECT_NE(std::string(p.where().file_name()).find("test_fatal.cpp"), std::string::npos);
        }
    });
    t.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("thread 'kelto-test'"), std::string::npos) << err;
    // The file by its path in the source tree, not the build machine's.
    EXPECT_NE(err.find("panicked at tests/cpp/test_fatal.cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

TEST(Fatal, CheckedAccess) {
    std::vector<int> v{1, 2, 3};
    EXPECT_EQ(at(v, 2), 3);
    EXPECT_THROW(at(v, 3), Panic);
    EXPECT_NO_THROW(check_range(1, 3, 3));
    EXPECT_THROW(check_range(1, 4, 3), Panic);
    EXPECT_THROW(check_range(3, 2, 3), Panic);
}

TEST(PoisonMutex, FailedHolderPoisonsLaterLocks) {
    PoisonMutex m;
    { auto g = m.lock(); }
    EXPECT_FALSE(m.poisoned());
    try {
        auto g = m.lock();
        fatal("holder failed");
    } catch (const Panic&) {
    }
    EXPECT_TRUE(m.poisoned());
    EXPECT_EQ(panic_text([&] { auto g = m.lock(); }), "called `Result::unwrap()` on an `Err` value");
}

TEST(PoisonMutex, SharedReadersDoNotPoison) {
    PoisonSharedMutex m;
    try {
        auto r = m.read();
        fatal("reader failed");
    } catch (const Panic&) {
    }
    EXPECT_FALSE(m.poisoned());
    try {
        auto w = m.write();
        fatal("writer failed");
    } catch (const Panic&) {
    }
    EXPECT_TRUE(m.poisoned());
    EXPECT_THROW((void)m.read(), Panic);
}

TEST(Kinds, NameTablesRoundTrip) {
    for (unsigned code = 0; code < kUnaryKindCount; ++code) {
        EXPECT_EQ(parse_unary_kind(unary_name(static_cast<UnaryKind>(code))), code);
    }
    for (unsigned code = 0; code < kBinaryKindCount; ++code) {
        EXPECT_EQ(parse_binary_kind(binary_name(static_cast<BinaryKind>(code))), code);
    }
    EXPECT_EQ(parse_unary_kind("rand_uniform"), 32);
    EXPECT_EQ(parse_unary_kind("Exp"), 255);
    EXPECT_EQ(parse_unary_kind("exp "), 255);
    EXPECT_EQ(parse_unary_kind(""), 255);
    EXPECT_EQ(parse_binary_kind("pow"), 255);
    EXPECT_EQ(cmp_symbol(CmpKind::Ne), "!=");
    EXPECT_EQ(reduce_name(ReduceKind::Product), "prod");
}

// "rand_uniform" -> "RandUniform": each underscore-separated word capitalised.
std::string camel_case(std::string_view name) {
    std::string out;
    bool start = true;
    for (char c : name) {
        if (c == '_') {
            start = true;
            continue;
        }
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        start = false;
    }
    return out;
}

TEST(Kinds, TitlesAreTheNamesCapitalised) {
    for (unsigned code = 0; code < kUnaryKindCount; ++code) {
        auto kind = static_cast<UnaryKind>(code);
        EXPECT_EQ(unary_title(kind), camel_case(unary_name(kind))) << code;
    }
    for (unsigned code = 0; code < kBinaryKindCount; ++code) {
        auto kind = static_cast<BinaryKind>(code);
        EXPECT_EQ(binary_title(kind), camel_case(binary_name(kind))) << code;
    }
    const std::string_view cmp[] = {"Gt", "Ge", "Lt", "Le", "Eq", "Ne"};
    for (unsigned code = 0; code < kCmpKindCount; ++code) EXPECT_EQ(cmp_title(static_cast<CmpKind>(code)), cmp[code]);
    const std::string_view reduce[] = {"Sum", "Product", "Min", "Max"};
    for (unsigned code = 0; code < kReduceKindCount; ++code) {
        EXPECT_EQ(reduce_title(static_cast<ReduceKind>(code)), reduce[code]);
    }
    EXPECT_THROW((void)unary_title(static_cast<UnaryKind>(kUnaryKindCount)), Panic);
}

}  // namespace
}  // namespace kelto
