// Packing and delivery take nothing from the heap per picture: every way through the
// encode callbacks, counted by the replaced allocator.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "counting_allocator.h"
#include "encoder/encode_frame.h"
#include "fixture.h"

namespace {

// Shows that the counter is live, without which a count of zero in the next test would prove
// nothing. av_malloc and the new inside make_unique add one each.
TEST(NoAllocation, CounterSeesTheStandInAndNew) {
    counting_start();
    void *block = av_malloc(64);
    auto object = std::make_unique<int>(1);
    long counted = counting_stop();
    av_free(block);
    EXPECT_EQ(counted, 2);
}

// What the scripted kernel does with one push, and what the callback then returns.
struct Step {
    int32_t pushResult, packetSize, picType;
    PixelFormat format;
    bool picture;
    // The callback's return value: the packet's size when it is delivered, 0 when there is nothing
    // to deliver, and a negative code when the picture or packet is refused.
    int expected;
};

TEST(NoAllocation, EncodeCallsAllocateNothing) {
    static uint8_t packet[200];
    const Step steps[] = {
        {1, 100, 1, PIX_FMT_YUV420P, true, 100},
        {1, 100, 2, PIX_FMT_YUV420P, true, 100},
        {1, 100, 3, PIX_FMT_YUV420P, true, 100},
        {1, 100, 7, PIX_FMT_YUV420P, true, 100},
        {1, 0, 1, PIX_FMT_YUV420P, true, 0},                    // empty output
        {1, 200, 1, PIX_FMT_YUV420P, true, kPacketDoesNotFit},  // larger than the buffer
        {1, -1, 1, PIX_FMT_YUV420P, true, kPacketDoesNotFit},
        {0, 100, 1, PIX_FMT_YUV420P, true, -5},  // refused by the kernel
        {1, 100, 1, PIX_FMT_NV12, true, -1},     // refused by the packer
        {1, 100, 1, PIX_FMT_YUV420P, false, 0},  // no picture
    };
    for (const enc::Encoder *encoder : enc::encoders()) {
        // The odd size 33x17 has chroma planes of 16x8, so halves that round down are covered too.
        for (std::array<int, 2> size : {std::array<int, 2>{64, 48}, std::array<int, 2>{33, 17}}) {
            const int w = size[0], h = size[1];
            SCOPED_TRACE(std::string(encoder->name) + " " + std::to_string(w) + "x" + std::to_string(h));
            test::reset_scripts();
            ScriptedKernel &script = *encoder->script;
            script.packetData = packet;
            enc::Context context(w, h);
            AVCodecContext *ctx = context.get();
            ASSERT_EQ(encoder->init(ctx), 1);
            // The strides choose the packer's route: equal to the plane widths they allow one
            // block per plane, while padded or negative strides do not.
            enc::Picture tight(w, h, {w, w / 2, w / 2});
            enc::Picture padded(w, h, {w + 16, w / 2 + 8, w / 2 + 8});
            enc::Picture bottomUp(w, h, {-w, -(w / 2), -(w / 2)});
            AVFrame *pictures[] = {tight.frame(), padded.frame(), bottomUp.frame()};
            // Between the two scripted sizes: 100 bytes fit and 200 do not.
            uint8_t out[150];
            // The first trace line looks up its listener once per process.
            script.packetSize = 100;
            ASSERT_EQ(encoder->frame(ctx, out, sizeof out, tight.frame()), 100);

            // 3 rounds of 3 pictures and 10 steps make 90 results. They go into a fixed array and
            // are compared only after counting stops, because a growing container or a failing
            // assertion's message would allocate and spoil the count.
            std::array<int, 3 * 3 * std::size(steps)> results{};
            size_t n = 0;
            counting_start();
            for (int round = 0; round < 3; ++round) {
                for (AVFrame *picture : pictures) {
                    for (const Step &step : steps) {
                        script.pushResult = step.pushResult;
                        script.packetSize = step.packetSize;
                        script.picType = step.picType;
                        ctx->pix_fmt = step.format;
                        results[n++] = encoder->frame(ctx, out, sizeof out, step.picture ? picture : nullptr);
                    }
                }
            }
            long counted = counting_stop();
            EXPECT_EQ(counted, 0);
            // Steps are the innermost loop, so the remainder finds the step again: call 47 is step
            // 7, the push refused by the kernel, which expects -5.
            for (size_t i = 0; i < n; ++i)
                EXPECT_EQ(results[i], steps[i % std::size(steps)].expected) << "call " << i;
            ctx->pix_fmt = PIX_FMT_YUV420P;
            EXPECT_EQ(encoder->close(ctx), 1);
        }
    }
}

}  // namespace
