#include "encoder/packer.h"

#include <stddef.h>
#include <string.h>

namespace {

uint8_t *copy_rows(uint8_t *out, const uint8_t *plane, int stride, int width, int rows) {
    if (width <= 0) return out;
    for (int r = 0; r < rows; ++r) {
        // A negative stride walks a bottom-up picture upward from its first stored row.
        memcpy(out, plane + static_cast<ptrdiff_t>(r) * stride, static_cast<size_t>(width));
        out += width;
    }
    return out;
}

}  // namespace

bool pack_picture(const AVCodecContext *ctx, EncoderPrivate *priv, const AVFrame *picture) {
    if (ctx->pix_fmt != PIX_FMT_YUV420P) return false;
    const int w = ctx->width;
    const int h = ctx->height;
    // The copy's size comes from the context; a host that resized it after the open would
    // have it overrun the staging buffer.
    if (w < 0 || h < 0 || static_cast<int64_t>(w) * h * 3 / 2 != priv->frameBufferSize) return false;
    const int lumaBytes = w * h;
    uint8_t *out = priv->frameBuffer;
    const int *stride = picture->linesize;
    if (stride[0] == w && stride[1] == w / 2 && stride[2] == w / 2) {
        const int q = lumaBytes / 4;
        if (lumaBytes > 0) memcpy(out, picture->data[0], static_cast<size_t>(lumaBytes));
        if (q > 0) {
            memcpy(out + lumaBytes, picture->data[1], static_cast<size_t>(q));
            memcpy(out + lumaBytes + q, picture->data[2], static_cast<size_t>(q));
        }
        return true;
    }
    out = copy_rows(out, picture->data[0], stride[0], w, h);
    out = copy_rows(out, picture->data[1], stride[1], w / 2, h / 2);
    copy_rows(out, picture->data[2], stride[2], w / 2, h / 2);
    return true;
}
