// The work behind both kernels' entry points over the shared NVENC encoder. cuda_entry.cpp
// and nvenc_entry.cpp export it under each kernel's names and records (kernel_export.h);
// the records are read and filled by field name, so each kernel's field order holds.
#pragma once

#include "encoder.h"

namespace nvkernel {

inline Encoder *encoder_of(void *handle) { return static_cast<Encoder *>(handle); }

inline void *create_encoder() { return Encoder::create(); }

// Only the NVENC kernel's parameters carry an aspect ratio.
template <typename Params>
int32_t set_parameters(void *handle, const Params *params) {
    if (handle == nullptr || params == nullptr) return 0;
    double aspect = 0.0;
    if constexpr (requires { params->fAspect; }) aspect = params->fAspect;
    const Settings settings{params->nWidth,          params->nHeight,  params->nFrameRate,
                            params->nKeyIntervalSec, params->nBitRate, aspect};
    return encoder_of(handle)->configure(settings) ? 1 : 0;
}

template <typename ExtraData>
int32_t get_extension_data(void *handle, ExtraData *headers) {
    if (handle == nullptr || headers == nullptr) return 0;
    return encoder_of(handle)->headers(&headers->pData, &headers->size) ? 1 : 0;
}

template <typename KernelPacket>
int32_t push_frame(void *handle, uint8_t *picture, int32_t size, int32_t timeStamp, KernelPacket *packet) {
    if (handle == nullptr || packet == nullptr) return 0;
    Packet out;
    if (!encoder_of(handle)->push(picture, size, timeStamp, &out)) return 0;
    packet->pBuffer = out.data;
    packet->nBufSize = out.size;
    packet->nPicType = out.picType;
    packet->nDts = timeStamp;
    return 1;
}

inline int32_t close_encoder(void *handle) {
    delete encoder_of(handle);
    return 1;
}

}  // namespace nvkernel
