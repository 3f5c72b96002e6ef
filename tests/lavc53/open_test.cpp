#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include "fake_codec.h"

namespace lavc53_test {
namespace {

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

}  // namespace
}  // namespace lavc53_test
