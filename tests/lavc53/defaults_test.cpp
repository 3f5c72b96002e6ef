// What avcodec_alloc_context3 and the frame calls hand out before anyone touches them.
#include <gtest/gtest.h>

#include <string.h>

#include "fake_codec.h"

namespace lavc53_test {
namespace {

AVCodecContext expected_context(AVMediaType type) {
    AVCodecContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.codec_type = type;
    ctx.bit_rate = 200000;
    ctx.gop_size = 12;
    ctx.time_base = {0, 1};
    ctx.sample_aspect_ratio = {0, 1};
    ctx.pix_fmt = PIX_FMT_NONE;
    return ctx;
}

TEST(Lavc53AllocContext, ZeroFilledWithTheDefaults) {
    struct Row {
        const char *label;
        FakeCodec *codec;
        AVMediaType expectedType;
    } rows[] = {
        {"no codec", nullptr, AVMEDIA_TYPE_UNKNOWN},
        {"video, no private data", &make_codec({.name = "ctx-video"}), AVMEDIA_TYPE_VIDEO},
        {"video, 40 private bytes", &make_codec({.name = "ctx-priv", .privSize = 40}), AVMEDIA_TYPE_VIDEO},
        {"audio, 1 private byte",
         &make_codec({.name = "ctx-audio", .privSize = 1, .type = AVMEDIA_TYPE_AUDIO}), AVMEDIA_TYPE_AUDIO},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        int privSize = row.codec ? row.codec->codec.priv_data_size : 0;
        dirty_heap({sizeof(AVCodecContext), static_cast<size_t>(privSize)});
        long blocksBefore = lavc53_live_blocks();
        ContextPtr ctx = alloc_context(row.codec);
        ASSERT_NE(ctx, nullptr);

        if (privSize > 0) {
            ASSERT_NE(ctx->priv_data, nullptr);
            EXPECT_EQ(lavc53_block_size(ctx->priv_data), static_cast<size_t>(privSize));
            std::string zeros(static_cast<size_t>(privSize), '\0');
            EXPECT_EQ(memcmp(ctx->priv_data, zeros.data(), zeros.size()), 0);
            EXPECT_EQ(lavc53_live_blocks(), blocksBefore + 2);
        } else {
            EXPECT_EQ(ctx->priv_data, nullptr);
            EXPECT_EQ(lavc53_live_blocks(), blocksBefore + 1);
        }
        EXPECT_EQ(lavc53_block_size(ctx.get()), sizeof(AVCodecContext));

        // Everything else, byte for byte: codec and codec_id stay unset until the open.
        AVCodecContext expected = expected_context(row.expectedType);
        expected.priv_data = ctx->priv_data;
        long at = first_difference(ctx.get(), &expected, sizeof expected);
        EXPECT_EQ(at, -1) << "first differing byte at offset " << at;
        EXPECT_EQ(ctx->codec, nullptr);
        EXPECT_EQ(ctx->codec_id, CODEC_ID_NONE);
    }
}

TEST(Lavc53AllocContext, AllocationFailuresLeakNothing) {
    FakeCodec &codec = make_codec({.name = "ctx-fail", .privSize = 16});
    long blocksBefore = lavc53_live_blocks();
    for (int fail : {0, 1}) {  // the context itself, then its private block
        lavc53_fail_allocation_after(fail);
        EXPECT_EQ(avcodec_alloc_context3(&codec.codec), nullptr) << "failing allocation " << fail;
        lavc53_fail_allocation_after(-1);
        EXPECT_EQ(lavc53_live_blocks(), blocksBefore) << "failing allocation " << fail;
    }
}

AVFrame expected_frame() {
    AVFrame frame;
    memset(&frame, 0, sizeof frame);
    frame.pts = frame.pkt_pts = frame.pkt_dts = frame.best_effort_timestamp = INT64_MIN;
    frame.pkt_pos = -1;
    frame.key_frame = 1;
    frame.sample_aspect_ratio = {0, 1};
    frame.format = -1;
    return frame;
}

TEST(Lavc53Frame, AllocFrameGivesTheDefaults) {
    static_assert(static_cast<int64_t>(AV_NOPTS_VALUE) == INT64_MIN);
    AVFrame expected = expected_frame();
    dirty_heap({sizeof(AVFrame)});
    AVFrame *frame = avcodec_alloc_frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(lavc53_block_size(frame), sizeof(AVFrame));
    long at = first_difference(frame, &expected, sizeof expected);
    EXPECT_EQ(at, -1) << "first differing byte at offset " << at;
    av_free(frame);

    lavc53_fail_allocation_after(0);
    EXPECT_EQ(avcodec_alloc_frame(), nullptr);
    lavc53_fail_allocation_after(-1);
}

TEST(Lavc53Frame, GetFrameDefaultsResetsAFrameInPlace) {
    // A host embeds frames in its own records: { pointer, int, AVFrame, pointer }.
    struct HostRecord {
        void *before;
        int tag;
        AVFrame frame;
        void *after;
    } record;
    memset(&record, 0xA5, sizeof record);
    HostRecord untouched = record;

    avcodec_get_frame_defaults(&record.frame);
    AVFrame expected = expected_frame();
    long at = first_difference(&record.frame, &expected, sizeof expected);
    EXPECT_EQ(at, -1) << "first differing byte at offset " << at;
    EXPECT_EQ(memcmp(&record.before, &untouched.before, sizeof record.before), 0);
    EXPECT_EQ(record.tag, untouched.tag);
    EXPECT_EQ(memcmp(&record.after, &untouched.after, sizeof record.after), 0);
}

}  // namespace
}  // namespace lavc53_test
