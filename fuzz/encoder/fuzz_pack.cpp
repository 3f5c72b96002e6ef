// pack_picture over sizes, strides and pixel formats taken from the input, into a staging
// buffer from alloc_frame_buffer, with each plane allocated exactly as large as the chosen
// way of copying reads. The result must match the placement table written out plainly.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "encoder/packer.h"

namespace {

// The packer takes no branch on a picture's size beyond zero, odd and even, so small
// pictures reach all of it; larger ones only spend the run copying bytes.
constexpr int kMaxSide = 33;
constexpr int kMaxPadding = 32;

// Strides near the plane width are the interesting ones; any other value is allowed too.
int pick_stride(FuzzedDataProvider &in, int width) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return width;
    case 1: return width + in.ConsumeIntegralInRange(1, kMaxPadding);
    case 2: return -width;
    case 3: return -(width + in.ConsumeIntegralInRange(0, kMaxPadding));
    default: return in.ConsumeIntegralInRange(-3 * kMaxSide, 3 * kMaxSide);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    AVCodecContext ctx = {};
    ctx.width = in.ConsumeIntegralInRange(0, kMaxSide);
    ctx.height = in.ConsumeIntegralInRange(0, kMaxSide);
    ctx.time_base = {1, 25};
    ctx.pix_fmt = in.ConsumeIntegralInRange(0, 15) == 0
                      ? static_cast<PixelFormat>(in.ConsumeIntegralInRange<int>(PIX_FMT_NONE, PIX_FMT_NV21))
                      : PIX_FMT_YUV420P;
    if (check_open_limits(&ctx) != OpenLimit::Ok) __builtin_trap();
    const int w = ctx.width, h = ctx.height;
    const int cols[3] = {w, w / 2, w / 2};
    const int rows[3] = {h, h / 2, h / 2};

    AVFrame picture = {};
    if (in.ConsumeBool()) {
        for (int p = 0; p < 3; ++p) picture.linesize[p] = cols[p];
    } else {
        for (int p = 0; p < 3; ++p) picture.linesize[p] = pick_stride(in, cols[p]);
    }
    const bool block = picture.linesize[0] == w && picture.linesize[1] == w / 2 && picture.linesize[2] == w / 2;

    // Each plane exactly as large as what is read from it; its pointer at the first row read.
    std::vector<uint8_t> planes[3];
    for (int p = 0; p < 3; ++p) {
        ptrdiff_t low = 0, high = 0;
        if (block) {
            high = p == 0 ? w * h : w * h / 4;
        } else if (rows[p] > 0 && cols[p] > 0) {
            ptrdiff_t last = static_cast<ptrdiff_t>(rows[p] - 1) * picture.linesize[p];
            low = last < 0 ? last : 0;
            high = (last > 0 ? last : 0) + cols[p];
        }
        if (high - low == 0) continue;  // never read: the pointer stays null
        planes[p].resize(static_cast<size_t>(high - low));
        for (size_t i = 0; i < planes[p].size(); ++i) planes[p][i] = static_cast<uint8_t>(i * 131 + p * 37 + size);
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(planes[p].size());
        if (!bytes.empty()) memcpy(planes[p].data(), bytes.data(), bytes.size());
        picture.data[p] = planes[p].data() - low;
    }

    EncoderPrivate priv = {};
    alloc_frame_buffer(&ctx, &priv);
    if (priv.frameBuffer == nullptr || priv.frameBufferSize != w * h * 3 / 2) __builtin_trap();
    // What an earlier picture left in the buffer.
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    for (int32_t i = 0; i < priv.frameBufferSize; ++i) priv.frameBuffer[i] = static_cast<uint8_t>(seed + i * 7);
    std::vector<uint8_t> expected(priv.frameBuffer, priv.frameBuffer + priv.frameBufferSize);

    bool packed = pack_picture(&ctx, &priv, &picture);
    if (packed != (ctx.pix_fmt == PIX_FMT_YUV420P)) __builtin_trap();
    if (packed) {
        const int luma = w * h;
        if (block) {
            const int q = luma / 4;
            for (int i = 0; i < luma; ++i) expected[i] = picture.data[0][i];
            for (int i = 0; i < q; ++i) expected[luma + i] = picture.data[1][i];
            for (int i = 0; i < q; ++i) expected[luma + q + i] = picture.data[2][i];
        } else {
            size_t at = 0;
            for (int p = 0; p < 3; ++p)
                for (int r = 0; r < rows[p]; ++r)
                    for (int c = 0; c < cols[p]; ++c)
                        expected[at++] = picture.data[p][static_cast<ptrdiff_t>(r) * picture.linesize[p] + c];
        }
    }
    if (!expected.empty() && memcmp(expected.data(), priv.frameBuffer, expected.size()) != 0) __builtin_trap();
    av_free(priv.frameBuffer);
    return 0;
}
