// A lossless H.264 writer: every macroblock of every picture is stored raw (I_PCM), so any
// decoder gives back the exact input. Kernel-neutral: the entry-point layers of both
// kernels wrap it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace lossless {

// The level_idc a size and rate need (Baseline), 0 when no level holds that size.
int level_for(int32_t width, int32_t height, int32_t frameRate);

// The options only the NVIDIA driver double's streams use (pcm_stream_extended.h).
struct StreamOptions;
enum class PictureKind : uint8_t;
struct Planes;

class PcmStream {
public:
    PcmStream() = default;
    ~PcmStream();
    PcmStream(const PcmStream &) = delete;
    PcmStream &operator=(const PcmStream &) = delete;

    // False for odd, non-positive or too large sizes, a non-positive rate, or no memory;
    // the stream is then unconfigured.
    bool configure(int32_t width, int32_t height, int32_t frameRate);
    bool configured() const { return out_ != nullptr; }

    // SPS and PPS with start codes; valid until the next configure or destruction.
    const uint8_t *headers() const { return headers_; }
    int32_t headers_size() const { return headersSize_; }

    // One access unit (SPS, PPS, IDR slice) for a planar 4:2:0 picture of exactly
    // width * height * 3 / 2 bytes. The bytes stay valid until the next call.
    bool encode(const uint8_t *picture, int32_t size, const uint8_t **out, int32_t *outSize);

protected:
    // ExtendedPcmStream makes these public; the kernels' streams are their defaults.
    bool configure(int32_t width, int32_t height, int32_t frameRate, const StreamOptions &options);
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
