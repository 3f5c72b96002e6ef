// The entry-point work of a kernel pair over one encoder class, for both contracts' records
// (kernel_export.h exports it under each kernel's names). The records are read and filled by
// field name, so each contract's field order holds. Each pair follows one scheme: in
// kernels/<pair>/, namespace <pair>, encoder.h declares its Encoder, entry_points.h derives
// EntryPoints from EncoderEntries and adds the pair's own support_encode, and cuda_entry.cpp
// and nvenc_entry.cpp export it:
//
//   struct EntryPoints : EncoderEntries<Encoder> {
//       static int32_t support_encode();
//   };
//
// Encoder: static Encoder *create(), bool configure(const Settings &),
// bool headers(const uint8_t **, int32_t *), bool push(uint8_t *, int32_t, int32_t, Packet *).
// Packet: data, size, picType, and dts where the encoder reorders (a Packet of its own);
// else the pushed time stamp is the packet's.
#pragma once

#include <stdint.h>

namespace kernel {

// What both contracts' parameters tell an encoder.
struct Settings {
    int32_t width;
    int32_t height;
    int32_t frameRate;       // pictures per second
    int32_t keyIntervalSec;  // seconds between key pictures
    int32_t bitRate;         // bits per second; 0 leaves the rate to the encoder
    double aspect;           // display aspect ratio (the NVENC contract's); 0 when unknown
};

// One coded picture of an encoder that does not reorder.
struct Packet {
    const uint8_t *data;  // owned by the encoder until its next call
    int32_t size;
    int32_t picType;  // 1 intra, 2 P, 3 B
};

}  // namespace kernel

template <typename Encoder, typename Settings = kernel::Settings, typename Packet = kernel::Packet>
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
