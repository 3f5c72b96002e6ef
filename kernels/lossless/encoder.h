// The lossless writer behind both kernel contracts: every picture an IDR picture of raw
// macroblocks, its time stamp passed through.
#pragma once

#include <stdint.h>

#include <new>

#include "encoder_entries.h"
#include "pcm_stream.h"

namespace lossless {

using kernel::Packet;
using kernel::Settings;

class Encoder {
public:
    static Encoder *create() noexcept { return new (std::nothrow) Encoder; }

    // Only the size and the rate shape the stream.
    bool configure(const Settings &settings) noexcept {
        return stream_.configure(settings.width, settings.height, settings.frameRate);
    }

    bool headers(const uint8_t **data, int32_t *size) const noexcept {
        if (!stream_.configured()) return false;
        *data = stream_.headers();
        *size = stream_.headers_size();
        return true;
    }

    bool push(uint8_t *picture, int32_t size, int32_t, Packet *packet) noexcept {
        packet->picType = 1;
        return stream_.encode(picture, size, &packet->data, &packet->size);
    }

private:
    PcmStream stream_;
};

}  // namespace lossless
