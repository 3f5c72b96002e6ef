// 1920x1080 encoder instances opened through libavcodec as a host opens them, each with a
// tight YUV420P picture and an output buffer; shared by the benchmark and the callgrind driver.
#pragma once

#include <stdint.h>

#include <memory>

#include "support/host_encoder.h"

namespace bench {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictureBytes = kWidth * kHeight * 3 / 2;
constexpr int32_t kPacketSize = 50000;
constexpr int kOutputSize = 1 << 20;

// Programs both scripted kernels to answer every push with the same kPacketSize-byte
// I picture, and registers both encoders with libavcodec.
void prepare();

class Session {
public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // False, with the reason on stderr, when the encoder cannot be found or opened.
    bool open(const char *codecName);

    // One picture through libavcodec's encode call, or through the codec record's
    // encode callback directly; the result is the callback's.
    int encode_video() { return encoder_->encode(pts_++); }
    int encode_callback() {
        encoder_->frame()->pts = pts_++;
        return encoder_->codec()->encode(encoder_->ctx(), encoder_->output(), kOutputSize, encoder_->frame());
    }

    // The two copies an encode call must make, on the very buffers it makes them on:
    // the picture into the instance's staging buffer, the packet into the output buffer.
    void copy_as_encode_does();

private:
    std::unique_ptr<test::HostEncoder> encoder_;
    int64_t pts_ = 0;
};

}  // namespace bench
