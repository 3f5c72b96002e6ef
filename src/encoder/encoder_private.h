// One encoder instance's state, held in libavcodec's zero-filled priv_data block, and the
// steps both open callbacks take to fill it and the codec context.
#pragma once

#include <stdint.h>

#include "encoder/lavc.h"
#include "internal/kernel_contracts.h"

struct EncoderPrivate {
    uint8_t *frameBuffer;
    int32_t frameBufferSize;
    AVFrame codedPicture;
    void *encoderHandle;
};

// Both descriptors declare 312 bytes on the 32-bit product; the x86_64 build declares what
// its own layout needs.
#if defined(__i386__)
constexpr int kPrivateDataSize = 312;
#else
constexpr int kPrivateDataSize = 408;
#endif
static_assert(sizeof(EncoderPrivate) <= kPrivateDataSize, "EncoderPrivate fits its block");

inline EncoderPrivate *encoder_private(AVCodecContext *ctx) {
    return static_cast<EncoderPrivate *>(ctx->priv_data);
}

// What the open refuses before it acquires anything: inputs whose parameters cannot be
// derived (no whole frame rate) or whose staging buffer size leaves the 32-bit range.
enum class OpenLimit { Ok, TimeBase, FrameSize };
OpenLimit check_open_limits(const AVCodecContext *ctx);

// (width x height x 3) / 2 in 32-bit arithmetic, then a zero-filled block of that size.
void alloc_frame_buffer(AVCodecContext *ctx, EncoderPrivate *priv);

int32_t derive_frame_rate(AVRational timeBase);
int32_t derive_key_interval(int32_t gopSize, int32_t frameRate);
float derive_aspect(const AVCodecContext *ctx);

cuda::KernelParams derive_cuda_params(const AVCodecContext *ctx);
nvenc::KernelParams derive_nvenc_params(const AVCodecContext *ctx);

// coded_frame points at codedPicture, whose pts is AV_NOPTS_VALUE until a packet arrives.
void publish_coded_picture(AVCodecContext *ctx, EncoderPrivate *priv);

// The stages of import_extra_data that the encoders report.
enum class ImportStage { GlobalHeadersAsked, Copying, Copied };

// Copies the kernel's stream headers into extradata when the host asked for global
// headers and there are any. False only when the block could not be allocated, in which
// case extradata and extradata_size are left as they were.
bool copy_extra_data(AVCodecContext *ctx, int32_t size, const uint8_t *data);

template <typename OnStage>
bool import_extra_data(AVCodecContext *ctx, int32_t size, const uint8_t *data, OnStage onStage) {
    if ((ctx->flags & CODEC_FLAG_GLOBAL_HEADER) == 0) return true;
    onStage(ImportStage::GlobalHeadersAsked);
    if (size <= 0) return true;
    onStage(ImportStage::Copying);
    if (!copy_extra_data(ctx, size, data)) return false;
    onStage(ImportStage::Copied);
    return true;
}

// Gives back what a failed open acquired after binding: libavcodec frees priv_data without
// calling close, so the staging buffer and kernel encoder would otherwise be lost, and
// coded_frame would point into the freed block.
template <typename CloseFn>
void release_failed_open(AVCodecContext *ctx, EncoderPrivate *priv, CloseFn closeEncoder) {
    av_free(priv->frameBuffer);
    priv->frameBuffer = nullptr;
    if (priv->encoderHandle != nullptr) closeEncoder(priv->encoderHandle);
    priv->encoderHandle = nullptr;
    if (ctx->coded_frame == &priv->codedPicture) ctx->coded_frame = nullptr;
}
