/*
 * Checks the numbers an encoder open works from: the staging buffer's size, the frame rate, key
 * interval and aspect handed to the two kernels, and the limits a context must meet first. Each
 * test fills a zeroed AVCodecContext with the fields it needs, calls the functions directly and
 * compares the results with tabled ones. The tables hold literal expected values instead of
 * repeating the formulas, so a change in rounding or truncation shows up as a failing row. No
 * kernel is loaded.
 */
#include <gtest/gtest.h>

#include <limits.h>

#include "lavc53_testing.h"

#include "fixture.h"

// Failing rows name the limit rather than its bytes.
static std::ostream &operator<<(std::ostream &out, OpenLimit limit) {
    // Indexed by the enumerator's value, so the order must follow OpenLimit's; a new enumerator
    // without a name here would read past the array when its row fails.
    const char *names[] = {"Ok", "TimeBase", "FrameSize"};
    return out << names[static_cast<int>(limit)];
}

namespace {

// Prints the fraction unreduced, so a 25/25 row can be told from 1/1 in a failure message.
std::string rational(AVRational r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

// The sizes follow width x height x 3 / 2 with the division last: 3x3 gives 27 / 2 = 13, whereas 9
// plus two quarter planes of 2 would also give 13 but 5x4 gives 30 either way.
TEST(Params, FrameBufferSizeAndZeroFill) {
    struct Case {
        int w, h;
        int32_t size;
    } cases[] = {
        {1920, 1080, 3110400}, {1280, 720, 1382400}, {3, 3, 13}, {5, 4, 30},
        {0, 1080, 0},          {1920, 0, 0},         {0, 0, 0},
        // The largest luma that keeps width x height x 3 in range, and its buffer.
        {1, 715827882, 1073741823},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        AVCodecContext ctx = {};
        ctx.width = c.w;
        ctx.height = c.h;
        EncoderPrivate priv = {};
        // The size is expected even though the allocation fails, so it has to be stored regardless
        // of the outcome.
        if (c.size > (1 << 26)) lavc53_fail_allocation_after(0);  // the size is the point, not the gigabyte
        alloc_frame_buffer(&ctx, &priv);
        // Undone before any check, so that the following rows allocate normally.
        lavc53_fail_allocation_after(-1);
        EXPECT_EQ(priv.frameBufferSize, c.size);
        if (c.size > (1 << 26)) continue;
        // Holds for the rows of size 0 too: an empty picture still gets a non-null buffer.
        ASSERT_NE(priv.frameBuffer, nullptr);
        // Folded into one flag so that a dirty buffer reports one failure per row, not one per
        // byte.
        bool zero = true;
        for (int32_t i = 0; i < c.size; ++i) zero = zero && priv.frameBuffer[i] == 0;
        EXPECT_TRUE(zero);
        av_free(priv.frameBuffer);
    }
}

// One row: the context's fields first, then the values expected from them. Rows are filled by
// position, so a new field has to keep this order.
struct ParamCase {
    const char *why;
    int w, h;
    AVRational timeBase;
    int gop, bitRate;
    AVRational sar;
    // The interval is the gop divided by the truncated frame rate, cut to whole seconds and at
    // least 1: 250 / 25 = 10, 74 / 25 = 2, 12 / 25 gives 1. For 1/93 the divisor is 92, so a gop
    // of 184 gives 2.
    int32_t frameRate, keyInterval;
    // Picture ratio times pixel ratio, or 0 when the pixel ratio is 0/1: 720 / 576 = 1.25, and
    // 1.25 x 16 / 15 = 1.3333.
    float aspect;
};

const ParamCase kParamCases[] = {
    {"PAL", 1920, 1080, {1, 25}, 250, 4000000, {0, 1}, 25, 10, 0.0f},
    {"NTSC", 1920, 1080, {1001, 30000}, 60, 4000000, {0, 1}, 29, 2, 0.0f},
    {"film", 1920, 1080, {1001, 24000}, 48, 4000000, {0, 1}, 23, 2, 0.0f},
    {"NTSC double rate", 1920, 1080, {1001, 60000}, 120, 4000000, {0, 1}, 59, 2, 0.0f},
    {"one per second", 1920, 1080, {1, 1}, 12, 4000000, {0, 1}, 1, 12, 0.0f},
    // The reciprocal of the rounded quotient falls just below the whole number.
    {"1/93 truncates", 1920, 1080, {1, 93}, 184, 4000000, {0, 1}, 92, 2, 0.0f},
    {"1/99 truncates", 1920, 1080, {1, 99}, 98, 4000000, {0, 1}, 98, 1, 0.0f},
    {"25/25", 1920, 1080, {25, 25}, 12, 4000000, {0, 1}, 1, 12, 0.0f},
    {"gop 12 raised", 1920, 1080, {1, 25}, 12, 4000000, {0, 1}, 25, 1, 0.0f},
    {"gop 50", 1920, 1080, {1, 25}, 50, 4000000, {0, 1}, 25, 2, 0.0f},
    {"gop 74 truncates", 1920, 1080, {1, 25}, 74, 4000000, {0, 1}, 25, 2, 0.0f},
    {"gop 0", 1920, 1080, {1, 25}, 0, 4000000, {0, 1}, 25, 1, 0.0f},
    {"gop -1", 1920, 1080, {1, 25}, -1, 4000000, {0, 1}, 25, 1, 0.0f},
    {"gop -50", 1920, 1080, {1, 25}, -50, 4000000, {0, 1}, 25, 1, 0.0f},
    {"gop INT_MIN", 1920, 1080, {1, 25}, INT_MIN, 4000000, {0, 1}, 25, 1, 0.0f},
    {"bit rate 0", 1920, 1080, {1, 25}, 50, 0, {0, 1}, 25, 2, 0.0f},
    {"bit rate max", 1920, 1080, {1, 25}, 50, INT_MAX, {0, 1}, 25, 2, 0.0f},
    {"square pixels", 1920, 1080, {1, 25}, 50, 200000, {1, 1}, 25, 2, static_cast<float>(16.0 / 9.0)},
    {"PAL wide", 720, 576, {1, 25}, 50, 200000, {16, 15}, 25, 2, static_cast<float>(4.0 / 3.0)},
    {"PAL unspecified", 720, 576, {1, 25}, 50, 200000, {0, 1}, 25, 2, 0.0f},
    {"unspecified", 1280, 720, {1, 25}, 50, 200000, {0, 1}, 25, 2, 0.0f},
};

TEST(Params, DerivedFromTheContext) {
    for (const ParamCase &c : kParamCases) {
        SCOPED_TRACE(std::string(c.why) + ": " + std::to_string(c.w) + "x" + std::to_string(c.h) + " at " +
                     rational(c.timeBase) + " gop " + std::to_string(c.gop) + " sar " + rational(c.sar));
        AVCodecContext ctx = {};
        ctx.width = c.w;
        ctx.height = c.h;
        ctx.time_base = c.timeBase;
        ctx.gop_size = c.gop;
        ctx.bit_rate = c.bitRate;
        ctx.sample_aspect_ratio = c.sar;
        // Stops at a row the open would refuse, so the derivations below only see contexts within
        // the limits.
        ASSERT_EQ(check_open_limits(&ctx), OpenLimit::Ok);
        EXPECT_EQ(derive_frame_rate(c.timeBase), c.frameRate);

        // Both records come from the same context and must agree field by field; only the NVENC
        // one carries an aspect.
        cuda::KernelParams cudaParams = derive_cuda_params(&ctx);
        nvenc::KernelParams nvencParams = derive_nvenc_params(&ctx);
        EXPECT_EQ(cudaParams.nWidth, c.w);
        EXPECT_EQ(cudaParams.nHeight, c.h);
        EXPECT_EQ(cudaParams.nFrameRate, c.frameRate);
        EXPECT_EQ(cudaParams.nKeyIntervalSec, c.keyInterval);
        EXPECT_EQ(cudaParams.nBitRate, c.bitRate);
        EXPECT_EQ(cudaParams.nReserved, 0);
        EXPECT_EQ(nvencParams.nWidth, c.w);
        EXPECT_EQ(nvencParams.nHeight, c.h);
        EXPECT_EQ(nvencParams.nFrameRate, c.frameRate);
        EXPECT_EQ(nvencParams.nKeyIntervalSec, c.keyInterval);
        EXPECT_EQ(nvencParams.nBitRate, c.bitRate);
        EXPECT_EQ(nvencParams.nReserved, 0);
        // An exact comparison: the expected value is computed in double and rounded to float once,
        // so a result rounded along the way can miss it by one step.
        EXPECT_EQ(nvencParams.fAspect, c.aspect);
    }
}

TEST(Params, AspectIsTheNearestFloat) {
    // Pins the two examples to their printed values as well, beside the nearest-float rows.
    AVCodecContext ctx = {};
    ctx.width = 1920;
    ctx.height = 1080;
    ctx.sample_aspect_ratio = {1, 1};
    // EXPECT_FLOAT_EQ allows 4 units in the last place, so this pins the printed value, while
    // exactness rests on the table rows above.
    EXPECT_FLOAT_EQ(derive_aspect(&ctx), 1.7777778f);
    ctx.width = 720;
    ctx.height = 576;
    ctx.sample_aspect_ratio = {16, 15};
    EXPECT_FLOAT_EQ(derive_aspect(&ctx), 1.3333334f);
}

// Time bases without a whole frame rate and sizes whose buffer leaves the 32-bit range.
TEST(Params, OpenLimits) {
    // A time base passes when both parts are positive and the numerator doesn't exceed the
    // denominator, which means at least one picture per second. A size passes when neither side is
    // negative and width x height x 3 fits in an int: 715827883 x 3 = 2,147,483,649 is two too
    // many.
    struct Case {
        int w, h;
        AVRational timeBase;
        OpenLimit expected;
    } cases[] = {
        {1920, 1080, {1, 25}, OpenLimit::Ok},
        {1920, 1080, {1, 1}, OpenLimit::Ok},
        {1920, 1080, {1, INT_MAX}, OpenLimit::Ok},
        {1920, 1080, {INT_MAX - 1, INT_MAX}, OpenLimit::Ok},
        {1920, 1080, {0, 1}, OpenLimit::TimeBase},  // libavcodec's default
        {1920, 1080, {1, 0}, OpenLimit::TimeBase},
        {1920, 1080, {0, 0}, OpenLimit::TimeBase},
        {1920, 1080, {-1, 25}, OpenLimit::TimeBase},
        {1920, 1080, {1, -25}, OpenLimit::TimeBase},
        {1920, 1080, {-1, -25}, OpenLimit::TimeBase},
        {1920, 1080, {2, 1}, OpenLimit::TimeBase},
        {1920, 1080, {26, 25}, OpenLimit::TimeBase},
        {1920, 1080, {INT_MIN, 1}, OpenLimit::TimeBase},
        {0, 0, {1, 25}, OpenLimit::Ok},
        {0, INT_MAX, {1, 25}, OpenLimit::Ok},
        {INT_MAX, 0, {1, 25}, OpenLimit::Ok},
        {715827882, 1, {1, 25}, OpenLimit::Ok},   // x 3 = 2,147,483,646
        {715827883, 1, {1, 25}, OpenLimit::FrameSize},
        {26754, 26754, {1, 25}, OpenLimit::Ok},         // x 3 = 2,147,329,548
        {26755, 26755, {1, 25}, OpenLimit::FrameSize},  // x 3 = 2,147,490,075
        {46341, 46341, {1, 25}, OpenLimit::FrameSize},
        {65536, 65536, {1, 25}, OpenLimit::FrameSize},  // wraps to 0 in 32 bits
        {-1, 1080, {1, 25}, OpenLimit::FrameSize},
        {1920, -1, {1, 25}, OpenLimit::FrameSize},
        {-1920, -1080, {1, 25}, OpenLimit::FrameSize},  // a positive product
        {INT_MIN, 0, {1, 25}, OpenLimit::FrameSize},
        {-1, -1, {0, 1}, OpenLimit::TimeBase},  // the time base is tested first
    };
    for (const Case &c : cases) {
        AVCodecContext ctx = {};
        ctx.width = c.w;
        ctx.height = c.h;
        ctx.time_base = c.timeBase;
        EXPECT_EQ(check_open_limits(&ctx), c.expected)
            << c.w << "x" << c.h << " at " << rational(c.timeBase);
    }
}

// Products past the 64-bit range must be refused too, not wrap and pass.
TEST(Params, OpenLimitsRefuseSizesWhoseProductLeaves64Bits) {
    // Wrapping can turn a huge product negative: INT_MIN squared is 2^62, and three times that
    // wraps to -2^62, which a plain upper bound would let through.
    struct Case {
        int w, h;
        OpenLimit expected;
    } cases[] = {
        {1753413056, 1753413056, OpenLimit::FrameSize},  // the last product that fits
        {1753413057, 1753413057, OpenLimit::FrameSize},
        {2000000000, 2000000000, OpenLimit::FrameSize},
        {INT_MAX, INT_MAX, OpenLimit::FrameSize},
        {INT_MIN, INT_MAX, OpenLimit::FrameSize},
        {INT_MIN, INT_MIN, OpenLimit::FrameSize},
    };
    for (const Case &c : cases) {
        AVCodecContext ctx = {};
        ctx.width = c.w;
        ctx.height = c.h;
        // Has to be a valid time base, since it is tested before the size and would otherwise
        // decide the answer.
        ctx.time_base = {1, 25};
        EXPECT_EQ(check_open_limits(&ctx), c.expected) << c.w << "x" << c.h;
    }
}

}  // namespace
