#include "pcm_stream.h"
#include "pcm_stream_extended.h"

#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bit i set where byte i of the 16 is zero.
inline uint32_t zero_mask16(const uint8_t *p) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
#else
    uint32_t mask = 0;
    for (int i = 0; i < 16; ++i) mask |= uint32_t(p[i] == 0) << i;
    return mask;
#endif
}

// NAL payload writer: inserts emulation prevention bytes (00 00 0x -> 00 00 03 0x) as it
// copies. The zero count runs across every call, so sequences spanning rows are caught.
struct Escaper {
    uint8_t *dst;
    int zeros = 0;

    void put(const uint8_t *p, size_t n) { escape(p, n, dst, zeros); }
    void put(uint8_t b) { put(&b, 1); }
    // Byte by byte. Works on locals, not members: byte stores may alias the members.
    static void escape(const uint8_t *p, size_t n, uint8_t *&d, int &z) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = p[i];
            if (z >= 2 && b <= 3) {
                *d++ = 3;
                z = 0;
            }
            *d++ = b;
            z = b == 0 ? z + 1 : 0;
        }
    }
    // A contiguous block, 16 bytes at a time. Only two zeros in a row call for care, so a
    // chunk without such a pair, even across the chunk boundary, is one copy.
    void block(const uint8_t *p, size_t n) {
        uint8_t *d = dst;
        int z = zeros;
        for (size_t i = 0; i < n; i += 16) {
            const uint32_t mask = zero_mask16(p + i);
            if ((mask & (mask >> 1)) == 0 && !(z != 0 && (mask & 1))) {
                if (z >= 2 && p[i] <= 3) *d++ = 3;
                memcpy(d, p + i, 16);
                d += 16;
                z = int(mask >> 15);
                continue;
            }
            escape(p + i, 16, d, z);
        }
        dst = d;
        zeros = z;
    }
    // One macroblock's samples (16 luma rows, 8 rows each of U and V). Copied first as
    // if no sample were zero, which is the usual case and needs at most one emulation
    // prevention byte in front; where a zero turns up, the samples go through block().
    void macroblock(const uint8_t *y, size_t lumaStride, const uint8_t *u, const uint8_t *v, size_t chromaStride) {
        const size_t shift = zeros >= 2 && y[0] <= 3;
        if (!copy_unless_zero(dst + shift, y, lumaStride, u, v, chromaStride)) {
            if (shift) *dst = 3;
            dst += shift + 384;
            zeros = 0;
            return;
        }
        // Gathered again rather than read back from dst: loads of 16 bytes that just were
        // stored as 16 bytes forward from the store buffer, a copy of other widths stalls.
        uint8_t samples[384];
        copy_unless_zero(samples, y, lumaStride, u, v, chromaStride);
        block(samples, sizeof samples);
    }
    // Copies 384 samples to out, and tells whether any was zero.
    static bool copy_unless_zero(uint8_t *out, const uint8_t *y, size_t lumaStride, const uint8_t *u,
                                 const uint8_t *v, size_t chromaStride) {
#if defined(__SSE2__)
        __m128i low = _mm_set1_epi8(char(0xFF));
        for (int r = 0; r < 16; ++r) {
            __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + size_t(r) * lumaStride));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * r), row);
            low = _mm_min_epu8(low, row);
        }
        for (int plane = 0; plane < 2; ++plane) {
            const uint8_t *base = plane == 0 ? u : v;
            for (int r = 0; r < 8; r += 2) {
                __m128i rows = _mm_unpacklo_epi64(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i *>(base + size_t(r) * chromaStride)),
                    _mm_loadl_epi64(reinterpret_cast<const __m128i *>(base + size_t(r + 1) * chromaStride)));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 256 + 64 * plane + 8 * r), rows);
                low = _mm_min_epu8(low, rows);
            }
        }
        return _mm_movemask_epi8(_mm_cmpeq_epi8(low, _mm_setzero_si128())) != 0;
#else
        bool zero = false;
        uint64_t word[2];
        for (int r = 0; r < 16; ++r) {
            memcpy(word, y + size_t(r) * lumaStride, 16);
            memcpy(out + 16 * r, word, 16);
            zero |= has_zero_byte(word[0]) | has_zero_byte(word[1]);
        }
        for (int r = 0; r < 8; ++r) {
            memcpy(word, u + size_t(r) * chromaStride, 8);
            memcpy(word + 1, v + size_t(r) * chromaStride, 8);
            memcpy(out + 256 + 8 * r, word, 8);
            memcpy(out + 320 + 8 * r, word + 1, 8);
            zero |= has_zero_byte(word[0]) | has_zero_byte(word[1]);
        }
        return zero;
#endif
    }
    // mb_type 25 (I_PCM) as ue(v) and the alignment zeros: 0000 1101 0000 0000.
    void pcm_mb_type() {
        *dst++ = 0x0D;
        *dst++ = 0x00;
        zeros = 1;
    }
    // In a P slice: mb_skip_run 0, then mb_type 30 (I_PCM after the five P types) and the
    // alignment zeros: 1 000011111 000000.
    void pcm_mb_type_in_p() {
        *dst++ = 0x87;
        *dst++ = 0xC0;
        zeros = 0;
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
    return configure(width, height, frameRate, StreamOptions{});
}

bool PcmStream::configure(int32_t width, int32_t height, int32_t frameRate, const StreamOptions &options) {
    release();
    if (width % 2 != 0 || height % 2 != 0 || frameRate <= 0 || options.frameRateDen <= 0) return false;
    if ((options.sarWidth == 0) != (options.sarHeight == 0) || options.sarWidth > 0xFFFF ||
        options.sarHeight > 0xFFFF)
        return false;
    // The level follows the whole pictures per second, rounded up.
    int level = level_for(width, height, int32_t((int64_t(frameRate) + options.frameRateDen - 1) / options.frameRateDen));
    if (level == 0) return false;

    width_ = width;
    height_ = height;
    mbWidth_ = (width + 15) / 16;
    mbHeight_ = (height + 15) / 16;
    pictureSize_ = width * height / 2 * 3;
    level_ = level;
    idrPicId_ = 0;
    frameNum_ = 0;
    predicted_ = options.predicted;

    BitWriter sps;
    sps.put(kProfileBaseline, 8);
    sps.put(0xC0, 8);  // constraint_set0 and set1: constrained Baseline
    sps.put(uint32_t(level), 8);
    sps.ue(0);  // seq_parameter_set_id
    sps.ue(0);  // log2_max_frame_num_minus4: 4 bits; all IDR pictures keep frame_num 0
    sps.ue(2);  // pic_order_cnt_type 2: output order is decoding order
    sps.ue(predicted_ ? 1 : 0);  // max_num_ref_frames: a P picture refers to the one before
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
    if (options.sarWidth != 0) {
        sps.put(1, 1);
        sps.put(255, 8);  // Extended_SAR
        sps.put(options.sarWidth, 16);
        sps.put(options.sarHeight, 16);
    } else {
        sps.put(0, 1);
    }
    sps.put(0, 3);  // no overscan, video signal type or chroma location
    sps.put(1, 1);  // timing_info_present_flag: players and demuxers get the rate
    sps.put(uint32_t(options.frameRateDen), 32);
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
    if (!configured() || !picture || size != pictureSize_) return false;
    const size_t lumaSize = size_t(width_) * size_t(height_);
    const Planes planes{picture, picture + lumaSize, picture + lumaSize + lumaSize / 4, size_t(width_),
                        size_t(width_ / 2)};
    return encode_picture(planes, PictureKind::Idr, true, out, outSize);
}

bool PcmStream::encode_picture(const Planes &planes, PictureKind kind, bool withHeaders, const uint8_t **out,
                               int32_t *outSize) {
    if (!configured() || !planes.y || !planes.u || !planes.v || !out || !outSize) return false;
    if (kind != PictureKind::Idr && !predicted_) return false;
    uint8_t *end = out_;
    if (withHeaders) {
        memcpy(out_, headers_, size_t(headersSize_));
        end += headersSize_;
    }
    end = write_slice(end, planes, kind);
    if (kind == PictureKind::Idr) {
        idrPicId_ ^= 1;  // consecutive IDR pictures must differ in idr_pic_id
        frameNum_ = 1;
    } else {
        frameNum_ = (frameNum_ + 1) % 16;  // every picture is a reference: frame_num counts them
    }
    *out = out_;
    *outSize = int32_t(end - out_);
    return true;
}

uint8_t *PcmStream::write_slice(uint8_t *dst, const Planes &planes, PictureKind kind) {
    const bool idr = kind == PictureKind::Idr, p = kind == PictureKind::Predicted;
    BitWriter header;
    header.ue(0);          // first_mb_in_slice
    header.ue(p ? 5 : 7);  // slice_type: P or I, the same for every slice of the picture
    header.ue(0);          // pic_parameter_set_id
    header.put(idr ? 0 : frameNum_, 4);  // frame_num
    if (idr) {
        header.ue(idrPicId_);
        header.put(0, 1);  // no_output_of_prior_pics_flag
        header.put(0, 1);  // long_term_reference_flag
    } else {
        if (p) {
            header.put(0, 1);  // num_ref_idx_active_override_flag: the one reference
            header.put(0, 1);  // ref_pic_list_modification_flag_l0
        }
        header.put(0, 1);  // adaptive_ref_pic_marking_mode_flag: sliding window
    }
    header.se(0);  // slice_qp_delta
    header.ue(1);  // disable_deblocking_filter_idc: PCM samples stay as they are
    if (p) header.ue(0);  // mb_skip_run before the first macroblock
    header.ue(p ? 30 : 25);  // the first mb_type: I_PCM
    header.align();

    // IDR: nal_ref_idc 3, type 5; other pictures are references too, type 1.
    Escaper e{start_code(dst, idr ? 0x65 : p ? 0x41 : 0x61)};
    e.put(header.buf, header.size());

    const int32_t w = width_, h = height_, cw = w / 2, ch = h / 2;
    const uint8_t *planeY = planes.y, *planeU = planes.u, *planeV = planes.v;
    const size_t pitch = planes.lumaPitch, chromaPitch = planes.chromaPitch;
    for (int32_t my = 0; my < mbHeight_; ++my) {
        for (int32_t mx = 0; mx < mbWidth_; ++mx) {
            if (mx != 0 || my != 0) {
                if (p)
                    e.pcm_mb_type_in_p();
                else
                    e.pcm_mb_type();
            }
            const int32_t x = mx * 16, y = my * 16;
            if (x + 16 <= w && y + 16 <= h) {
                const size_t chromaOffset = size_t(y / 2) * chromaPitch + size_t(x / 2);
                e.macroblock(planeY + size_t(y) * pitch + size_t(x), pitch, planeU + chromaOffset,
                             planeV + chromaOffset, chromaPitch);
                continue;
            }
            // A macroblock over the right or bottom edge: repeat the edge samples.
            uint8_t mb[384];
            for (int r = 0; r < 16; ++r) {
                const uint8_t *src = planeY + size_t(y + r < h ? y + r : h - 1) * pitch;
                for (int c = 0; c < 16; ++c) mb[r * 16 + c] = src[x + c < w ? x + c : w - 1];
            }
            for (int plane = 0; plane < 2; ++plane) {
                const uint8_t *base = plane == 0 ? planeU : planeV;
                for (int r = 0; r < 8; ++r) {
                    const int32_t cy = y / 2 + r < ch ? y / 2 + r : ch - 1;
                    const uint8_t *src = base + size_t(cy) * chromaPitch;
                    for (int c = 0; c < 8; ++c) {
                        const int32_t cx = x / 2 + c < cw ? x / 2 + c : cw - 1;
                        mb[256 + plane * 64 + r * 8 + c] = src[cx];
                    }
                }
            }
            e.macroblock(mb, 16, mb + 256, mb + 320, 8);
        }
    }
    e.put(0x80);  // rbsp_slice_trailing_bits
    return e.dst;
}

}  // namespace lossless
