// The values hosts built on the real headers compile in; a stand-in header that drifts
// from them breaks those hosts silently, so the build stops instead.
#include <gtest/gtest.h>
#include <stdint.h>

#include "fake_codec.h"

static_assert(CODEC_ID_NONE == 0 && CODEC_ID_H264 == 28);
static_assert(AVMEDIA_TYPE_UNKNOWN == -1 && AVMEDIA_TYPE_VIDEO == 0);
static_assert(PIX_FMT_NONE == -1 && PIX_FMT_YUV420P == 0 && PIX_FMT_NV12 == 25 && PIX_FMT_NV21 == 26);
static_assert(AV_PICTURE_TYPE_NONE == 0 && AV_PICTURE_TYPE_I == 1 && AV_PICTURE_TYPE_P == 2 &&
              AV_PICTURE_TYPE_B == 3 && AV_PICTURE_TYPE_S == 4 && AV_PICTURE_TYPE_SI == 5 &&
              AV_PICTURE_TYPE_SP == 6 && AV_PICTURE_TYPE_BI == 7);
static_assert(CODEC_CAP_DELAY == 0x20 && CODEC_FLAG_GLOBAL_HEADER == 0x00400000);
static_assert(FF_MIN_BUFFER_SIZE == 16384 && FF_INPUT_BUFFER_PADDING_SIZE == 16);
static_assert(static_cast<uint64_t>(AV_NOPTS_VALUE) == UINT64_C(0x8000000000000000) &&
              static_cast<int64_t>(AV_NOPTS_VALUE) == INT64_MIN);
static_assert(AVERROR(EINVAL) == -22 && AVERROR(ENOMEM) == -12);
static_assert(sizeof(CodecID) == 4 && sizeof(AVMediaType) == 4 && sizeof(PixelFormat) == 4);
static_assert(LIBAVCODEC_VERSION_INT == (53 << 16 | 42 << 8 | 4) && LIBAVUTIL_VERSION_INT == (51 << 16 | 32 << 8 | 0));

// A host's record embedding a frame: { pointer, int, AVFrame, pointer }.
struct EmbeddedFrame {
    void *before;
    int tag;
    AVFrame frame;
    void *after;
};
static_assert(sizeof(EmbeddedFrame) == (sizeof(void *) == 4 ? 304 : 408));

// What the loaded libraries report, which a host may compare with what it was built for.
TEST(Lavc53Library, ReportsItsVersions) {
    EXPECT_EQ(avcodec_version(), unsigned{53 << 16 | 42 << 8 | 4});
    EXPECT_EQ(avutil_version(), unsigned{51 << 16 | 32 << 8 | 0});
}
