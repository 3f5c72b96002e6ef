// Just enough of an H.264 reader to check the kernels' output without a decoder: NAL
// units split at start codes, emulation prevention undone, and the raw samples of an
// all-I_PCM slice put back into a picture.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace lossless_test {

struct Nal {
    int type = 0;
    std::vector<uint8_t> payload;  // escaped, as in the stream, without the header byte
};

std::vector<Nal> split_nals(const std::vector<uint8_t> &stream);
std::vector<uint8_t> unescape(const std::vector<uint8_t> &payload);
// The first forbidden sequence (00 00 00, 00 00 01, 00 00 02) in a payload, or -1.
long find_emulation(const std::vector<uint8_t> &payload);
// The start of an IDR slice header; the SPS (unescaped) gives the width of frame_num.
struct SliceStart {
    uint32_t firstMb = 0, sliceType = 0, ppsId = 0, frameNum = 0, idrPicId = 0;
};
SliceStart slice_start(const std::vector<uint8_t> &spsRbsp, const std::vector<uint8_t> &sliceRbsp);
// The planar 4:2:0 picture held by an unescaped I_PCM slice; an error text instead when
// the slice does not have the layout of width x height in raw macroblocks.
std::vector<uint8_t> pcm_picture(const std::vector<uint8_t> &rbsp, int width, int height, std::string *error);

}  // namespace lossless_test
