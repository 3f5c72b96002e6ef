// Brennic: the CUDA kernel's entry points over the lossless writer.
#include <new>

#include "kernel/cuda_kernel.h"
#include "contract_check.h"
#include "kernel_export.h"
#include "pcm_stream.h"

using lossless::PcmStream;

KERNEL_EXPORT int32_t Cuda_SupportEncode(void) { return 1; }

KERNEL_EXPORT void *Cuda_CreateEncoder(void) { return new (std::nothrow) PcmStream; }

KERNEL_EXPORT int32_t Cuda_SetParameter(void *encoder, cuda::KernelParams *params) {
    if (!encoder || !params) return 0;
    return static_cast<PcmStream *>(encoder)->configure(params->nWidth, params->nHeight, params->nFrameRate);
}

KERNEL_EXPORT int32_t Cuda_GetExtensionData(void *encoder, cuda::ExtraData *headers) {
    auto *stream = static_cast<PcmStream *>(encoder);
    if (!stream || !headers || !stream->configured()) return 0;
    headers->size = stream->headers_size();
    headers->pData = stream->headers();
    return 1;
}

KERNEL_EXPORT int32_t Cuda_PushFrame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                                     cuda::KernelPacket *packet) {
    const uint8_t *bytes = nullptr;
    int32_t count = 0;
    if (!encoder || !packet || !static_cast<PcmStream *>(encoder)->encode(picture, size, &bytes, &count))
        return 0;
    packet->pBuffer = bytes;
    packet->nBufSize = count;
    packet->nPicType = 1;
    packet->nDts = timeStamp;
    return 1;
}

KERNEL_EXPORT int32_t Cuda_CloseEncode(void *encoder) {
    delete static_cast<PcmStream *>(encoder);
    return 1;
}

VELOSTRA_CHECK_CUDA_ENTRY_POINTS();
