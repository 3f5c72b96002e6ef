#include "pcm_stream.h"

#include <stdlib.h>
#include <string.h>

namespace lossless {

namespace {

constexpr int32_t kMaxDimension = 8192;
constexpr uint8_t kProfileBaseline = 66;
constexpr size_t kSliceHeaderBound = 16;  // slice header + first mb_type, byte-aligned
constexpr size_t kMbBytes = 2 + 384;      // mb_type I_PCM + alignment, then the samples

// Frame size limits per level: MaxMBPS and MaxFS in macroblocks. Levels that add only
// bit rate over the one before (1.3 over 1.2 is kept as 2, 4 as 4.1) are skipped: raw
// samples exceed every bit rate limit anyway.
struct Level {
    int idc;
    int64_t maxMbPerSecond;
    int64_t maxFrameMbs;
};
constexpr Level kLevels[] = {
    {10, 1485, 99},        {11, 3000, 396},       {12, 6000, 396},       {20, 11880, 396},
    {21, 19800, 792},      {22, 20250, 1620},     {30, 40500, 1620},     {31, 108000, 3600},
    {32, 216000, 5120},    {41, 245760, 8192},    {42, 522240, 8704},    {50, 589824, 22080},
    {51, 983040, 36864},   {52, 2073600, 36864},  {60, 4177920, 139264}, {61, 8355840, 139264},
    {62, 16711680, 139264},
};

bool frame_fits(const Level &level, int64_t mbWidth, int64_t mbHeight) {
    return mbWidth * mbHeight <= level.maxFrameMbs && mbWidth * mbWidth <= 8 * level.maxFrameMbs &&
           mbHeight * mbHeight <= 8 * level.maxFrameMbs;
}

// RBSP bits, most significant first, into a small zeroed buffer.
struct BitWriter {
    uint8_t buf[48] = {};
    size_t bits = 0;

    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i, ++bits)
            if ((value >> i) & 1u) buf[bits >> 3] |= uint8_t(0x80u >> (bits & 7));
    }
    void ue(uint32_t value) {
        uint32_t code = value + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        put(0, length);
        put(code, length + 1);
    }
    void se(int32_t value) { ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * value)); }
    void align() { bits = (bits + 7) & ~size_t(7); }
    void trailing() {
        put(1, 1);
        align();
    }
    size_t size() const { return bits >> 3; }
};

inline bool has_zero_byte(uint64_t v) {
    return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

// NAL payload writer: inserts emulation prevention bytes (00 00 0x -> 00 00 03 0x) as it
// copies. The zero count runs across every call, so sequences spanning rows are caught.
struct Escaper {
    uint8_t *dst;
    int zeros = 0;

    void put(uint8_t b) {
        if (zeros >= 2 && b <= 3) {
            *dst++ = 3;
            zeros = 0;
        }
        *dst++ = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    void put(const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) put(p[i]);
    }
    // Rows without a zero byte (the usual case) are one block copy; a row holding a
    // zero goes byte by byte.
    template <size_t N>
    void row(const uint8_t *p) {
        uint64_t words[N / 8];
        memcpy(words, p, N);
        bool zero = false;
        for (size_t i = 0; i < N / 8; ++i) zero |= has_zero_byte(words[i]);
        if (zero) {
            put(p, N);
            return;
        }
        if (zeros >= 2 && p[0] <= 3) *dst++ = 3;
        memcpy(dst, words, N);
        dst += N;
        zeros = 0;
    }
    // mb_type 25 (I_PCM) as ue(v) and the alignment zeros: 0000 1101 0000 0000.
    void pcm_mb_type() {
        *dst++ = 0x0D;
        *dst++ = 0x00;
        zeros = 1;
    }
};

uint8_t *start_code(uint8_t *dst, uint8_t nalHeader) {
    dst[0] = 0;
    dst[1] = 0;
    dst[2] = 0;
    dst[3] = 1;
    dst[4] = nalHeader;
    return dst + 5;
}

uint8_t *write_nal(uint8_t *dst, uint8_t nalHeader, const BitWriter &rbsp) {
    Escaper e{start_code(dst, nalHeader)};
    e.put(rbsp.buf, rbsp.size());
    return e.dst;
}

}  // namespace

int level_for(int32_t width, int32_t height, int32_t frameRate) {
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return 0;
    int64_t mbWidth = (width + 15) / 16, mbHeight = (height + 15) / 16;
    const Level *sized = nullptr;
    for (const Level &level : kLevels) {
        if (!frame_fits(level, mbWidth, mbHeight)) continue;
        if (!sized) sized = &level;
        if (mbWidth * mbHeight * int64_t(frameRate) <= level.maxMbPerSecond) return level.idc;
    }
    // A rate beyond every level's throughput: the highest level comes closest.
    return sized ? kLevels[sizeof kLevels / sizeof kLevels[0] - 1].idc : 0;
}

PcmStream::~PcmStream() { release(); }

void PcmStream::release() {
    free(out_);
    out_ = nullptr;
    outCapacity_ = 0;
    headersSize_ = 0;
}

bool PcmStream::configure(int32_t width, int32_t height, int32_t frameRate) {
    release();
    if (width % 2 != 0 || height % 2 != 0 || frameRate <= 0) return false;
    int level = level_for(width, height, frameRate);
    if (level == 0) return false;

    width_ = width;
    height_ = height;
    mbWidth_ = (width + 15) / 16;
    mbHeight_ = (height + 15) / 16;
    pictureSize_ = width * height / 2 * 3;
    level_ = level;
    idrPicId_ = 0;

    BitWriter sps;
    sps.put(kProfileBaseline, 8);
    sps.put(0xC0, 8);  // constraint_set0 and set1: constrained Baseline
    sps.put(uint32_t(level), 8);
    sps.ue(0);  // seq_parameter_set_id
    sps.ue(0);  // log2_max_frame_num_minus4: frame_num is always 0, every picture is IDR
    sps.ue(2);  // pic_order_cnt_type 2: output order is decoding order
    sps.ue(0);  // max_num_ref_frames
    sps.put(0, 1);
    sps.ue(uint32_t(mbWidth_ - 1));
    sps.ue(uint32_t(mbHeight_ - 1));
    sps.put(1, 1);  // frame_mbs_only_flag
    sps.put(1, 1);  // direct_8x8_inference_flag
    uint32_t cropRight = uint32_t(mbWidth_ * 16 - width) / 2, cropBottom = uint32_t(mbHeight_ * 16 - height) / 2;
    bool crop = cropRight != 0 || cropBottom != 0;
    sps.put(crop, 1);
    if (crop) {
        sps.ue(0);
        sps.ue(cropRight);
        sps.ue(0);
        sps.ue(cropBottom);
    }
    sps.put(1, 1);  // vui_parameters_present_flag
    sps.put(0, 4);  // no aspect ratio, overscan, video signal type or chroma location
    sps.put(1, 1);  // timing_info_present_flag: players and demuxers get the rate
    sps.put(1, 32);
    sps.put(2 * uint32_t(frameRate), 32);  // time_scale counts fields
    sps.put(1, 1);  // fixed_frame_rate_flag
    sps.put(0, 2);  // no NAL or VCL HRD parameters
    sps.put(0, 1);  // pic_struct_present_flag
    sps.put(1, 1);  // bitstream_restriction_flag: nothing to reorder, so no output delay
    sps.put(1, 1);  // motion_vectors_over_pic_boundaries_flag
    sps.ue(0);      // max_bytes_per_pic_denom
    sps.ue(0);      // max_bits_per_mb_denom
    sps.ue(0);      // log2_max_mv_length_horizontal
    sps.ue(0);      // log2_max_mv_length_vertical
    sps.ue(0);      // max_num_reorder_frames
    sps.ue(1);      // max_dec_frame_buffering
    sps.trailing();

    BitWriter pps;
    pps.ue(0);      // pic_parameter_set_id
    pps.ue(0);      // seq_parameter_set_id
    pps.put(0, 1);  // CAVLC
    pps.put(0, 1);  // bottom_field_pic_order_in_frame_present_flag
    pps.ue(0);      // num_slice_groups_minus1
    pps.ue(0);      // num_ref_idx_l0_default_active_minus1
    pps.ue(0);      // num_ref_idx_l1_default_active_minus1
    pps.put(0, 1);  // weighted_pred_flag
    pps.put(0, 2);  // weighted_bipred_idc
    pps.se(0);      // pic_init_qp_minus26
    pps.se(0);      // pic_init_qs_minus26
    pps.se(0);      // chroma_qp_index_offset
    pps.put(1, 1);  // deblocking_filter_control_present_flag
    pps.put(0, 1);  // constrained_intra_pred_flag
    pps.put(0, 1);  // redundant_pic_cnt_present_flag
    pps.trailing();

    uint8_t *end = write_nal(headers_, 0x67, sps);
    end = write_nal(end, 0x68, pps);
    headersSize_ = int32_t(end - headers_);

    // Worst case: an emulation prevention byte after every second payload byte.
    size_t payload = kSliceHeaderBound + size_t(mbWidth_) * size_t(mbHeight_) * kMbBytes + 1;
    size_t capacity = size_t(headersSize_) + 5 + payload + payload / 2 + 16;
    out_ = static_cast<uint8_t *>(malloc(capacity));
    if (!out_) {
        release();
        return false;
    }
    outCapacity_ = capacity;
    return true;
}

bool PcmStream::encode(const uint8_t *picture, int32_t size, const uint8_t **out, int32_t *outSize) {
    if (!configured() || !picture || size != pictureSize_ || !out || !outSize) return false;
    memcpy(out_, headers_, size_t(headersSize_));
    uint8_t *end = write_slice(out_ + headersSize_, picture);
    idrPicId_ ^= 1;  // consecutive IDR pictures must differ in idr_pic_id
    *out = out_;
    *outSize = int32_t(end - out_);
    return true;
}

uint8_t *PcmStream::write_slice(uint8_t *dst, const uint8_t *picture) {
    BitWriter header;
    header.ue(0);  // first_mb_in_slice
    header.ue(7);  // slice_type: I, and every slice of the picture is I
    header.ue(0);  // pic_parameter_set_id
    header.put(0, 4);  // frame_num
    header.ue(idrPicId_);
    header.put(0, 1);  // no_output_of_prior_pics_flag
    header.put(0, 1);  // long_term_reference_flag
    header.se(0);      // slice_qp_delta
    header.ue(1);      // disable_deblocking_filter_idc: PCM samples stay as they are
    header.ue(25);     // the first mb_type: I_PCM
    header.align();

    Escaper e{start_code(dst, 0x65)};
    e.put(header.buf, header.size());

    const int32_t w = width_, h = height_, cw = w / 2, ch = h / 2;
    const uint8_t *planeY = picture;
    const uint8_t *planeU = picture + size_t(w) * size_t(h);
    const uint8_t *planeV = planeU + size_t(cw) * size_t(ch);
    for (int32_t my = 0; my < mbHeight_; ++my) {
        for (int32_t mx = 0; mx < mbWidth_; ++mx) {
            if (mx != 0 || my != 0) e.pcm_mb_type();
            const int32_t x = mx * 16, y = my * 16;
            if (x + 16 <= w && y + 16 <= h) {
                const uint8_t *rowY = planeY + size_t(y) * size_t(w) + size_t(x);
                for (int r = 0; r < 16; ++r) e.row<16>(rowY + size_t(r) * size_t(w));
                const size_t chromaOffset = size_t(y / 2) * size_t(cw) + size_t(x / 2);
                for (int r = 0; r < 8; ++r) e.row<8>(planeU + chromaOffset + size_t(r) * size_t(cw));
                for (int r = 0; r < 8; ++r) e.row<8>(planeV + chromaOffset + size_t(r) * size_t(cw));
                continue;
            }
            // A macroblock over the right or bottom edge: repeat the edge samples.
            uint8_t mb[384];
            for (int r = 0; r < 16; ++r) {
                const uint8_t *src = planeY + size_t(y + r < h ? y + r : h - 1) * size_t(w);
                for (int c = 0; c < 16; ++c) mb[r * 16 + c] = src[x + c < w ? x + c : w - 1];
            }
            for (int plane = 0; plane < 2; ++plane) {
                const uint8_t *base = plane == 0 ? planeU : planeV;
                for (int r = 0; r < 8; ++r) {
                    const int32_t cy = y / 2 + r < ch ? y / 2 + r : ch - 1;
                    const uint8_t *src = base + size_t(cy) * size_t(cw);
                    for (int c = 0; c < 8; ++c) {
                        const int32_t cx = x / 2 + c < cw ? x / 2 + c : cw - 1;
                        mb[256 + plane * 64 + r * 8 + c] = src[cx];
                    }
                }
            }
            for (int r = 0; r < 16; ++r) e.row<16>(mb + r * 16);
            for (int r = 0; r < 16; ++r) e.row<8>(mb + 256 + r * 8);
        }
    }
    e.put(0x80);  // rbsp_slice_trailing_bits
    return e.dst;
}

}  // namespace lossless
