// An encoder's packets checked as a decoder would take them, without decoding: Annex-B
// start codes, SPS and PPS before the first IDR, the SPS's size, an IDR in every key
// interval and one access unit per picture. For an I_PCM stream, the samples themselves
// compared with the pictures pushed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace check {

// One 8-bit 4:2:0 picture as pushed: three planes with their row strides.
struct PlanarPicture {
    int width = 0, height = 0;
    const uint8_t *plane[3] = {};
    int stride[3] = {};
};

class StreamCheck {
public:
    // Pictures of width x height, an IDR at least every keyInterval pictures.
    StreamCheck(int width, int height, int keyInterval);

    // The packet of the next picture. With `pushed`, the packet's samples must be I_PCM
    // macroblocks equal to that picture's. Returns false at the first fault, which
    // problem() then names; later packets are not looked at.
    bool add(const uint8_t *data, size_t size, const PlanarPicture *pushed = nullptr);
    // After the last packet: false when fewer packets came than `pictures`.
    bool finish(int pictures);

    const std::string &problem() const { return problem_; }
    int packets() const { return packets_; }
    int idr_pictures() const { return idrs_; }
    // The SPS's size, once one was read.
    int sps_width() const { return spsWidth_; }
    int sps_height() const { return spsHeight_; }

    // What the slices need of a parameter set; `valid` once one with that id was read.
    struct Sps {
        bool valid = false;
        int chromaFormat = 1, bitDepthLuma = 8, bitDepthChroma = 8;
        bool separatePlanes = false;
        int log2MaxFrameNum = 4, pocType = 0, log2MaxPocLsb = 4;
        bool deltaPocAlwaysZero = false, frameMbsOnly = true;
        int mbWidth = 0, mbHeight = 0;  // in macroblocks, of the frame
    };
    struct Pps {
        bool valid = false;
        int sps = 0;
        bool cabac = false, bottomFieldPicOrder = false, weightedPred = false;
        int weightedBipred = 0, sliceGroups = 1;
        bool deblockingControl = false, redundantPicCount = false;
    };

private:
    bool fail(const std::string &problem);
    bool slice(const std::vector<uint8_t> &rbsp, int type, int refIdc, const PlanarPicture *pushed, int &firsts);

    int width_, height_, keyInterval_;
    int packets_ = 0, idrs_ = 0, lastIdr_ = -1;
    int spsWidth_ = 0, spsHeight_ = 0;
    std::string problem_;
    std::vector<Sps> sps_;
    std::vector<Pps> pps_;
    std::vector<bool> pcmDone_;  // the macroblocks of the current picture compared so far
};

}  // namespace check
