// "cuda264": H.264 through the CUDA kernel. Callbacks in lifecycle order, record last.
#include "encoder/codecs.h"
#include "encoder/encode_frame.h"
#include "encoder/encoder_private.h"
#include "internal/kernel_contracts.h"
#include "kernel/loader.h"
#include "trace/trace.h"

namespace {

constexpr KernelLibrary kKernel = KernelLibrary::Cuda;

// Checkpoints of this module's own refusals, between the kernel's lines they precede.
constexpr int kTimeBaseRefused = 84;
constexpr int kFrameSizeRefused = 86;
constexpr int kStagingBufferFailed = 136;
constexpr int kExtraDataFailed = 180;

void trace_init(int line) { TraceLine("cuda_encode_init DEBUG LINE:%d", line); }

// Ends an open that fails after the entry points are bound; it needs CloseEncoder, so earlier
// failures return directly. The line is logged first, then the buffer, kernel encoder and
// coded_frame are given back, and the caller's result is passed through.
int fail_open(AVCodecContext *ctx, EncoderPrivate *priv, int line, int result) {
    trace_init(line);
    release_failed_open(ctx, priv, kernel_entry<cuda::CloseEncoderFn>(kKernel, kCloseEncoder));
    return result;
}

struct CudaFrameTraits {
    using Packet = cuda::KernelPacket;
    using PushFrameFn = cuda::PushFrameFn;
    // encode_frame reads the library from the traits, so this member repeats the file's constant
    // inside the struct.
    static constexpr KernelLibrary kKernel = KernelLibrary::Cuda;

    static void trace_refused() { TraceLine("cuda_encode_frame DEBUG LINE:%d", 309); }
    static void trace_empty() { TraceLine("cuda_encode_frame DEBUG LINE:%d [OUT empty buffer]", 315); }
    static void trace_does_not_fit(int32_t size, int bufSize) {
        TraceLine("cuda_encode_frame DEBUG LINE:%d [OUT packet does not fit] nBufSize:%d buf_size:%d",
                  317, size, bufSize);
    }
    static void trace_delivered(int32_t size, int32_t picType, int32_t dts) {
        TraceLine("cuda_encode_frame buf_size:%d nPicType:%d nDts:%d", size, picType, dts);
    }
};

}  // namespace

// Returns 1 on success. Failures are negative: -1 for loading, binding, the buffer or the encoder,
// -2 for refused limits or parameters, -3 for the stream headers.
int cuda_encode_init(AVCodecContext *ctx) {
    EncoderPrivate *priv = encoder_private(ctx);
    trace_init(82);
    // Must come first: the later steps divide by the time base and multiply the frame size in 32
    // bits without checking again.
    switch (check_open_limits(ctx)) {
    case OpenLimit::TimeBase: trace_init(kTimeBaseRefused); return -2;
    case OpenLimit::FrameSize: trace_init(kFrameSizeRefused); return -2;
    case OpenLimit::Ok: break;
    }

    char kernelPath[kKernelPathSize];
    build_kernel_path(kKernel, kernelPath);
    if (!load_kernel(kKernel, kernelPath)) return -1;
    if (resolve_kernel_entries(kKernel, kEncoderList) != 0) return -1;

    // Sized for one I420 picture, 3110400 bytes at 1920x1080; every encode call packs into this
    // same block.
    alloc_frame_buffer(ctx, priv);
    if (priv->frameBuffer == nullptr) return fail_open(ctx, priv, kStagingBufferFailed, -1);

    priv->encoderHandle = kernel_entry<cuda::CreateEncoderFn>(kKernel, kCreateEncoder)();
    if (priv->encoderHandle == nullptr) return fail_open(ctx, priv, 142, -1);

    cuda::KernelParams params = derive_cuda_params(ctx);
    auto setParameter = kernel_entry<cuda::SetParametersFn>(kKernel, kSetParameters);
    // Only 0 counts as a refusal here, as with the header call below; the NVENC open also refuses
    // negative results.
    if (setParameter(priv->encoderHandle, &params) == 0) return fail_open(ctx, priv, 158, -2);

    // From here coded_frame points into priv_data, so any later failure has to go through
    // fail_open, which detaches it.
    publish_coded_picture(ctx, priv);

    // Starts empty, so a kernel that succeeds without filling it in leads to no copy.
    cuda::ExtraData headers = {0, nullptr};
    auto getExtensionData = kernel_entry<cuda::GetExtensionDataFn>(kKernel, kGetExtensionData);
    if (getExtensionData(priv->encoderHandle, &headers) == 0) return fail_open(ctx, priv, 169, -3);

    // True also when there was nothing to do: without the global header flag, or with a size of 0,
    // extradata stays untouched and 182 is not logged.
    bool imported = import_extra_data(ctx, headers.size, headers.pData, [](ImportStage stage) {
        if (stage == ImportStage::Copied) trace_init(182);
    });
    if (!imported) return fail_open(ctx, priv, kExtraDataFailed, -3);

    trace_init(188);
    return 1;
}

// Returns the packet's size in bytes, 0 when there is no output, -1 when packing fails, -5 when
// the kernel refuses the picture and -6 when the packet exceeds buf_size.
int cuda_encode_frame(AVCodecContext *ctx, uint8_t *buf, int buf_size, void *data) {
    return encode_frame<CudaFrameTraits>(ctx, buf, buf_size, data);
}

// Pointers are not reset after release, because libavcodec frees priv_data once close returns.
int cuda_encode_close(AVCodecContext *ctx) {
    EncoderPrivate *priv = encoder_private(ctx);
    if (priv->frameBuffer != nullptr) av_free(priv->frameBuffer);
    if (priv->encoderHandle != nullptr)
        kernel_entry<cuda::CloseEncoderFn>(kKernel, kCloseEncoder)(priv->encoderHandle);
    return 1;  // the kernel stays loaded for the rest of the process
}

// CODEC_CAP_DELAY makes hosts call encode with null data at the end of the stream, which
// encode_frame answers with 0. The trailing words are not named here and are therefore null.
CodecRecord cuda_codec = {
    .codec = {
        .name = "cuda264",
        .type = AVMEDIA_TYPE_VIDEO,
        .id = CODEC_ID_H264,
        .priv_data_size = kPrivateDataSize,
        .init = cuda_encode_init,
        .encode = cuda_encode_frame,
        .close = cuda_encode_close,
        .capabilities = CODEC_CAP_DELAY,
    },
};
