// The work behind both kernels' entry points. cuda_entry.cpp and nvenc_entry.cpp export it
// under each kernel's names and records (kernel_export.h); the records are read and filled
// by field name, so each kernel's field order holds.
#pragma once

#include <new>

#include "pcm_stream.h"

namespace lossless {

inline int32_t support_encode() { return 1; }

inline void *create_encoder() { return new (std::nothrow) PcmStream; }

template <typename Params>
int32_t set_parameters(void *encoder, const Params *params) {
    if (!encoder || !params) return 0;
    return static_cast<PcmStream *>(encoder)->configure(params->nWidth, params->nHeight, params->nFrameRate);
}

template <typename ExtraData>
int32_t get_extension_data(void *encoder, ExtraData *headers) {
    auto *stream = static_cast<PcmStream *>(encoder);
    if (!stream || !headers || !stream->configured()) return 0;
    headers->size = stream->headers_size();
    headers->pData = stream->headers();
    return 1;
}

// Every picture is an IDR picture: type 1, its time stamp passed through as nDts.
template <typename Packet>
int32_t push_frame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) {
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

inline int32_t close_encoder(void *encoder) {
    delete static_cast<PcmStream *>(encoder);
    return 1;
}

}  // namespace lossless
