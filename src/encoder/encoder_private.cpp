#include "encoder/encoder_private.h"

#include <limits.h>
#include <string.h>

OpenLimit check_open_limits(const AVCodecContext *ctx) {
    AVRational timeBase = ctx->time_base;
    // At least one picture per second: below that the rate truncates to 0, the key
    // interval has no divisor, and num 0 gives no finite rate at all.
    if (timeBase.num <= 0 || timeBase.den <= 0 || timeBase.num > timeBase.den)
        return OpenLimit::TimeBase;
    // width x height x 3 within INT_MAX, tested without forming the product.
    if (ctx->width < 0 || ctx->height < 0) return OpenLimit::FrameSize;
    if (ctx->width > 0 && ctx->height > INT_MAX / 3 / ctx->width) return OpenLimit::FrameSize;
    return OpenLimit::Ok;
}

void alloc_frame_buffer(AVCodecContext *ctx, EncoderPrivate *priv) {
    priv->frameBufferSize = ctx->width * ctx->height * 3 / 2;
    priv->frameBuffer = static_cast<uint8_t *>(av_mallocz(priv->frameBufferSize));
}

int32_t derive_frame_rate(AVRational timeBase) {
    // The reciprocal of the rounded quotient, truncated: 1/93 gives 92, as kernels expect.
    double quotient = static_cast<double>(timeBase.num) / static_cast<double>(timeBase.den);
    double rate = 1.0 / quotient;
    return static_cast<int32_t>(rate);
}

int32_t derive_key_interval(int32_t gopSize, int32_t frameRate) {
    int32_t seconds = gopSize / frameRate;
    return seconds > 0 ? seconds : 1;
}

float derive_aspect(const AVCodecContext *ctx) {
    double picture = static_cast<double>(ctx->width) / static_cast<double>(ctx->height);
    double sample = static_cast<double>(ctx->sample_aspect_ratio.num) /
                    static_cast<double>(ctx->sample_aspect_ratio.den);
    return static_cast<float>(picture * sample);
}

namespace {

// Fields both kernels share; memset first so that nReserved and any padding are zero.
template <typename Params>
Params derive_common_params(const AVCodecContext *ctx) {
    Params params;
    memset(&params, 0, sizeof params);
    params.nWidth = ctx->width;
    params.nHeight = ctx->height;
    params.nFrameRate = derive_frame_rate(ctx->time_base);
    params.nKeyIntervalSec = derive_key_interval(ctx->gop_size, params.nFrameRate);
    params.nBitRate = ctx->bit_rate;
    return params;
}

}  // namespace

cuda::KernelParams derive_cuda_params(const AVCodecContext *ctx) {
    return derive_common_params<cuda::KernelParams>(ctx);
}

nvenc::KernelParams derive_nvenc_params(const AVCodecContext *ctx) {
    nvenc::KernelParams params = derive_common_params<nvenc::KernelParams>(ctx);
    params.fAspect = derive_aspect(ctx);
    return params;
}

void publish_coded_picture(AVCodecContext *ctx, EncoderPrivate *priv) {
    priv->codedPicture.pts = AV_NOPTS_VALUE;
    ctx->coded_frame = &priv->codedPicture;
}

bool copy_extra_data(AVCodecContext *ctx, int32_t size, const uint8_t *data) {
    // libavcodec's readers may read past the end of extradata, so it carries zero padding.
    uint8_t *block = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(size) + FF_INPUT_BUFFER_PADDING_SIZE));
    if (block == nullptr) return false;
    memcpy(block, data, static_cast<size_t>(size));
    memset(block + size, 0, FF_INPUT_BUFFER_PADDING_SIZE);
    ctx->extradata = block;
    ctx->extradata_size = size;
    return true;
}
