#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

extern "C" {
#include "lavc53_testing.h"
}

#include "fake_codec.h"

namespace lavc53_test {
namespace {

TEST(Lavc53Memory, BlocksAreAlignedWritableAndZeroFilledOnRequest) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{312}, size_t{4096},
                        size_t{1} << 20}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        size_t usable = size ? size : 1;  // a zero size still gives a one-byte block
        long blocksBefore = lavc53_live_blocks();
        uint8_t *block = static_cast<uint8_t *>(av_malloc(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        EXPECT_EQ(lavc53_block_size(block), usable);
        EXPECT_EQ(lavc53_live_blocks(), blocksBefore + 1);
        memset(block, 0xA5, usable);
        av_free(block);
        EXPECT_EQ(lavc53_live_blocks(), blocksBefore);

        dirty_heap({size});
        uint8_t *zeroed = static_cast<uint8_t *>(av_mallocz(size));
        ASSERT_NE(zeroed, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % 16, 0u);
        EXPECT_EQ(lavc53_block_size(zeroed), usable);
        size_t nonZero = 0;
        for (size_t i = 0; i < usable; ++i) nonZero += zeroed[i] != 0;
        EXPECT_EQ(nonZero, 0u);
        av_free(zeroed);
    }
}

TEST(Lavc53Memory, RefusesSizesAboveIntMaxMinus32) {
    long blocksBefore = lavc53_live_blocks();
    for (size_t size : {size_t{INT_MAX} - 31, size_t{INT_MAX}, size_t{INT_MAX} + 1, SIZE_MAX}) {
        EXPECT_EQ(av_malloc(size), nullptr) << "size " << size;
        EXPECT_EQ(av_mallocz(size), nullptr) << "size " << size;
    }
    EXPECT_EQ(lavc53_live_blocks(), blocksBefore);
}

TEST(Lavc53Memory, AllowsIntMaxMinus32) {
    if (sizeof(void *) < 8) GTEST_SKIP() << "a 2 GiB block does not fit a 32-bit process";
    void *block = av_malloc(size_t{INT_MAX} - 32);
    EXPECT_NE(block, nullptr);
    av_free(block);
}

TEST(Lavc53Memory, FreeIsNullSafeAndFreepNullsTheSlot) {
    long blocksBefore = lavc53_live_blocks();
    av_free(nullptr);
    void *slot = av_malloc(24);
    ASSERT_NE(slot, nullptr);
    av_freep(&slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(lavc53_live_blocks(), blocksBefore);
    av_freep(&slot);  // a null slot stays null
    EXPECT_EQ(slot, nullptr);
}

TEST(Lavc53MemoryDeathTest, FreeOfAForeignPointerStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(16) static uint8_t foreign[64] = {};
    EXPECT_DEATH(av_free(foreign + 32), "not a live block from av_malloc");
}

TEST(Lavc53Memory, FaultInjectionFailsOneAllocationOnce) {
    lavc53_fail_allocation_after(2);
    void *first = av_malloc(8);
    void *second = av_mallocz(8);
    void *third = av_malloc(8);
    void *fourth = av_malloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr) << "only one allocation fails";
    for (void *block : {first, second, fourth}) av_free(block);

    lavc53_fail_allocation_after(0);
    lavc53_fail_allocation_after(-1);
    void *afterOff = av_malloc(8);
    EXPECT_NE(afterOff, nullptr) << "-1 turns the injection off";
    av_free(afterOff);
}

}  // namespace
}  // namespace lavc53_test
