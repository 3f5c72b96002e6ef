// The opens' own refusals and failed allocations, through the real open callbacks over
// the scripted kernels in bin/.
#include <gtest/gtest.h>

#include "fixture.h"
#include "lavc53_testing.h"
#include "support/trace_capture.h"
#include "support/trace_texts.h"

namespace {

using Lines = std::vector<std::string>;

using test::cuda_init_line;
using test::nvenc_init_failed_line;
using test::nvenc_init_line;

bool cuda(const enc::Encoder &encoder) { return encoder.kernel == KernelLibrary::Cuda; }

// Sums the per-entry counters, so 0 means the script recorded no kernel call of any kind.
int total_calls(const ScriptedKernel &script) {
    int total = 0;
    for (int count : script.counts) total += count;
    return total;
}

const uint8_t kHostHeaders[3] = {1, 2, 3};

// Leaves a block where the host put it, so that a write or release of it shows.
void set_host_headers(AVCodecContext *ctx) {
    ctx->extradata = const_cast<uint8_t *>(kHostHeaders);
    ctx->extradata_size = 3;
}

// An unusable time base or size must be turned down with -2 before the open allocates, loads the
// kernel library or writes to the context. The host's header block and the zeroed private block
// are compared afterwards to show that nothing was left behind.
TEST(OpenLimits, RefusedBeforeAnythingIsAcquired) {
    // A time base of 2/1 is half a picture per second, which is 0 in whole pictures. 46341 squared
    // is 2147488281, just above INT32_MAX, and 65536 squared is 2^32, which is 0 in 32 bits; a
    // size check done in 32-bit arithmetic could let such a size pass as small.
    struct Case {
        const char *why;
        int w, h;
        AVRational timeBase;
        bool timeBaseRefused;
    } cases[] = {
        {"libavcodec's default time base", 64, 48, {0, 1}, true},
        {"den 0", 64, 48, {1, 0}, true},
        {"negative num", 64, 48, {-1, 25}, true},
        {"negative den", 64, 48, {1, -25}, true},
        {"less than one picture per second", 64, 48, {2, 1}, true},
        {"negative width", -64, 48, {1, 25}, false},
        {"negative height", 64, -48, {1, 25}, false},
        {"buffer past 32 bits", 46341, 46341, {1, 25}, false},
        {"product wraps to 0 in 32 bits", 65536, 65536, {1, 25}, false},
    };
    // Reset once and not per case, so the call total checked after the inner loop covers all nine
    // refusals.
    test::reset_scripts();
    for (const enc::Encoder *encoder : enc::encoders()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(encoder->name) + ": " + c.why);
            enc::Context context(c.w, c.h, c.timeBase);
            set_host_headers(context.get());
            test::TraceCapture trace;
            lavc53_fail_allocation_after(0);  // still armed afterwards if the open allocated nothing
            EXPECT_EQ(encoder->init(context.get()), -2);
            // The armed failure hits the next allocation. If the open had made one, it would have
            // used the failure up and this probe would succeed, so a null probe proves that the
            // open never asked for memory.
            void *probe = av_malloc(1);
            EXPECT_EQ(probe, nullptr) << "the open allocated";
            av_free(probe);
            // Disarmed before the expected lines are built and before the next context allocates
            // its own blocks.
            lavc53_fail_allocation_after(-1);
            // The second line tells the two reasons apart: 84 or 410 for the time base, 86 or 412
            // for the size.
            Lines expected = cuda(*encoder)
                                 ? Lines{cuda_init_line(82), cuda_init_line(c.timeBaseRefused ? 84 : 86)}
                                 : Lines{nvenc_init_line(408),
                                         nvenc_init_failed_line(c.timeBaseRefused ? 410 : 412)};
            EXPECT_EQ(trace.lines(), expected);
            EXPECT_TRUE(context.private_block_zero());
            EXPECT_EQ(context.get()->coded_frame, nullptr);
            EXPECT_EQ(context.get()->extradata, kHostHeaders);
            EXPECT_EQ(context.get()->extradata_size, 3);
        }
        // This needs a process in which nothing has bound the library yet. StagingBufferFails
        // below finds it still loaded after a failed open, so such an open must not run ahead of
        // this check.
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(encoder->kernel))) << encoder->name;
        EXPECT_EQ(total_calls(*encoder->script), 0) << encoder->name;
    }
}

// The very first allocation of the open fails. By then the library is bound, but no encoder
// exists, so the open has only to return -1 with its pointers null and the host's extradata
// untouched.
TEST(OpenAllocation, StagingBufferFails) {
    for (const enc::Encoder *encoder : enc::encoders()) {
        SCOPED_TRACE(encoder->name);
        test::reset_scripts();
        enc::Context context(64, 48);
        set_host_headers(context.get());
        test::TraceCapture trace;
        // Taken after the context is built, so its own blocks are part of the baseline and only
        // blocks left over by the open would change the number.
        const long liveBlocks = lavc53_live_blocks();
        lavc53_fail_allocation_after(0);
        EXPECT_EQ(encoder->init(context.get()), -1);
        lavc53_fail_allocation_after(-1);
        EXPECT_EQ(lavc53_live_blocks(), liveBlocks);
        Lines expected = cuda(*encoder) ? Lines{cuda_init_line(82), cuda_init_line(136)}
                                        : Lines{nvenc_init_line(408), nvenc_init_line(415),
                                                nvenc_init_failed_line(478)};
        EXPECT_EQ(trace.lines(), expected);
        // Bound, then refused before the kernel was asked for an encoder.
        EXPECT_TRUE(os::library_loaded(rig::kernel_path(encoder->kernel)));
        EXPECT_EQ(total_calls(*encoder->script), 0);
        EXPECT_EQ(context.priv()->frameBuffer, nullptr);
        EXPECT_EQ(context.priv()->encoderHandle, nullptr);
        EXPECT_EQ(context.get()->coded_frame, nullptr);
        EXPECT_EQ(context.get()->extradata, kHostHeaders);
    }
}

// A late failure: the kernel's encoder and the staging buffer already exist when the block for the
// headers cannot be had. The open must undo both, return -3 and leave the host's own extradata in
// place, not replaced or cleared.
TEST(OpenAllocation, ExtraDataFailsAndTheOpenGivesBackWhatItTook) {
    static const uint8_t kHeaders[27] = {0, 0, 0, 1, 0x67, 0x42};
    for (const enc::Encoder *encoder : enc::encoders()) {
        SCOPED_TRACE(encoder->name);
        test::reset_scripts();
        ScriptedKernel &script = *encoder->script;
        script.headerSize = 27;
        script.headerData = kHeaders;
        enc::Context context(64, 48);
        AVCodecContext *ctx = context.get();
        // This flag asks an encoder for its headers in extradata, which is what leads the open to
        // the allocation that fails here.
        ctx->flags |= CODEC_FLAG_GLOBAL_HEADER;
        set_host_headers(ctx);
        test::TraceCapture trace;
        const long liveBlocks = lavc53_live_blocks();
        lavc53_fail_allocation_after(1);  // the staging buffer, then the headers' block
        EXPECT_EQ(encoder->init(ctx), -3);
        lavc53_fail_allocation_after(-1);
        EXPECT_EQ(lavc53_live_blocks(), liveBlocks) << "the staging buffer is given back";
        Lines expected = cuda(*encoder)
                             ? Lines{cuda_init_line(82), cuda_init_line(180)}
                             : Lines{nvenc_init_line(408), nvenc_init_line(415),
                                     test::nvenc_aspect_line("0.000", 0, 1), test::nvenc_headers_line(27),
                                     nvenc_init_line(527), nvenc_init_line(531), nvenc_init_failed_line(533)};
        EXPECT_EQ(trace.lines(), expected);
        EXPECT_EQ(script.counts[kScriptedCreateEncoder], 1);
        EXPECT_EQ(script.counts[kScriptedCloseEncoder], 1);
        EXPECT_EQ(script.liveEncoders, 0);
        ASSERT_GE(script.callCount, 2);
        EXPECT_EQ(script.calls[script.callCount - 1].entry, kScriptedCloseEncoder);
        // The handle that was closed last must be the one the first call created; equal counts
        // alone would not show that.
        EXPECT_EQ(script.calls[script.callCount - 1].encoder, script.calls[0].encoder);
        EXPECT_EQ(context.priv()->frameBuffer, nullptr);
        EXPECT_EQ(context.priv()->encoderHandle, nullptr);
        EXPECT_EQ(ctx->coded_frame, nullptr);
        EXPECT_EQ(ctx->extradata, kHostHeaders);
        EXPECT_EQ(ctx->extradata_size, 3);
    }
}

// The success path of the same steps: headers with libavcodec's zero padding behind them,
// the coded picture published, and the kernel handed the derived record.
TEST(OpenAllocation, HeadersImportedWithPadding) {
    uint8_t headers[27];
    // The values run from 0x80 to 0x9A, so no header byte equals the zero padding or the 0xAA
    // filler used below.
    for (int i = 0; i < 27; ++i) headers[i] = static_cast<uint8_t>(0x80 + i);
    for (const enc::Encoder *encoder : enc::encoders()) {
        SCOPED_TRACE(encoder->name);
        test::reset_scripts();
        ScriptedKernel &script = *encoder->script;
        script.headerSize = 27;
        script.headerData = headers;
        // These settings make the derived values checkable by hand. 30000/1001 is 29.97 pictures
        // per second, cut to 29, and 60 pictures at that rate last about 2 seconds. The display
        // aspect is 720 * 16 / (576 * 15), which is 4/3.
        enc::Context context(720, 576, {1001, 30000});
        AVCodecContext *ctx = context.get();
        ctx->flags |= CODEC_FLAG_GLOBAL_HEADER;
        ctx->gop_size = 60;
        ctx->bit_rate = 0;
        ctx->sample_aspect_ratio = {16, 15};
        // Leave a dirty block of the padded size for the allocator to hand out again.
        void *dirty = av_malloc(27 + FF_INPUT_BUFFER_PADDING_SIZE);
        memset(dirty, 0xAA, 27 + FF_INPUT_BUFFER_PADDING_SIZE);
        av_free(dirty);

        ASSERT_EQ(encoder->init(ctx), 1);
        ASSERT_EQ(ctx->extradata_size, 27);
        EXPECT_EQ(lavc53_block_size(ctx->extradata), 27u + FF_INPUT_BUFFER_PADDING_SIZE);
        EXPECT_EQ(memcmp(ctx->extradata, headers, 27), 0);
        for (int i = 27; i < 27 + FF_INPUT_BUFFER_PADDING_SIZE; ++i) EXPECT_EQ(ctx->extradata[i], 0) << "byte " << i;

        EncoderPrivate *priv = context.priv();
        // The coded picture lives inside the private block, so coded_frame is valid only as long
        // as that block is.
        EXPECT_EQ(ctx->coded_frame, &priv->codedPicture);
        EXPECT_EQ(priv->codedPicture.pts, AV_NOPTS_VALUE);
        EXPECT_EQ(priv->codedPicture.key_frame, 0);
        EXPECT_EQ(priv->codedPicture.pict_type, 0);
        // One full luma plane and two quarter-size chroma planes: 414720 + 2 * 103680 = 622080
        // bytes.
        EXPECT_EQ(priv->frameBufferSize, 720 * 576 * 3 / 2);
        EXPECT_EQ(lavc53_block_size(priv->frameBuffer), 720u * 576 * 3 / 2);

        ASSERT_GE(script.callCount, 2);
        // The parameters are expected directly after the call that creates the encoder, hence
        // index 1.
        const ScriptedCall &set = script.calls[1];
        ASSERT_EQ(set.entry, kScriptedSetParams);
        EXPECT_EQ(set.nWidth, 720);
        EXPECT_EQ(set.nHeight, 576);
        EXPECT_EQ(set.nFrameRate, 29);
        EXPECT_EQ(set.nKeyIntervalSec, 2);
        EXPECT_EQ(set.nBitRate, 0);
        EXPECT_EQ(set.nReserved, 0);
        // Only the nvenc kernel is given the aspect ratio; the cuda one gets 0 for the same
        // context.
        EXPECT_EQ(set.fAspect, cuda(*encoder) ? 0.0f : static_cast<float>(4.0 / 3.0));

        EXPECT_EQ(encoder->close(ctx), 1);
        av_freep(&ctx->extradata);
    }
}

}  // namespace
