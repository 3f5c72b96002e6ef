// One libx264 encoder behind both kernel contracts: one packet out for every picture in,
// with no delay, Annex-B with SPS/PPS repeated at key pictures.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "encoder_entries.h"

struct x264_t;

namespace x264 {

using kernel::Settings;  // a bit rate of 0 picks a constant quality

// Each packet carries the decoding time stamp x264 gives its picture.
struct Packet {
    const uint8_t *data;  // owned by the encoder until its next push or close
    int32_t size;
    int32_t picType;  // 1 intra, 2 P, 3 B
    int32_t dts;
};

class Encoder {
public:
    // Reads the kernel's knobs from the environment; null when memory ran out.
    static Encoder *create() noexcept;
    ~Encoder();

    bool configure(const Settings &settings) noexcept;
    bool headers(const uint8_t **data, int32_t *size) const noexcept;
    bool push(uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) noexcept;

private:
    Encoder() = default;
    void release() noexcept;

    std::string preset_;
    std::string tune_;
    std::string threads_;
    x264_t *x264_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<uint8_t> headers_;
};

// The sample aspect ratio that shows a width x height picture at the display aspect
// ratio given; false when there is none worth writing.
bool sample_aspect(double aspect, int32_t width, int32_t height, int *num, int *den);

}  // namespace x264
