// The entry-point work of a kernel pair over one encoder class, for both contracts' records
// (kernel_export.h exports it under each kernel's names). The records are read and filled by
// field name, so each contract's field order holds. A kernel derives from it and adds its
// own support_encode:
//
//   struct EntryPoints : EncoderEntries<Encoder, Settings, Packet> {
//       static int32_t support_encode();
//   };
//
// Encoder: static Encoder *create(), bool configure(const Settings &),
// bool headers(const uint8_t **, int32_t *), bool push(uint8_t *, int32_t, int32_t, Packet *).
// Settings: width, height, frameRate, keyIntervalSec, bitRate, aspect.
// Packet: data, size, picType, and dts where the encoder reorders; else the pushed time stamp
// is the packet's.
#pragma once

#include <stdint.h>

template <typename Encoder, typename Settings, typename Packet>
struct EncoderEntries {
    static Encoder *encoder_of(void *handle) { return static_cast<Encoder *>(handle); }

    static void *create_encoder() { return Encoder::create(); }

    // Only the NVENC contract's parameters carry an aspect ratio.
    template <typename Params>
    static int32_t set_parameters(void *handle, const Params *params) {
        if (handle == nullptr || params == nullptr) return 0;
        double aspect = 0.0;
        if constexpr (requires { params->fAspect; }) aspect = params->fAspect;
        const Settings settings{params->nWidth,          params->nHeight,  params->nFrameRate,
                                params->nKeyIntervalSec, params->nBitRate, aspect};
        return encoder_of(handle)->configure(settings) ? 1 : 0;
    }

    template <typename ExtraData>
    static int32_t get_extension_data(void *handle, ExtraData *headers) {
        if (handle == nullptr || headers == nullptr) return 0;
        return encoder_of(handle)->headers(&headers->pData, &headers->size) ? 1 : 0;
    }

    template <typename KernelPacket>
    static int32_t push_frame(void *handle, uint8_t *picture, int32_t size, int32_t timeStamp,
                              KernelPacket *packet) {
        if (handle == nullptr || packet == nullptr) return 0;
        Packet out;
        if (!encoder_of(handle)->push(picture, size, timeStamp, &out)) return 0;
        packet->pBuffer = out.data;
        packet->nBufSize = out.size;
        packet->nPicType = out.picType;
        if constexpr (requires { out.dts; })
            packet->nDts = out.dts;
        else
            packet->nDts = timeStamp;
        return 1;
    }

    static int32_t close_encoder(void *handle) {
        delete encoder_of(handle);
        return 1;
    }
};
