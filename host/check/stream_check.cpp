#include "stream_check.h"

#include <string.h>

#include <stdexcept>

namespace check {

namespace {

// A syntax element read past the end of its NAL unit.
struct Truncated : std::runtime_error {
    Truncated() : std::runtime_error("truncated") {}
};

// RBSP bits, most significant first.
class Bits {
public:
    explicit Bits(const std::vector<uint8_t> &rbsp) : data_(rbsp.data()), bits_(rbsp.size() * 8) {}
    uint32_t u(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; i++) value = (value << 1) | bit();
        return value;
    }
    bool flag() { return bit() != 0; }
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0)
            if (++zeros > 31) throw Truncated();
        return zeros == 0 ? 0 : ((1u << zeros) - 1 + u(zeros));
    }
    int32_t se() {
        uint32_t code = ue();
        return (code & 1) ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
    }
    void align() { position_ = (position_ + 7) & ~size_t(7); }
    size_t remaining() const { return bits_ - position_; }
    uint8_t peek_byte() const { return position_ % 8 == 0 && position_ < bits_ ? data_[position_ / 8] : 0; }
    // Whole bytes from a byte-aligned position.
    const uint8_t *bytes(size_t count) {
        if (position_ % 8 != 0 || position_ + count * 8 > bits_) throw Truncated();
        const uint8_t *at = data_ + position_ / 8;
        position_ += count * 8;
        return at;
    }

private:
    uint32_t bit() {
        if (position_ >= bits_) throw Truncated();
        uint32_t value = (data_[position_ / 8] >> (7 - position_ % 8)) & 1;
        position_++;
        return value;
    }
    const uint8_t *data_;
    size_t bits_;
    size_t position_ = 0;
};

// The NAL unit's payload without its header byte, emulation prevention bytes removed.
std::vector<uint8_t> to_rbsp(const uint8_t *nal, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 1; i < size; i++) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

void skip_scaling_list(Bits &bits, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        if (next != 0) next = (last + bits.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool high_profile(uint32_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
        return true;
    default: return false;
    }
}

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace

StreamCheck::StreamCheck(int width, int height, int keyInterval)
    : width_(width), height_(height), keyInterval_(keyInterval > 0 ? keyInterval : 1), sps_(32), pps_(256) {}

bool StreamCheck::fail(const std::string &problem) {
    if (problem_.empty()) problem_ = problem;
    return false;
}

bool StreamCheck::add(const uint8_t *data, size_t size, const PlanarPicture *pushed) {
    if (!problem_.empty()) return false;
    const int picture = packets_++;
    const std::string where = "picture " + std::to_string(picture + 1);
    if (size < 4 || !(data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1))))
        return fail(where + ": the packet does not begin with an Annex-B start code");
    // The NAL units between start codes; trailing zero bytes belong to no unit.
    std::vector<std::pair<size_t, size_t>> units;
    size_t i = 0, start = SIZE_MAX;
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) units.emplace_back(start, i);
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX) units.emplace_back(start, size);
    int firsts = 0;  // slices that begin a picture (first_mb_in_slice 0)
    bool idr = false;
    if (pushed != nullptr) pcmDone_.assign(pcmDone_.size(), false);
    for (auto &unit : units) {
        size_t end = unit.second;
        while (end > unit.first && data[end - 1] == 0) end--;
        if (end == unit.first) return fail(where + ": an empty NAL unit");
        const uint8_t header = data[unit.first];
        if (header & 0x80) return fail(where + ": a NAL unit with its forbidden bit set");
        const int type = header & 0x1f, refIdc = header >> 5;
        std::vector<uint8_t> rbsp = to_rbsp(data + unit.first, end - unit.first);
        try {
            Bits bits(rbsp);
            if (type == 7) {
                uint32_t profile = bits.u(8);
                bits.u(16);  // constraint flags, level_idc
                uint32_t id = bits.ue();
                if (id >= sps_.size()) return fail(where + ": an SPS with id " + std::to_string(id));
                Sps sps;
                if (high_profile(profile)) {
                    sps.chromaFormat = static_cast<int>(bits.ue());
                    if (sps.chromaFormat == 3) sps.separatePlanes = bits.flag();
                    sps.bitDepthLuma = static_cast<int>(bits.ue()) + 8;
                    sps.bitDepthChroma = static_cast<int>(bits.ue()) + 8;
                    bits.flag();  // qpprime_y_zero_transform_bypass
                    if (bits.flag())
                        for (int list = 0; list < (sps.chromaFormat == 3 ? 12 : 8); list++)
                            if (bits.flag()) skip_scaling_list(bits, list < 6 ? 16 : 64);
                }
                sps.log2MaxFrameNum = static_cast<int>(bits.ue()) + 4;
                sps.pocType = static_cast<int>(bits.ue());
                if (sps.pocType == 0) {
                    sps.log2MaxPocLsb = static_cast<int>(bits.ue()) + 4;
                } else if (sps.pocType == 1) {
                    sps.deltaPocAlwaysZero = bits.flag();
                    bits.se();
                    bits.se();
                    uint32_t cycle = bits.ue();
                    if (cycle > 255) return fail(where + ": an SPS with a picture order cycle of " + std::to_string(cycle));
                    for (uint32_t k = 0; k < cycle; k++) bits.se();
                }
                bits.ue();    // max_num_ref_frames
                bits.flag();  // gaps_in_frame_num_value_allowed
                uint32_t mbWidth = bits.ue() + 1, mapHeight = bits.ue() + 1;
                sps.frameMbsOnly = bits.flag();
                if (!sps.frameMbsOnly) bits.flag();
                bits.flag();  // direct_8x8_inference
                uint32_t crop[4] = {0, 0, 0, 0};
                if (bits.flag())
                    for (auto &c : crop) c = bits.ue();
                if (mbWidth > 1024 || mapHeight > 1024)
                    return fail(where + ": an SPS of " + std::to_string(mbWidth) + "x" + std::to_string(mapHeight) +
                                " macroblocks");
                sps.mbWidth = static_cast<int>(mbWidth);
                sps.mbHeight = static_cast<int>(mapHeight) * (sps.frameMbsOnly ? 1 : 2);
                int cropX = sps.chromaFormat == 1 || sps.chromaFormat == 2 ? 2 : 1;
                int cropY = (sps.chromaFormat == 1 ? 2 : 1) * (sps.frameMbsOnly ? 1 : 2);
                int64_t w = int64_t(sps.mbWidth) * 16 - int64_t(cropX) * (crop[0] + crop[1]);
                int64_t h = int64_t(sps.mbHeight) * 16 - int64_t(cropY) * (crop[2] + crop[3]);
                if (w <= 0 || h <= 0) return fail(where + ": an SPS that crops away the whole picture");
                sps.valid = true;
                sps_[id] = sps;
                spsWidth_ = static_cast<int>(w);
                spsHeight_ = static_cast<int>(h);
                if (spsWidth_ != width_ || spsHeight_ != height_)
                    return fail(where + ": the SPS gives " + size_text(spsWidth_, spsHeight_) + ", not the " +
                                size_text(width_, height_) + " pushed");
            } else if (type == 8) {
                uint32_t id = bits.ue(), spsId = bits.ue();
                if (id >= pps_.size() || spsId >= sps_.size() || !sps_[spsId].valid)
                    return fail(where + ": a PPS (id " + std::to_string(id) + ") before its SPS (id " +
                                std::to_string(spsId) + ")");
                Pps pps;
                pps.sps = static_cast<int>(spsId);
                pps.cabac = bits.flag();
                pps.bottomFieldPicOrder = bits.flag();
                pps.sliceGroups = static_cast<int>(bits.ue()) + 1;
                if (pps.sliceGroups == 1) {
                    bits.ue();
                    bits.ue();  // num_ref_idx_l0/l1_default_active
                    pps.weightedPred = bits.flag();
                    pps.weightedBipred = static_cast<int>(bits.u(2));
                    bits.se();
                    bits.se();
                    bits.se();  // pic_init_qp, pic_init_qs, chroma_qp_index_offset
                    pps.deblockingControl = bits.flag();
                    bits.flag();  // constrained_intra_pred
                    pps.redundantPicCount = bits.flag();
                }
                pps.valid = true;
                pps_[id] = pps;
            } else if (type == 1 || type == 5) {
                if (type == 5) idr = true;
                if (!slice(rbsp, type, refIdc, pushed, firsts)) return false;
            }
        } catch (const Truncated &) {
            return fail(where + ": NAL unit type " + std::to_string(type) + " ends inside a syntax element");
        }
    }
    if (firsts == 0) return fail(where + ": the packet holds no picture");
    if (firsts > 1) return fail(where + ": the packet holds " + std::to_string(firsts) + " pictures, not one");
    if (pushed != nullptr)
        for (bool done : pcmDone_)
            if (!done) return fail(where + ": its slices leave macroblocks out");
    if (idr) {
        idrs_++;
        lastIdr_ = picture;
    } else if (picture - lastIdr_ >= keyInterval_) {
        return fail(where + ": no IDR picture in the " + std::to_string(keyInterval_) + " pictures up to it");
    }
    return true;
}

bool StreamCheck::slice(const std::vector<uint8_t> &rbsp, int type, int refIdc, const PlanarPicture *pushed,
                        int &firsts) {
    const std::string where = "picture " + std::to_string(packets_);
    Bits bits(rbsp);
    uint32_t firstMb = bits.ue(), sliceType = bits.ue() % 5, ppsId = bits.ue();
    if (firstMb == 0) firsts++;
    if (packets_ == 1 && firstMb == 0 && type != 5) return fail(where + ": the stream begins with a picture that is not IDR");
    if (ppsId >= pps_.size() || !pps_[ppsId].valid)
        return fail(where + ": a slice before its PPS (id " + std::to_string(ppsId) + "): no SPS/PPS in front of it");
    const Pps &pps = pps_[ppsId];
    const Sps &sps = sps_[pps.sps];
    if (pushed == nullptr) return true;

    // The samples: only an I slice of I_PCM macroblocks in CAVLC carries them as bytes.
    if (type != 5 || sliceType != 2) return fail(where + ": a slice that is not an IDR I slice, in an I_PCM stream");
    if (pps.cabac || pps.sliceGroups != 1 || sps.chromaFormat != 1 || sps.bitDepthLuma != 8 ||
        sps.bitDepthChroma != 8 || !sps.frameMbsOnly || sps.separatePlanes)
        return fail(where + ": the stream is not 8-bit 4:2:0 progressive CAVLC, in which I_PCM samples lie as bytes");
    const size_t mbs = size_t(sps.mbWidth) * sps.mbHeight;
    if (pcmDone_.size() != mbs) pcmDone_.assign(mbs, false);
    bits.u(sps.log2MaxFrameNum);  // frame_num
    bits.ue();                    // idr_pic_id
    if (sps.pocType == 0) {
        bits.u(sps.log2MaxPocLsb);
        if (pps.bottomFieldPicOrder) bits.se();
    } else if (sps.pocType == 1 && !sps.deltaPocAlwaysZero) {
        bits.se();
        if (pps.bottomFieldPicOrder) bits.se();
    }
    if (pps.redundantPicCount) bits.ue();
    if (refIdc != 0) bits.u(2);  // no_output_of_prior_pics, long_term_reference
    bits.se();                   // slice_qp_delta
    if (pps.deblockingControl && bits.ue() != 1) {
        bits.se();
        bits.se();
    }
    const PlanarPicture &picture = *pushed;
    for (size_t mb = firstMb; mb < mbs; mb++) {
        if (bits.ue() != 25) return fail(where + ": macroblock " + std::to_string(mb) + " is not I_PCM");
        bits.align();
        const uint8_t *samples = bits.bytes(384);
        const int mbX = static_cast<int>(mb % sps.mbWidth), mbY = static_cast<int>(mb / sps.mbWidth);
        // Luma 16x16, then Cb and Cr 8x8 each; only what lies inside the picture is compared.
        for (int p = 0; p < 3; p++) {
            const int n = p == 0 ? 16 : 8;
            const int planeWidth = p == 0 ? picture.width : (picture.width + 1) / 2;
            const int planeHeight = p == 0 ? picture.height : (picture.height + 1) / 2;
            const uint8_t *block = samples + (p == 0 ? 0 : p == 1 ? 256 : 320);
            for (int y = 0; y < n; y++) {
                const int row = mbY * n + y;
                if (row >= planeHeight) break;
                const int x0 = mbX * n;
                const int count = planeWidth - x0 < n ? planeWidth - x0 : n;
                if (count <= 0) break;
                if (memcmp(block + y * n, picture.plane[p] + size_t(row) * picture.stride[p] + x0, size_t(count)) != 0)
                    return fail(where + ": the I_PCM samples of macroblock " + std::to_string(mb) + " (" +
                                (p == 0 ? "Y" : p == 1 ? "Cb" : "Cr") + ") differ from the picture pushed");
            }
        }
        pcmDone_[mb] = true;
        // The slice ends where its RBSP trailing bits begin: one byte 0x80, last.
        if (bits.remaining() == 8 && bits.peek_byte() == 0x80) break;
    }
    return true;
}

bool StreamCheck::finish(int pictures) {
    if (!problem_.empty()) return false;
    if (packets_ != pictures)
        return fail(std::to_string(packets_) + " packets for " + std::to_string(pictures) + " pictures");
    return true;
}

}  // namespace check
