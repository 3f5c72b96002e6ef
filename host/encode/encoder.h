// One encoder driven through libavcodec 53's calls, as any host drives one.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "input/picture.h"
#include "input/source.h"
#include "lavc.h"

struct EncoderSettings {
    std::string name;
    SourceFormat format;
    int bitRate = 0;
    int gop = 12;
    bool globalHeader = false;
};

class Encoder {
public:
    explicit Encoder(const EncoderSettings &settings);  // throws Failure
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // The stream headers the encoder put into the context (global headers only).
    const uint8_t *headers() const { return context_->extradata; }
    int header_size() const { return context_->extradata ? context_->extradata_size : 0; }

    // Encodes picture `number` (from 1), or asks for a delayed packet when `picture` is
    // null. Returns the packet's size, 0 for none; throws Failure on an error.
    int encode(const Picture *picture, int64_t number);
    const uint8_t *packet() const { return buffer_.data(); }
    // The coded picture's type after the latest packet, AV_PICTURE_TYPE_NONE if unknown.
    int picture_type() const;
    // The time stamp and key flag of the latest packet, as the coded picture carries them.
    int64_t coded_pts() const { return context_->coded_frame ? context_->coded_frame->pts : AV_NOPTS_VALUE; }
    bool key_frame() const { return context_->coded_frame && context_->coded_frame->key_frame; }
    // Testing aid: changes the context's size, as a host that resizes after the open does.
    void resize_context(int width, int height);

private:
    std::string encode_failure(int code) const;

    std::string name_;
    int width_, height_;  // as opened
    AVCodecContext *context_ = nullptr;
    AVFrame *frame_ = nullptr;
    std::vector<uint8_t> buffer_;
};
