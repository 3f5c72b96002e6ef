// The writer's options that only the NVIDIA driver double (tests/doubles/nvidia) uses: a
// fractional rate, predicted pictures, a sample aspect ratio and pictures at their own pitch.
// The lossless kernels see none of this; the bytes of their streams are the defaults'.
#pragma once

#include "pcm_stream.h"

namespace lossless {

// What a stream may hold beyond IDR pictures at a whole frame rate. The defaults are the
// lossless kernel's stream.
struct StreamOptions {
    int32_t frameRateDen = 1;  // the rate is frameRate / frameRateDen
    // I and P pictures may follow an IDR picture: one reference frame. P pictures are
    // made of I_PCM macroblocks too, so they decode as exactly as the others.
    bool predicted = false;
    uint32_t sarWidth = 0, sarHeight = 0;  // sample aspect ratio in the VUI; 0 for none
};

enum class PictureKind : uint8_t { Idr, Intra, Predicted };

// A planar 4:2:0 picture whose rows lie at their own pitch.
struct Planes {
    const uint8_t *y, *u, *v;
    size_t lumaPitch, chromaPitch;
};

class ExtendedPcmStream : public PcmStream {
public:
    using PcmStream::configure;
    // One picture of the given kind (Intra and Predicted only on a stream configured as
    // predicted), with the SPS and PPS in front when asked. The bytes stay valid until the
    // next call.
    using PcmStream::encode_picture;
};

}  // namespace lossless
