// The NVENC kernel contract ("Stavrel") over the shared x264 encoder.

#include "kernel/nvenc_kernel.h"
#include "contract_check.h"
#include "kernel_export.h"
#include "x264_encoder.h"

namespace {
x264k::Encoder *encoder_of(void *handle) { return static_cast<x264k::Encoder *>(handle); }
}  // namespace

KERNEL_EXPORT int32_t NVENC_SupportEncode(void) { return 1; }

KERNEL_EXPORT void *NVENC_CreateEncoder(void) { return x264k::Encoder::create(); }

KERNEL_EXPORT int32_t NVENC_SetParams(void *handle, nvenc::KernelParams *params) {
    if (handle == nullptr || params == nullptr) return 0;
    const x264k::Settings settings{params->nWidth,          params->nHeight,  params->nFrameRate,
                                   params->nKeyIntervalSec, params->nBitRate, params->fAspect};
    return encoder_of(handle)->configure(settings) ? 1 : 0;
}

KERNEL_EXPORT int32_t NVENC_GetExtensionData(void *handle, nvenc::ExtraData *headers) {
    if (handle == nullptr || headers == nullptr) return 0;
    return encoder_of(handle)->headers(&headers->pData, &headers->size) ? 1 : 0;
}

KERNEL_EXPORT int32_t NVENC_PushFrame(void *handle, uint8_t *picture, int32_t size, int32_t timeStamp,
                                      nvenc::KernelPacket *packet) {
    if (handle == nullptr || packet == nullptr) return 0;
    x264k::Packet out;
    if (!encoder_of(handle)->push(picture, size, timeStamp, &out)) return 0;
    packet->pBuffer = out.data;
    packet->nBufSize = out.size;
    packet->nDts = out.dts;
    packet->nPicType = out.picType;
    return 1;
}

KERNEL_EXPORT int32_t NVENC_CloseEncoder(void *handle) {
    delete encoder_of(handle);
    return 1;
}

VELOSTRA_CHECK_NVENC_ENTRY_POINTS();
