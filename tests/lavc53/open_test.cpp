#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include "fake_codec.h"

namespace lavc53_test {
namespace {

TEST(Lavc53Open, PrivateBlockAllocatedOnlyWhenMissing) {
    enum class Block { None, FromAllocContext, FromHost };
    struct Row {
        const char *label;
        int privSize;
        Block existing;
    } rows[] = {
        {"no private size", 0, Block::None},
        {"missing block of 1 byte", 1, Block::None},
        {"missing block of 312 bytes", 312, Block::None},
        {"block from alloc_context3", 312, Block::FromAllocContext},
        {"host's own block", 312, Block::FromHost},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FakeCodec &codec = make_codec({.name = "open-priv", .privSize = row.privSize});
        long blocksBefore = lavc53_live_blocks();
        {
            ContextPtr ctx = alloc_context(row.existing == Block::FromAllocContext ? &codec : nullptr);
            if (row.existing == Block::FromHost) ctx->priv_data = av_malloc(static_cast<size_t>(row.privSize));
            void *existing = ctx->priv_data;
            if (existing) memset(existing, 0x5A, lavc53_block_size(existing));
            dirty_heap({static_cast<size_t>(row.privSize)});

            ASSERT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), 0);
            ASSERT_EQ(codec.initCalls, 1);
            if (row.existing != Block::None) {
                EXPECT_EQ(codec.privAtInit, existing) << "an existing block is kept";
                EXPECT_EQ(static_cast<uint8_t *>(ctx->priv_data)[0], 0x5A) << "and not cleared";
            } else if (row.privSize == 0) {
                EXPECT_EQ(codec.privAtInit, nullptr);
            } else {
                ASSERT_NE(codec.privAtInit, nullptr);
                EXPECT_EQ(lavc53_block_size(codec.privAtInit), static_cast<size_t>(row.privSize));
                EXPECT_TRUE(codec.privZeroAtInit) << "the new block is zero-filled";
            }
            EXPECT_EQ(ctx->priv_data, codec.privAtInit);
        }
        EXPECT_EQ(lavc53_live_blocks(), blocksBefore);
    }
}

TEST(Lavc53Open, AdoptsTheCodecAndResetsTheFrameNumber) {
    FakeCodec &codec = make_codec({.name = "open-adopt", .id = CODEC_ID_H264});
    struct Row {
        const char *label;
        FakeCodec *allocatedFor;
        bool idPreset;
    } rows[] = {
        {"context without a codec", nullptr, false},
        {"context for the codec", &codec, false},
        {"context for the codec, id set by the host", &codec, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        codec.initCalls = 0;
        ContextPtr ctx = alloc_context(row.allocatedFor);
        if (row.idPreset) ctx->codec_id = CODEC_ID_H264;
        ctx->frame_number = 7;
        ASSERT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), 0);
        EXPECT_EQ(codec.initCalls, 1);
        EXPECT_EQ(codec.codecAtInit, &codec.codec) << "init finds its record through ctx->codec";
        EXPECT_EQ(codec.frameNumberAtInit, 0);
        EXPECT_EQ(ctx->codec, &codec.codec);
        EXPECT_EQ(ctx->codec_type, AVMEDIA_TYPE_VIDEO);
        EXPECT_EQ(ctx->codec_id, CODEC_ID_H264);
        EXPECT_EQ(ctx->frame_number, 0);
    }
}

TEST(Lavc53Open, ChecksNeitherTimeBaseNorPixelFormat) {
    // Judging these is the encoder's business: its init sees them as the host set them.
    struct Row {
        AVRational timeBase;
        int pixFmt;
    } rows[] = {
        {{0, 1}, PIX_FMT_NONE}, {{0, 0}, PIX_FMT_YUV420P}, {{-1, 25}, PIX_FMT_NV12}, {{25, 1}, PIX_FMT_RGB24}, {{1, -25}, -7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.timeBase.num << "/" << row.timeBase.den << ", format " << row.pixFmt);
        FakeCodec &codec = make_codec({.name = "open-lax"});
        ContextPtr ctx = alloc_context(&codec);
        ctx->time_base = row.timeBase;
        ctx->pix_fmt = static_cast<PixelFormat>(row.pixFmt);
        EXPECT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), 0);
        EXPECT_EQ(codec.initCalls, 1);
        EXPECT_EQ(ctx->time_base.num, row.timeBase.num);
        EXPECT_EQ(ctx->time_base.den, row.timeBase.den);
        EXPECT_EQ(ctx->pix_fmt, row.pixFmt);
    }
}

// As FFmpeg 0.9.1 does; 0.10 returns 0 here.
TEST(Lavc53Open, AlreadyOpenIsRefusedAndLeftAlone) {
    FakeCodec &codec = make_codec({.name = "open-twice", .privSize = 16, .initPublishes = true});
    ContextPtr ctx = alloc_context(&codec);
    ASSERT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), 0);
    void *priv = ctx->priv_data;
    ctx->frame_number = 5;
    long blocks = lavc53_live_blocks();

    EXPECT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), AVERROR(EINVAL));
    EXPECT_EQ(avcodec_open(ctx.get(), &codec.codec), AVERROR(EINVAL));
    EXPECT_EQ(codec.initCalls, 1);
    EXPECT_EQ(ctx->codec, &codec.codec) << "the open context stays open";
    EXPECT_EQ(ctx->priv_data, priv);
    EXPECT_EQ(ctx->frame_number, 5) << "a second open is not a reset";
    EXPECT_EQ(lavc53_live_blocks(), blocks);
}

TEST(Lavc53Open, Refusals) {
    enum class Setup { NoCodec, OpenWithOther, IdMismatch, TypeMismatch, IdWithoutType, PrivateAllocFails };
    struct Row {
        const char *label;
        Setup setup;
        int expected;
    } rows[] = {
        {"no codec", Setup::NoCodec, AVERROR(EINVAL)},
        {"open with a different codec", Setup::OpenWithOther, AVERROR(EINVAL)},
        {"context set for another codec id", Setup::IdMismatch, AVERROR(EINVAL)},
        {"context for another media type", Setup::TypeMismatch, AVERROR(EINVAL)},
        // The type is adopted only together with the id.
        {"codec id set, media type unknown", Setup::IdWithoutType, AVERROR(EINVAL)},
        {"private block allocation fails", Setup::PrivateAllocFails, AVERROR(ENOMEM)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FakeCodec &codec = make_codec({.name = "open-refused", .privSize = 24});
        FakeCodec &other = make_codec({.name = "open-other", .privSize = 8});
        FakeCodec &audio = make_codec({.name = "open-audio", .privSize = 8, .type = AVMEDIA_TYPE_AUDIO});
        long blocksBefore = lavc53_live_blocks();
        {
            ContextPtr ctx = alloc_context(row.setup == Setup::TypeMismatch ? &audio : nullptr);
            AVCodec *openedWith = nullptr;
            if (row.setup == Setup::OpenWithOther) {
                ASSERT_EQ(avcodec_open2(ctx.get(), &other.codec, nullptr), 0);
                openedWith = &other.codec;
            }
            if (row.setup == Setup::IdMismatch) ctx->codec_id = static_cast<CodecID>(13);
            if (row.setup == Setup::IdWithoutType) ctx->codec_id = CODEC_ID_H264;
            void *privBefore = ctx->priv_data;
            if (row.setup == Setup::PrivateAllocFails) lavc53_fail_allocation_after(0);

            int result = avcodec_open2(ctx.get(), row.setup == Setup::NoCodec ? nullptr : &codec.codec, nullptr);
            lavc53_fail_allocation_after(-1);

            EXPECT_EQ(result, row.expected);
            EXPECT_EQ(codec.initCalls, 0);
            EXPECT_EQ(ctx->codec, openedWith);
            if (row.setup == Setup::OpenWithOther) {
                EXPECT_EQ(ctx->priv_data, privBefore) << "the open context is left alone";
            }
            if (row.setup == Setup::IdMismatch || row.setup == Setup::TypeMismatch ||
                row.setup == Setup::IdWithoutType) {
                EXPECT_EQ(ctx->priv_data, nullptr) << "the private block is given back";
            }
        }
        EXPECT_EQ(lavc53_live_blocks(), blocksBefore);
    }
}

TEST(Lavc53Open, SizeFailingTheImageCheckIsClearedWithAWarning) {
    // The check wants (w + 128) * (h + 128) below INT_MAX / 8 = 268435455.
    struct Row {
        int width, height;
        bool cleared;
    } rows[] = {
        {0, 0, false},
        {64, 48, false},
        {1, 1, false},
        {2080766, 1, false},  // 2080894 * 129 = 268435326
        {2080767, 1, true},   // 2080895 * 129 = 268435455
        {16255, 16255, false},
        {16256, 16256, true},
        {640, 0, true},
        {0, 480, true},
        {-64, 48, true},
        {64, -48, true},
        {INT_MAX, INT_MAX, true},
        {INT_MIN, 1, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
        FakeCodec &codec = make_codec({.name = "open-size"});
        ContextPtr ctx = alloc_context(nullptr);
        ctx->width = row.width;
        ctx->height = row.height;
        testing::internal::CaptureStderr();
        int result = avcodec_open2(ctx.get(), &codec.codec, nullptr);
        std::string warning = testing::internal::GetCapturedStderr();

        EXPECT_EQ(result, 0) << "the open goes on";
        EXPECT_EQ(codec.initCalls, 1);
        EXPECT_EQ(ctx->width, row.cleared ? 0 : row.width);
        EXPECT_EQ(ctx->height, row.cleared ? 0 : row.height);
        if (row.cleared) {
            EXPECT_NE(warning.find("invalid width/height"), std::string::npos) << "stderr: " << warning;
        } else {
            EXPECT_EQ(warning, "");
        }
    }
}

TEST(Lavc53Open, InitResult) {
    using OpenFn = int (*)(AVCodecContext *, AVCodec *);
    struct Entry {
        const char *label;
        OpenFn open;
    } entries[] = {
        {"avcodec_open2", [](AVCodecContext *c, AVCodec *k) { return avcodec_open2(c, k, nullptr); }},
        {"avcodec_open", avcodec_open},
    };
    struct Row {
        int initResult;
        int expected;
    } rows[] = {{-1, -1}, {AVERROR(EINVAL), AVERROR(EINVAL)}, {INT_MIN, INT_MIN}, {0, 0}, {1, 0}, {INT_MAX, 0}};
    for (const Entry &entry : entries) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << entry.label << ", init returns " << row.initResult);
            FakeCodec &codec = make_codec({.name = "open-init", .privSize = 32, .initPublishes = true});
            codec.initResult = row.initResult;
            long blocksBefore = lavc53_live_blocks();
            ContextPtr ctx = alloc_context(nullptr);

            EXPECT_EQ(entry.open(ctx.get(), &codec.codec), row.expected);
            EXPECT_EQ(codec.initCalls, 1);
            if (row.initResult < 0) {
                EXPECT_EQ(ctx->codec, nullptr);
                EXPECT_EQ(ctx->priv_data, nullptr);
                EXPECT_EQ(codec.closeCalls, 0) << "a failed init is not followed by close";
                EXPECT_EQ(ctx->extradata, codec.extradataAtInit) << "extradata is left for the caller";
                EXPECT_EQ(ctx->coded_frame, &codec.frame);
                // Only the context and the extradata init left behind are still held.
                EXPECT_EQ(lavc53_live_blocks(), blocksBefore + 2);

                // The context can be opened again once init succeeds.
                av_freep(&ctx->extradata);
                codec.initResult = 0;
                EXPECT_EQ(entry.open(ctx.get(), &codec.codec), 0);
                EXPECT_EQ(ctx->codec, &codec.codec);
            } else {
                EXPECT_EQ(ctx->codec, &codec.codec);
                EXPECT_EQ(ctx->priv_data, codec.privAtInit);
                EXPECT_NE(ctx->priv_data, nullptr);
            }
        }
    }
}

}  // namespace
}  // namespace lavc53_test
