// One encoder instance as a host sets it up through libavcodec: the codec context of a
// named encoder at a given size (YUV420P, 25 pictures per second), a tight picture of
// that size in one block, as avpicture_alloc lays it out, and an output buffer. Used by
// the tests and the encode benchmark alike, so it reports through results, not gtest;
// which encoders are registered, and how, is the caller's business. The trace lines its
// calls make the module write are built by support/trace_texts.h.
//
//   test::HostEncoder encoder("nvenc264", 64, 48);
//   encoder.ctx()->bit_rate = 1000000;   // anything else before the open
//   ASSERT_EQ(encoder.open(), 0);
//   int size = encoder.encode(pts);      // its own picture into its own buffer
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "kernel/kernel_library.h"

namespace test {

// The encoder a host asks libavcodec for: "cuda264" or "nvenc264".
inline const char *codec_name(KernelLibrary kernel) {
    return kernel == KernelLibrary::Cuda ? "cuda264" : "nvenc264";
}

class HostEncoder {
public:
    static constexpr int kOutputSize = 64 * 1024;

    // Finds the encoder and allocates everything; nothing is opened yet. What could not
    // be had shows in codec() and allocated().
    HostEncoder(const char *codecName, int width, int height, int outputSize = kOutputSize);
    // Closes the context when it is open, then frees all of it.
    ~HostEncoder();
    HostEncoder(const HostEncoder &) = delete;
    HostEncoder &operator=(const HostEncoder &) = delete;

    AVCodec *codec() const { return codec_; }
    AVCodecContext *ctx() const { return ctx_; }
    // The context, the picture and the output buffer are all there.
    bool allocated() const { return ctx_ != nullptr && picture_.data[0] != nullptr && output_ != nullptr; }

    // avcodec_open2's result; -1 without an encoder or its blocks.
    int open();
    bool opened() const { return opened_; }
    // avcodec_close, when open.
    void close();

    // The picture the encoder owns, its planes back to back, and the frame that shows it.
    uint8_t *picture() { return picture_.data[0]; }
    int picture_size() const { return width_ * height_ * 3 / 2; }
    AVFrame *frame() { return &frame_; }

    uint8_t *output() { return output_; }
    const uint8_t *output() const { return output_; }
    int output_size() const { return outputSize_; }
    const AVFrame &coded() const { return *ctx_->coded_frame; }

    // avcodec_encode_video of its own picture, stamped pts, into its output buffer.
    int encode(int64_t pts) {
        frame_.pts = pts;
        return encode_frame(&frame_);
    }
    // The same with the given picture, or with none (null) as at the end of a stream.
    int encode_frame(const AVFrame *picture) {
        return avcodec_encode_video(ctx_, output_, outputSize_, picture);
    }

private:
    int width_;
    int height_;
    int outputSize_;
    AVCodec *codec_ = nullptr;
    AVCodecContext *ctx_ = nullptr;
    AVPicture picture_ = {};
    AVFrame frame_ = {};
    uint8_t *output_ = nullptr;
    bool opened_ = false;
};

}  // namespace test
