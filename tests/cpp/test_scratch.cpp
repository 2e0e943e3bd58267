// The per-thread scratch pool and the parallel hook. Each pool test runs on a
// thread of its own so that it starts from an empty pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/out_of_memory.h"
#include "tape/parallel.h"
#include "tape/scratch.h"

namespace kelto {
namespace {

// Runs f on a new std::thread and joins it, so every thread_local the test touches, the scratch
// pool included, starts unconstructed and is destroyed when that thread ends; an exception leaving
// f would call std::terminate, so f reports through gtest macros.
template <class F>
void on_fresh_thread(F f) {
    std::thread t(f);
    t.join();
}

// On an empty pool, the inner call cannot get the vector the outer call still holds, so a second
// vector is made. The inner call returns its vector first and the outer call second, which leaves
// the outer's at the end, where the later take is expected to look first.
TEST(ScratchPool, NestedUsersGetDistinctVectorsAndTheOuterComesBackFirst) {
    on_fresh_thread([] {
        const double* outer_data = nullptr;
        const double* inner_data = nullptr;
        with_scratch("a test buffer", 3, 0.0, [&](std::span<double> outer) {
            outer_data = outer.data();
            with_scratch("a test buffer", 5, 1.0, [&](std::span<double> inner) {
                inner_data = inner.data();
                EXPECT_EQ(inner.size(), 5u);
            });
        });
        EXPECT_NE(outer_data, inner_data);
        EXPECT_EQ(scratch_pool_size(), 2u);
        std::unique_ptr<std::vector<double>> next = scratch_take<std::vector<double>>();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->data(), outer_data);
        EXPECT_EQ(scratch_pool_size(), 1u);
        scratch_give_back(std::move(next));
    });
}

// A reused vector keeps both its length and its contents; the fill value reaches only the elements
// that a longer request adds.
TEST(ScratchPool, VectorsKeepTheirLengthAndOldValues) {
    on_fresh_thread([] {
        with_scratch("a test buffer", 10, 2.0, [](std::span<double> v) {
            EXPECT_EQ(v.size(), 10u);
            for (std::size_t i = 0; i < v.size(); ++i) {
                EXPECT_EQ(v[i], 2.0);
                v[i] = static_cast<double>(i);
            }
        });
        // The length-10 vector holding 0..9 is lent again for only 4 values and is not cut down;
        // the next call still finds 0..9 in it.
        with_scratch("a test buffer", 4, 9.0, [](std::span<double> v) {
            EXPECT_EQ(v.size(), 4u);
            EXPECT_EQ(v[3], 3.0) << "the previous user's values are not reset";
        });
        // Grown past its length: the old part stays, the new part gets the fill.
        double seen = with_scratch("a test buffer", 12, 7.0, [](std::span<double> v) { return v[9] + v[11]; });
        // Traced: elements 0..9 still hold 0..9 and only 10 and 11 take 7.0, so v[9] + v[11] = 9 +
        // 7. Had the length-4 call shrunk the vector, v[9] would also be 7.0 and the sum 14.0.
        EXPECT_EQ(seen, 9.0 + 7.0);
        std::unique_ptr<std::vector<double>> v = scratch_take<std::vector<double>>();
        ASSERT_TRUE(v);
        EXPECT_EQ(v->size(), 12u);
    });
}

// fatal throws Panic out of the action; the test expects with_scratch to let it through and to
// drop the lent vector instead of returning it, so the pool stays empty.
TEST(ScratchPool, AFailingActionDropsItsVector) {
    on_fresh_thread([] {
        EXPECT_THROW(with_scratch("a test buffer", 4, 0.0, [](std::span<double>) { fatal("boom"); }), Panic);
        EXPECT_EQ(scratch_pool_size(), 0u);
    });
}

TEST(ScratchPool, AVectorThatCannotGrowSaysWhatNeededHowMuch) {
    on_fresh_thread([] {
        // Past the vector's max_size: refused without asking the allocator.
        const std::size_t huge = std::size_t{1} << 62;
        // 2^62 values of 8 bytes is 2^65 bytes, or 2^35 = 34359738368 GiB, the figure the message
        // must carry. The error is caught as std::bad_alloc, and ran shows that the action was
        // never entered.
        bool ran = false;
        try {
            with_scratch("a callee's work array", huge, 0.0, [&](std::span<double>) { ran = true; });
            ADD_FAILURE() << "no OutOfMemory";
        } catch (const std::bad_alloc& e) {
            EXPECT_STREQ(e.what(), "a callee's work array needs 4611686018427387904 float64 values "
                                   "(34359738368.0 GiB), more than could be allocated");
        }
        EXPECT_FALSE(ran);
        EXPECT_EQ(scratch_pool_size(), 0u);
        // The thread's pool goes on serving.
        with_scratch("a test buffer", 3, 1.0, [](std::span<double> v) { EXPECT_EQ(v[2], 1.0); });
        EXPECT_EQ(scratch_pool_size(), 1u);
    });
}

// Each value counts as 8 bytes, printed with one decimal in the largest of KiB, MiB and GiB that
// reaches 1, and in KiB when none does: 100 values are 800 bytes, 0.78 KiB, shown as 0.8; 200013
// values are 1600104 bytes, 1.53 MiB, shown as 1.5; 1e14 values stay in GiB, the top unit, as
// 745058.1.
TEST(OutOfMemory, TellsTheSizeInTheLargestUnitAtLeastOne) {
    const struct {
        std::size_t values;
        const char* size;
    } cases[] = {
        {0, "0 float64 values (0.0 KiB)"},
        {100, "100 float64 values (0.8 KiB)"},
        {131072, "131072 float64 values (1.0 MiB)"},
        {200013, "200013 float64 values (1.5 MiB)"},
        {std::size_t{1} << 27, "134217728 float64 values (1.0 GiB)"},
        {100000000000000, "100000000000000 float64 values (745058.1 GiB)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(OutOfMemory("the work array", c.values).what()),
                  std::string("the work array needs ") + c.size + ", more than could be allocated");
    }
}

// Entries are searched from the end for the requested type. No uint64 vector is present, the
// uint32 one is found in the middle, and once it is removed the two double vectors come out newest
// first.
TEST(ScratchPool, TakeFindsTheWantedTypeNearestTheEnd) {
    on_fresh_thread([] {
        auto work_a = std::make_unique<std::vector<double>>(1);
        auto index = std::make_unique<std::vector<std::uint32_t>>(2);
        auto work_c = std::make_unique<std::vector<double>>(3);
        const void* a = work_a.get();
        const void* c = work_c.get();
        scratch_give_back(std::move(work_a));
        scratch_give_back(std::move(index));
        scratch_give_back(std::move(work_c));

        EXPECT_FALSE(scratch_take<std::vector<std::uint64_t>>());
        EXPECT_EQ(scratch_take<std::vector<std::uint32_t>>()->size(), 2u);
        // The index vector's place was taken by the last entry; order is now a, c.
        std::unique_ptr<std::vector<double>> first = scratch_take<std::vector<double>>();
        std::unique_ptr<std::vector<double>> second = scratch_take<std::vector<double>>();
        EXPECT_EQ(first.get(), c);
        EXPECT_EQ(second.get(), a);
        EXPECT_FALSE(scratch_take<std::vector<double>>());
    });
}

// A take fills the hole it leaves by moving the last entry into it rather than shifting the rest
// down, so a vector given back afterwards lands after idx and is the first double vector found.
TEST(ScratchPool, TakeMovesTheLastEntryIntoTheFreedPlace) {
    on_fresh_thread([] {
        auto w1 = std::make_unique<std::vector<double>>(1);
        auto w2 = std::make_unique<std::vector<double>>(2);
        auto idx = std::make_unique<std::vector<std::uint32_t>>();
        const void* p1 = w1.get();
        scratch_give_back(std::move(w1));
        scratch_give_back(std::move(w2));
        scratch_give_back(std::move(idx));
        // Entries: w1, w2, idx. Taking w2 moves idx into its place: w1, idx.
        EXPECT_EQ(scratch_take<std::vector<double>>()->size(), 2u);
        auto w3 = std::make_unique<std::vector<double>>(3);
        scratch_give_back(std::move(w3));
        // Entries: w1, idx, w3.
        EXPECT_EQ(scratch_take<std::vector<double>>()->size(), 3u);
        EXPECT_EQ(scratch_take<std::vector<double>>().get(), p1);
        EXPECT_EQ(scratch_pool_size(), 1u);
    });
}

TEST(ScratchPool, UseAfterTheThreadsPoolIsDestroyedIsFatal) {
    // A thread-local constructed before the pool is destroyed after it; its
    // destructor then finds the pool gone.
    static std::string take_text, give_text;
    // The strings are static because a member function of a local class cannot refer to the test's
    // automatic variables.
    struct LateUser {
        ~LateUser() {
            try {
                scratch_take<std::vector<double>>();
            } catch (const Panic& p) {
                take_text = p.message();
            }
            try {
                scratch_give_back(std::make_unique<std::vector<double>>(8));
            } catch (const Panic& p) {
                give_text = p.message();
            }
        }
    };
    on_fresh_thread([] {
        // Taking the address makes sure late is constructed here, before the pool that
        // with_scratch creates on its first use below.
        thread_local LateUser late;
        (void)&late;
        with_scratch("a test buffer", 2, 0.0, [](std::span<double>) {});
    });
    // Both calls must raise Panic with this message instead of touching the destroyed pool; join
    // has already returned, so the worker's thread_local destructors have finished writing the
    // strings.
    EXPECT_EQ(take_text, "per-thread scratch pool used during or after its thread's exit");
    EXPECT_EQ(give_text, "per-thread scratch pool used during or after its thread's exit");
}

// With no executor, should_parallelize turns down work of 0, 1 and 2^40, parallel_chunk_rows
// returns the row count raised to 1 when it is 0, and parallel_for runs indices 0..n-1 in order on
// the calling thread.
TEST(ParallelHook, WithoutAnExecutorEverythingRunsSerially) {
    for (std::uint64_t work : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 40}) {
        EXPECT_FALSE(should_parallelize(work));
    }
    EXPECT_EQ(parallel_chunk_rows(1000), 1000u);
    EXPECT_EQ(parallel_chunk_rows(0), 1u);
    EXPECT_EQ(parallel_chunk_rows(1), 1u);

    std::vector<std::uint64_t> seen;
    const std::thread::id caller = std::this_thread::get_id();
    parallel_for(5, 1u << 30, [&](std::uint64_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        seen.push_back(i);
    });
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    parallel_for(0, 0, [&](std::uint64_t) { ADD_FAILURE() << "no task for n = 0"; });
}

}  // namespace
}  // namespace kelto
