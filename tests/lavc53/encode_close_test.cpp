#include <gtest/gtest.h>

#include <vector>

#include "fake_codec.h"

namespace lavc53_test {
namespace {

TEST(Lavc53EncodeVideo, GuardsAndPassThrough) {
    struct Row {
        const char *label;
        int bufSize;
        int width, height;
        int capabilities;
        bool picture;
        int encodeResult;
        int expected;
        bool encodes;
    } rows[] = {
        {"one byte below the minimum buffer", FF_MIN_BUFFER_SIZE - 1, 64, 48, 0, true, 9, -1, false},
        {"zero-size buffer", 0, 64, 48, CODEC_CAP_DELAY, true, 9, -1, false},
        {"negative buffer size", -1, 64, 48, 0, true, 9, -1, false},
        {"the minimum buffer", FF_MIN_BUFFER_SIZE, 64, 48, 0, true, 9, 9, true},
        {"a larger buffer", 1 << 20, 64, 48, 0, true, 9, 9, true},
        {"size 0x0", FF_MIN_BUFFER_SIZE, 0, 0, 0, true, 9, -1, false},
        {"size 0x0 with delay", FF_MIN_BUFFER_SIZE, 0, 0, CODEC_CAP_DELAY, false, 9, -1, false},
        {"zero height", FF_MIN_BUFFER_SIZE, 64, 0, 0, true, 9, -1, false},
        {"negative width", FF_MIN_BUFFER_SIZE, -64, 48, 0, true, 9, -1, false},
        {"size beyond the check", FF_MIN_BUFFER_SIZE, 2080767, 1, 0, true, 9, -1, false},
        {"largest size passing the check", FF_MIN_BUFFER_SIZE, 2080766, 1, 0, true, 9, 9, true},
        {"no picture, no delay", FF_MIN_BUFFER_SIZE, 64, 48, 0, false, 9, 0, false},
        {"no picture, every capability but delay", FF_MIN_BUFFER_SIZE, 64, 48, ~CODEC_CAP_DELAY, false, 9, 0,
         false},
        {"no picture, delay: the flush", FF_MIN_BUFFER_SIZE, 64, 48, CODEC_CAP_DELAY, false, 5, 5, true},
        {"picture with delay", FF_MIN_BUFFER_SIZE, 64, 48, CODEC_CAP_DELAY, true, 5, 5, true},
        {"encode buffers the picture", FF_MIN_BUFFER_SIZE, 64, 48, 0, true, 0, 0, true},
        {"encode fails", FF_MIN_BUFFER_SIZE, 64, 48, 0, true, -7, -7, true},
    };
    std::vector<uint8_t> buffer(1 << 20);
    AVFrame picture;
    avcodec_get_frame_defaults(&picture);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FakeCodec &codec = make_codec({.name = "encode", .capabilities = row.capabilities});
        codec.encodeResult = row.encodeResult;
        ContextPtr ctx = alloc_context(&codec);
        ctx->width = 64;
        ctx->height = 48;
        ASSERT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), 0);
        // Set after the open, which would clear a size failing the check.
        ctx->width = row.width;
        ctx->height = row.height;
        ctx->frame_number = 3;

        const AVFrame *pict = row.picture ? &picture : nullptr;
        EXPECT_EQ(avcodec_encode_video(ctx.get(), buffer.data(), row.bufSize, pict), row.expected);
        EXPECT_EQ(codec.encodeCalls, row.encodes ? 1 : 0);
        EXPECT_EQ(ctx->frame_number, row.encodes ? 4 : 3) << "one more per encode call, whatever its result";
        if (row.encodes) {
            EXPECT_EQ(codec.encodeCtx, ctx.get());
            EXPECT_EQ(codec.encodeBuf, buffer.data());
            EXPECT_EQ(codec.encodeBufSize, row.bufSize);
            EXPECT_EQ(codec.encodeData, pict);
            EXPECT_EQ(codec.frameNumberAtEncode, 3) << "counted after the callback";
        }
    }
}

}  // namespace
}  // namespace lavc53_test
