// A lossless H.264 writer: every macroblock of every picture is stored raw (I_PCM), so any
// decoder gives back the exact input. Kernel-neutral: the entry-point layers of both
// kernels wrap it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace lossless {

// The level_idc a size and rate need (Baseline), 0 when no level holds that size.
int level_for(int32_t width, int32_t height, int32_t frameRate);

// What a stream may hold beyond IDR pictures at a whole frame rate. The defaults are the
// lossless kernel's stream.
struct StreamOptions {
    int32_t frameRateDen = 1;  // the rate is frameRate / frameRateDen
    // I and P pictures may follow an IDR picture: one reference frame. P pictures are
    // made of I_PCM macroblocks too, so they decode as exactly as the others.
    bool predicted = false;
    uint32_t sarWidth = 0, sarHeight = 0;  // sample aspect ratio in the VUI; 0 for none
};

enum class PictureKind { Idr, Intra, Predicted };

// A planar 4:2:0 picture whose rows lie at their own pitch.
struct Planes {
    const uint8_t *y, *u, *v;
    size_t lumaPitch, chromaPitch;
};

class PcmStream {
public:
    PcmStream() = default;
    ~PcmStream();
    PcmStream(const PcmStream &) = delete;
    PcmStream &operator=(const PcmStream &) = delete;

    // False for odd, non-positive or too large sizes, a non-positive rate, or no memory;
    // the stream is then unconfigured.
    bool configure(int32_t width, int32_t height, int32_t frameRate);
    bool configure(int32_t width, int32_t height, int32_t frameRate, const StreamOptions &options);
    bool configured() const { return out_ != nullptr; }

    // SPS and PPS with start codes; valid until the next configure or destruction.
    const uint8_t *headers() const { return headers_; }
    int32_t headers_size() const { return headersSize_; }

    // One access unit (SPS, PPS, IDR slice) for a planar 4:2:0 picture of exactly
    // width * height * 3 / 2 bytes. The bytes stay valid until the next call.
    bool encode(const uint8_t *picture, int32_t size, const uint8_t **out, int32_t *outSize);
    // One picture of the given kind (Intra and Predicted only on a stream configured as
    // predicted), with the SPS and PPS in front when asked. Same lifetime of the bytes.
    bool encode_picture(const Planes &planes, PictureKind kind, bool withHeaders, const uint8_t **out,
                        int32_t *outSize);

private:
    void release();
    uint8_t *write_slice(uint8_t *dst, const Planes &planes, PictureKind kind);

    int32_t width_ = 0, height_ = 0;
    int32_t mbWidth_ = 0, mbHeight_ = 0;
    int32_t pictureSize_ = 0;
    int level_ = 0;
    uint32_t idrPicId_ = 0;
    uint32_t frameNum_ = 0;
    bool predicted_ = false;
    uint8_t headers_[128] = {};
    int32_t headersSize_ = 0;
    uint8_t *out_ = nullptr;
    size_t outCapacity_ = 0;
};

}  // namespace lossless
