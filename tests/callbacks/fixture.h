// A host's view of one encoder instance, with the module's internals at hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/codecs.h"
#include "encoder/encoder_private.h"
#include "kernel/loader.h"
#include "support/host_encoder.h"
#include "support/kernels.h"
#include "support/rig.h"
#include "support/scripts.h"
#include "support/trace_capture.h"
#include "support/trace_texts.h"
#include "velostra/velostra.h"

namespace callbacks {

using test::name_of;
using test::script_of;

// The entries the kernel saw, in order.
inline std::vector<int> call_sequence(const ScriptedKernel &script) {
    std::vector<int> entries;
    for (int i = 0; i < script.callCount && i < kScriptedCallCapacity; ++i)
        entries.push_back(script.calls[i].entry);
    return entries;
}

// Registers both encoders with libavcodec, as the module's host does, and names one.
inline const char *registered(KernelLibrary kernel) {
    register_cuda_codec();
    register_nvenc_codec();
    return test::codec_name(kernel);
}

// A codec context as a host sets it up: 64x48 YUV420P at 25 pictures per second. Its
// open() is the host's, through libavcodec: a failed open frees the private block, and the
// open callback's own results reach the host only as 0 or its negative value.
class Instance : public test::HostEncoder {
public:
    explicit Instance(KernelLibrary kernel) : HostEncoder(registered(kernel), 64, 48) {
        ctx()->gop_size = 50;
        ctx()->bit_rate = 1000000;
        ctx()->sample_aspect_ratio = {1, 1};
    }

    EncoderPrivate *priv() { return encoder_private(ctx()); }

    void close() {
        ASSERT_TRUE(opened());
        HostEncoder::close();
    }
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
