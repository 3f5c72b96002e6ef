// Codec contexts as a host hands them to the open callbacks, and 4:2:0 pictures laid out
// with any strides that hold exactly the bytes the packer reads (so that an address
// sanitizer build catches a read one byte too far).
#pragma once

#include <stddef.h>

#include <array>
#include <string>
#include <vector>

#include "encoder/codecs.h"
#include "encoder/encoder_private.h"
#include "support/rig.h"
#include "support/scripts.h"

namespace enc {

struct Encoder {
    const char *name;
    KernelLibrary kernel;
    int (*init)(AVCodecContext *);
    int (*frame)(AVCodecContext *, uint8_t *, int, void *);
    int (*close)(AVCodecContext *);
    ScriptedKernel *script;
};

inline const Encoder &cuda264() {
    static const Encoder encoder = {
        "cuda264", KernelLibrary::Cuda, cuda_encode_init, cuda_encode_frame, cuda_encode_close,
        &velostra_cuda_script};
    return encoder;
}

inline const Encoder &nvenc264() {
    static const Encoder encoder = {
        "nvenc264", KernelLibrary::Nvenc, nvenc_encode_init, nvenc_encode_frame, nvenc_encode_close,
        &velostra_nvenc_script};
    return encoder;
}

inline std::array<const Encoder *, 2> encoders() { return {&cuda264(), &nvenc264()}; }

// avcodec_alloc_context3's defaults with a zero-filled private block of the declared size,
// as libavcodec hands it to an open callback.
class Context {
public:
    Context(int width, int height, AVRational timeBase = {1, 25}) {
        ctx_ = avcodec_alloc_context3(nullptr);
        ctx_->priv_data = av_mallocz(kPrivateDataSize);
        ctx_->width = width;
        ctx_->height = height;
        ctx_->time_base = timeBase;
        ctx_->pix_fmt = PIX_FMT_YUV420P;
    }
    ~Context() {
        av_free(ctx_->priv_data);
        av_free(ctx_);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    AVCodecContext *get() { return ctx_; }
    EncoderPrivate *priv() { return encoder_private(ctx_); }
    bool private_block_zero() const {
        const uint8_t *bytes = static_cast<const uint8_t *>(ctx_->priv_data);
        for (int i = 0; i < kPrivateDataSize; ++i)
            if (bytes[i] != 0) return false;
        return true;
    }

private:
    AVCodecContext *ctx_ = nullptr;
};

// The pixel of plane p at row r, column c: distinct enough that a byte taken from the
// wrong row, column or plane shows.
inline uint8_t pixel(int plane, int row, int col, int seed = 0) {
    uint32_t v = static_cast<uint32_t>(plane + 1) * 2654435761u ^ static_cast<uint32_t>(row) * 40503u ^
                 static_cast<uint32_t>(col) * 2246822519u ^ static_cast<uint32_t>(seed) * 3266489917u;
    return static_cast<uint8_t>(v ^ (v >> 13) ^ (v >> 24));
}

constexpr uint8_t kPadding = 0xA5;

// Whether pack_picture copies these strides as one block per plane.
inline bool tight(int width, std::array<int, 3> strides) {
    return strides[0] == width && strides[1] == width / 2 && strides[2] == width / 2;
}

// A picture of width x height with the given signed strides. Each plane holds exactly the
// bytes that the chosen way of copying reads, its plane pointer at the row stored first;
// a plane nothing is read from has a null pointer.
class Picture {
public:
    Picture(int width, int height, std::array<int, 3> strides, int seed = 0) {
        const bool block = tight(width, strides);
        const int lumaBytes = width * height;
        for (int p = 0; p < 3; ++p) {
            const int cols = p == 0 ? width : width / 2;
            const int rows = p == 0 ? height : height / 2;
            std::vector<uint8_t> &store = planes_[p];
            if (block) {
                // Read as one run: byte k is row k / cols, column k % cols.
                const int bytes = p == 0 ? lumaBytes : lumaBytes / 4;
                const int span = cols > 0 ? cols : 1;
                store.resize(static_cast<size_t>(bytes));
                for (int k = 0; k < bytes; ++k) store[k] = pixel(p, k / span, k % span, seed);
                frame_.data[p] = bytes > 0 ? store.data() : nullptr;
            } else if (rows > 0 && cols > 0) {
                const ptrdiff_t last = static_cast<ptrdiff_t>(rows - 1) * strides[p];
                const ptrdiff_t low = last < 0 ? last : 0;
                const ptrdiff_t high = (last > 0 ? last : 0) + cols;
                store.assign(static_cast<size_t>(high - low), kPadding);
                uint8_t *first = store.data() - low;
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c)
                        first[static_cast<ptrdiff_t>(r) * strides[p] + c] = pixel(p, r, c, seed);
                frame_.data[p] = first;
            }
            frame_.linesize[p] = strides[p];
        }
        frame_.pts = AV_NOPTS_VALUE;
    }
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;

    AVFrame *frame() { return &frame_; }

private:
    std::vector<uint8_t> planes_[3];
    AVFrame frame_ = {};
};

}  // namespace enc
