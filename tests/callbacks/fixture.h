// A host's view of one encoder instance, with the module's internals at hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/codecs.h"
#include "encoder/encoder_private.h"
#include "kernel/loader.h"
#include "module/velostra.h"
#include "support/kernels.h"
#include "support/rig.h"
#include "support/scripts.h"
#include "support/trace_capture.h"
#include "support/trace_texts.h"

namespace callbacks {

using test::name_of;
using test::script_of;

inline const char *encoder_name(KernelLibrary kernel) {
    return kernel == KernelLibrary::Cuda ? "cuda264" : "nvenc264";
}

// The entries the kernel saw, in order.
inline std::vector<int> call_sequence(const ScriptedKernel &script) {
    std::vector<int> entries;
    for (int i = 0; i < script.callCount && i < kScriptedCallCapacity; ++i)
        entries.push_back(script.calls[i].entry);
    return entries;
}

// A codec context as a host sets it up: 64x48 YUV420P at 25 pictures per second.
class Instance {
public:
    explicit Instance(KernelLibrary kernel) : kernel_(kernel) {
        register_cuda_codec();
        register_nvenc_codec();
        codec_ = avcodec_find_encoder_by_name(encoder_name(kernel));
        ctx_ = avcodec_alloc_context3(codec_);
        ctx_->width = 64;
        ctx_->height = 48;
        ctx_->pix_fmt = PIX_FMT_YUV420P;
        ctx_->time_base = {1, 25};
        ctx_->gop_size = 50;
        ctx_->bit_rate = 1000000;
        ctx_->sample_aspect_ratio = {1, 1};
    }
    ~Instance() {
        if (open_) avcodec_close(ctx_);
        av_freep(&ctx_->priv_data);
        av_free(ctx_);
    }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    AVCodecContext *ctx() { return ctx_; }
    EncoderPrivate *priv() { return encoder_private(ctx_); }

    // The host's open, through libavcodec: a failed open frees the private block, and the
    // open callback's own results reach the host only as 0 or its negative value.
    int open() {
        int result = avcodec_open2(ctx_, codec_, nullptr);
        open_ = result == 0;
        return result;
    }
    void close() {
        ASSERT_TRUE(open_);
        avcodec_close(ctx_);
        open_ = false;
    }

private:
    KernelLibrary kernel_;
    AVCodec *codec_ = nullptr;
    AVCodecContext *ctx_ = nullptr;
    bool open_ = false;
};

// A planar 4:2:0 picture with distinct bytes, tightly packed unless pad is given.
class Picture {
public:
    Picture(int width, int height, int seed, int pad = 0) {
        int strides[3] = {width + pad, width / 2 + pad, width / 2 + pad};
        int rows[3] = {height, height / 2, height / 2};
        for (int p = 0; p < 3; ++p) {
            planes_[p].resize(static_cast<size_t>(strides[p]) * rows[p]);
            for (size_t i = 0; i < planes_[p].size(); ++i)
                planes_[p][i] = static_cast<uint8_t>(seed * 31 + p * 7 + i * 13);
            frame_.data[p] = planes_[p].data();
            frame_.linesize[p] = strides[p];
        }
        avcodec_get_frame_defaults(&frame_);
        for (int p = 0; p < 3; ++p) {
            frame_.data[p] = planes_[p].data();
            frame_.linesize[p] = strides[p];
        }
        for (int p = 0; p < 3; ++p)
            for (int r = 0; r < rows[p]; ++r) {
                const uint8_t *row = planes_[p].data() + static_cast<size_t>(r) * strides[p];
                packed_.insert(packed_.end(), row, row + (p == 0 ? width : width / 2));
            }
    }
    AVFrame *frame() { return &frame_; }
    const std::vector<uint8_t> &packed() const { return packed_; }

private:
    std::vector<uint8_t> planes_[3];
    std::vector<uint8_t> packed_;
    AVFrame frame_;
};

}  // namespace callbacks
