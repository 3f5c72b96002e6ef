// "nvenc264": H.264 through the NVENC kernel. Callbacks in lifecycle order, record last.
#include "encoder/codecs.h"
#include "encoder/encode_frame.h"
#include "encoder/encoder_private.h"
#include "internal/kernel_contracts.h"
#include "kernel/loader.h"
#include "trace/trace.h"

namespace {

constexpr KernelLibrary kKernel = KernelLibrary::Nvenc;

// Checkpoints of this module's own refusals, between the kernel's lines they precede.
constexpr int kTimeBaseRefused = 410;
constexpr int kFrameSizeRefused = 412;
constexpr int kStagingBufferFailed = 478;
constexpr int kExtraDataFailed = 533;

// The open's texts carry this spelling; hosts and logs match on it.
void trace_init(int line) { TraceLine("evenc_encode_init DEBUG LINE:%d", line); }
// Marks a failed open. Failures in nvenc_encode_init use this text, while trace_init reports
// progress.
void trace_init_failed(int line) { TraceLine("evenc_encode_init failed! DEBUG LINE:%d", line); }
// Shared by the refused push and by both ends of the close, so the line number is what tells them
// apart.
void trace_frame(int line) { TraceLine("nvenc_encode_frame DEBUG LINE:%d", line); }

// For failures once the entry points are bound, since it fetches CloseEncoder to give the kernel
// encoder back. It works before the encoder exists too: a null handle is skipped.
int fail_open(AVCodecContext *ctx, EncoderPrivate *priv, int line, int result) {
    trace_init_failed(line);
    release_failed_open(ctx, priv, kernel_entry<nvenc::CloseEncoderFn>(kKernel, kCloseEncoder));
    return result;
}

// Compile-time parameters of encode_frame: the packet record whose fields are read by name, the
// PushFrame signature to cast to, and the log lines for each outcome.
struct NvencFrameTraits {
    using Packet = nvenc::KernelPacket;
    using PushFrameFn = nvenc::PushFrameFn;
    static constexpr KernelLibrary kKernel = KernelLibrary::Nvenc;

    static void trace_refused() { trace_frame(712); }
    static void trace_empty() { TraceLine("nvenc_encode_frame DEBUG LINE:%d [OUT empty buffer]", 718); }
    static void trace_does_not_fit(int32_t size, int bufSize) {
        TraceLine("nvenc_encode_frame DEBUG LINE:%d [OUT packet does not fit] nBufSize:%d buf_size:%d",
                  720, size, bufSize);
    }
    static void trace_delivered(int32_t size, int32_t picType, int32_t dts) {
        TraceLine("nvenc_encode_frame DEBUG buf_size:%d nPicType:%d nDts:%d", size, picType, dts);
    }
};

}  // namespace

// Returns 1 on success and a negative value on failure: -1 for loading, the buffer or the encoder,
// -2 for the limits, a missing entry point or the parameters, -3 for the stream headers. The order
// matters, as each step relies on the ones before it.
int nvenc_encode_init(AVCodecContext *ctx) {
    EncoderPrivate *priv = encoder_private(ctx);
    trace_init(408);
    switch (check_open_limits(ctx)) {
    case OpenLimit::TimeBase: trace_init_failed(kTimeBaseRefused); return -2;
    case OpenLimit::FrameSize: trace_init_failed(kFrameSizeRefused); return -2;
    case OpenLimit::Ok: break;
    }

    char kernelPath[kKernelPathSize];
    build_kernel_path(kKernel, kernelPath);
    trace_init(415);
    if (!load_kernel(kKernel, kernelPath)) {
        trace_init_failed(421);
        return -1;
    }
    if (int missing = resolve_kernel_entries(kKernel, kEncoderList)) {
        // The nonzero result shifts the checkpoint in steps of ten, so the log tells which lookup
        // failed: 1 gives 431 and 3 gives 451, apart from the 421 of a failed load.
        trace_init_failed(421 + 10 * missing);
        return -2;
    }

    alloc_frame_buffer(ctx, priv);
    if (priv->frameBuffer == nullptr) return fail_open(ctx, priv, kStagingBufferFailed, -1);

    priv->encoderHandle = kernel_entry<nvenc::CreateEncoderFn>(kKernel, kCreateEncoder)();
    if (priv->encoderHandle == nullptr) return fail_open(ctx, priv, 484, -1);

    // Adds the display aspect to the fields shared with CUDA: 720x576 with a 64:45 sample aspect
    // is 1.25 * 1.4222, logged as 1.778. A sample aspect of 0:1, libavcodec's unknown, gives 0.
    nvenc::KernelParams params = derive_nvenc_params(ctx);
    TraceLine("evenc_encode_init aspect:%.3f sample_aspect_ratio:%d:%d",
              static_cast<double>(params.fAspect), ctx->sample_aspect_ratio.num,
              ctx->sample_aspect_ratio.den);
    auto setParams = kernel_entry<nvenc::SetParametersFn>(kKernel, kSetParameters);
    // Zero and negative results both end the open, here and for the header call below.
    if (setParams(priv->encoderHandle, &params) <= 0) return fail_open(ctx, priv, 505, -2);

    // Done before the headers are fetched, so the two failures below depend on fail_open to clear
    // coded_frame again.
    publish_coded_picture(ctx, priv);

    nvenc::ExtraData headers = {0, nullptr};
    auto getExtensionData = kernel_entry<nvenc::GetExtensionDataFn>(kKernel, kGetExtensionData);
    if (getExtensionData(priv->encoderHandle, &headers) <= 0) return fail_open(ctx, priv, 516, -3);
    TraceLine("evenc_encode_init extra_data.size:%d", headers.size);

    // The checkpoints show how far the import went: none without the global header flag, 527 alone
    // when the flag is set but the size is 0, and 527 then 531 when bytes are about to be copied.
    bool imported = import_extra_data(ctx, headers.size, headers.pData, [](ImportStage stage) {
        if (stage == ImportStage::GlobalHeadersAsked) trace_init(527);
        if (stage == ImportStage::Copying) trace_init(531);
    });
    if (!imported) return fail_open(ctx, priv, kExtraDataFailed, -3);

    trace_init(586);
    return 1;
}

// A null data pointer returns 0 before the kernel is touched; otherwise the picture is packed into
// frameBuffer, pushed, and its packet copied to buf.
int nvenc_encode_frame(AVCodecContext *ctx, uint8_t *buf, int buf_size, void *data) {
    return encode_frame<NvencFrameTraits>(ctx, buf, buf_size, data);
}

// Runs after a successful open; a failed one has already cleaned up through fail_open.
int nvenc_encode_close(AVCodecContext *ctx) {
    EncoderPrivate *priv = encoder_private(ctx);
    trace_frame(751);  // the close reuses the encode callback's text
    if (priv->frameBuffer != nullptr) av_free(priv->frameBuffer);
    if (priv->encoderHandle != nullptr)
        kernel_entry<nvenc::CloseEncoderFn>(kKernel, kCloseEncoder)(priv->encoderHandle);
    // Must follow the CloseEncoder call, whose code lives in the library being unloaded. The CUDA
    // close has no such step.
    unload_kernel(kKernel);
    trace_frame(763);
    return 1;
}

// C++ requires designated initialisers in declaration order, so a new field has to go where
// AVCodec declares it. Fields left out are zero, as are the words after the record.
CodecRecord nvenc_codec = {
    .codec = {
        .name = "nvenc264",
        .type = AVMEDIA_TYPE_VIDEO,
        .id = CODEC_ID_H264,
        .priv_data_size = kPrivateDataSize,
        .init = nvenc_encode_init,
        .encode = nvenc_encode_frame,
        .close = nvenc_encode_close,
        .capabilities = CODEC_CAP_DELAY,
    },
};
