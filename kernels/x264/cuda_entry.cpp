// The CUDA kernel contract ("Brennic") over the shared x264 encoder.

#include "kernel/cuda_kernel.h"
#include "contract_check.h"
#include "kernel_export.h"
#include "x264_encoder.h"

namespace {
x264k::Encoder *encoder_of(void *handle) { return static_cast<x264k::Encoder *>(handle); }
}  // namespace

KERNEL_EXPORT int32_t Cuda_SupportEncode(void) { return 1; }

KERNEL_EXPORT void *Cuda_CreateEncoder(void) { return x264k::Encoder::create(); }

KERNEL_EXPORT int32_t Cuda_SetParameter(void *handle, cuda::KernelParams *params) {
    if (handle == nullptr || params == nullptr) return 0;
    const x264k::Settings settings{params->nWidth,          params->nHeight, params->nFrameRate,
                                   params->nKeyIntervalSec, params->nBitRate, 0.0};
    return encoder_of(handle)->configure(settings) ? 1 : 0;
}

KERNEL_EXPORT int32_t Cuda_GetExtensionData(void *handle, cuda::ExtraData *headers) {
    if (handle == nullptr || headers == nullptr) return 0;
    return encoder_of(handle)->headers(&headers->pData, &headers->size) ? 1 : 0;
}

KERNEL_EXPORT int32_t Cuda_PushFrame(void *handle, uint8_t *picture, int32_t size, int32_t timeStamp,
                                     cuda::KernelPacket *packet) {
    if (handle == nullptr || packet == nullptr) return 0;
    x264k::Packet out;
    if (!encoder_of(handle)->push(picture, size, timeStamp, &out)) return 0;
    packet->pBuffer = out.data;
    packet->nBufSize = out.size;
    packet->nPicType = out.picType;
    packet->nDts = out.dts;
    return 1;
}

KERNEL_EXPORT int32_t Cuda_CloseEncode(void *handle) {
    delete encoder_of(handle);
    return 1;
}

VELOSTRA_CHECK_CUDA_ENTRY_POINTS();
