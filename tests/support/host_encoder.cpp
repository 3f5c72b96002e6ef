/*
 * Sets up and tears down the libavcodec objects for one encoder. The constructor carries on past a
 * failed allocation, and open then refuses with -1. The frame borrows the picture's planes, so it
 * is usable only while the picture lives.
 */
#include "support/host_encoder.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace test {

HostEncoder::HostEncoder(const char *codecName, int width, int height, int outputSize)
    : width_(width), height_(height), outputSize_(outputSize) {
    codec_ = avcodec_find_encoder_by_name(codecName);
    ctx_ = avcodec_alloc_context3(codec_);
    if (ctx_ != nullptr) {
        ctx_->width = width;
        ctx_->height = height;
        ctx_->pix_fmt = PIX_FMT_YUV420P;
        ctx_->time_base = AVRational{1, 25};
    }
    // Zeroed on failure, so allocated() sees a null plane and the destructor has nothing to free.
    if (avpicture_alloc(&picture_, PIX_FMT_YUV420P, width, height) < 0) picture_ = AVPicture{};
    output_ = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(outputSize)));
    avcodec_get_frame_defaults(&frame_);
    for (int plane = 0; plane < 4; ++plane) {
        frame_.data[plane] = picture_.data[plane];
        frame_.linesize[plane] = picture_.linesize[plane];
    }
}

HostEncoder::~HostEncoder() {
    close();
    if (ctx_ != nullptr) {
        // Allocated with the encoder and freed by its open or close; left when neither ran.
        av_freep(&ctx_->priv_data);
        av_free(ctx_);
    }
    avpicture_free(&picture_);
    av_free(output_);
}

int HostEncoder::open() {
    if (codec_ == nullptr || !allocated()) return -1;
    int result = avcodec_open2(ctx_, codec_, nullptr);
    opened_ = result == 0;
    return result;
}

void HostEncoder::close() {
    // Lets the destructor follow an explicit close or a failed open without closing again.
    if (!opened_) return;
    avcodec_close(ctx_);
    opened_ = false;
}

}  // namespace test
