/*
 * Takes an H.264 byte stream apart in stages. The stream is first split into NAL units whose
 * payloads are still escaped, which is the form the emulation search needs. Unescaping then gives
 * the bytes that the header reader and the raw picture reader work on. The picture reader finds
 * its samples from the end of the slice, so it does not depend on the header reader.
 */
#include "stream_reader.h"

#include <algorithm>

namespace lossless_test {

std::vector<Nal> split_nals(const std::vector<uint8_t> &s) {
    std::vector<size_t> starts;  // first byte after each start code
    for (size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            // With the loop's own step, the search resumes at the NAL header byte.
            i += 2;
        }
    std::vector<Nal> nals;
    for (size_t n = 0; n < starts.size(); ++n) {
        // A unit ends where the next start code begins, three bytes before the next unit's first
        // byte; the last one runs to the end of the stream.
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : s.size();
        while (end > starts[n] && s[end - 1] == 0) --end;  // a 4-byte start code's leading zero
        // Start codes with nothing but zeros between them give no unit.
        if (end <= starts[n]) continue;
        Nal nal;
        nal.type = s[starts[n]] & 0x1F;
        nal.payload.assign(s.begin() + long(starts[n]) + 1, s.begin() + long(end));
        nals.push_back(std::move(nal));
    }
    return nals;
}

// Drops a 3 that follows two zeros, so 00 00 03 01 becomes 00 00 01. The zero count restarts
// there, since zeros after the dropped byte begin a new run.
std::vector<uint8_t> unescape(const std::vector<uint8_t> &p) {
    std::vector<uint8_t> out;
    out.reserve(p.size());
    int zeros = 0;
    for (uint8_t b : p) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Expects the payload still escaped; 00 00 03 is the legal escape and is not reported.
long find_emulation(const std::vector<uint8_t> &p) {
    for (size_t i = 0; i + 2 < p.size(); ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] <= 2) return long(i);
    return -1;
}

namespace {

struct BitReader {
    const std::vector<uint8_t> &bytes;
    size_t bit = 0;
    // Reads the highest bit of each byte first; bits past the end read as 0.
    uint32_t u(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++bit)
            value = value << 1 | (bit / 8 < bytes.size() ? (bytes[bit / 8] >> (7 - bit % 8)) & 1u : 0u);
        return value;
    }
    // Exp-Golomb code: for 00101 the loop counts two zeros and consumes the 1, then the suffix 01
    // gives 3 + 1 = 4.
    uint32_t ue() {
        int zeros = 0;
        while (u(1) == 0 && zeros < 32) ++zeros;
        return (uint32_t(1) << zeros) - 1 + u(zeros);
    }
};

}  // namespace

// Relies on an SPS whose frame_num width directly follows its id, as in Baseline, and on a
// frame-coded IDR slice, where idr_pic_id directly follows frame_num.
SliceStart slice_start(const std::vector<uint8_t> &spsRbsp, const std::vector<uint8_t> &sliceRbsp) {
    BitReader sps{spsRbsp};
    sps.u(24);  // profile, constraint flags, level
    sps.ue();   // seq_parameter_set_id
    const int frameNumBits = int(sps.ue()) + 4;
    BitReader slice{sliceRbsp};
    SliceStart start;
    start.firstMb = slice.ue();
    start.sliceType = slice.ue();
    start.ppsId = slice.ue();
    start.frameNum = slice.u(frameNumBits);
    start.idrPicId = slice.ue();
    return start;
}

std::vector<uint8_t> pcm_picture(const std::vector<uint8_t> &rbsp, int width, int height, std::string *error) {
    const size_t mbWidth = size_t(width + 15) / 16, mbHeight = size_t(height + 15) / 16;
    const size_t count = mbWidth * mbHeight;
    // Each macroblock after the first: mb_type 25 and alignment (0D 00), then 384 samples;
    // the slice ends in the stop bit byte 80.
    const size_t tail = 384 + (count - 1) * 386 + 1;
    // The size must exceed the tail, since the slice header and the first macroblock's type come
    // before it. For 32x16, two macroblocks make a tail of 384 + 386 + 1 = 771 bytes.
    if (rbsp.size() <= tail || rbsp.back() != 0x80) {
        *error = "slice of " + std::to_string(rbsp.size()) + " bytes cannot hold " + std::to_string(count) +
                 " raw macroblocks";
        return {};
    }
    const uint8_t *mb = rbsp.data() + rbsp.size() - tail;
    const size_t cw = size_t(width) / 2, ch = size_t(height) / 2;
    std::vector<uint8_t> picture(size_t(width) * size_t(height) * 3 / 2);
    uint8_t *y = picture.data(), *u = y + size_t(width) * size_t(height), *v = u + cw * ch;
    for (size_t i = 0; i < count; ++i, mb += 384) {
        if (i > 0) {
            if (mb[0] != 0x0D || mb[1] != 0x00) {
                *error = "macroblock " + std::to_string(i) + " is not I_PCM";
                return {};
            }
            mb += 2;
        }
        const size_t x0 = i % mbWidth * 16, y0 = i / mbWidth * 16;
        for (size_t r = 0; r < 16; ++r)
            for (size_t c = 0; c < 16; ++c)
                if (y0 + r < size_t(height) && x0 + c < size_t(width))
                    y[(y0 + r) * size_t(width) + x0 + c] = mb[r * 16 + c];
        for (size_t r = 0; r < 8; ++r)
            for (size_t c = 0; c < 8; ++c)
                if (y0 / 2 + r < ch && x0 / 2 + c < cw) {
                    // A macroblock holds 256 luma samples, then 64 of each chroma plane, hence the
                    // offsets 256 and 320.
                    u[(y0 / 2 + r) * cw + x0 / 2 + c] = mb[256 + r * 8 + c];
                    v[(y0 / 2 + r) * cw + x0 / 2 + c] = mb[320 + r * 8 + c];
                }
    }
    // Samples beyond the picture repeat its last column and row.
    mb = rbsp.data() + rbsp.size() - tail;
    // Samples inside the picture compare equal to their own copies, so only padding can fail here.
    // At height 120, rows 120 to 127 must repeat row 119.
    for (size_t i = 0; i < count; ++i, mb += 384) {
        if (i > 0) mb += 2;
        const size_t x0 = i % mbWidth * 16, y0 = i / mbWidth * 16;
        for (size_t r = 0; r < 16; ++r)
            for (size_t c = 0; c < 16; ++c) {
                const size_t sy = std::min(y0 + r, size_t(height) - 1), sx = std::min(x0 + c, size_t(width) - 1);
                bool bad = mb[r * 16 + c] != y[sy * size_t(width) + sx];
                if (r < 8 && c < 8) {
                    const size_t cy = std::min(y0 / 2 + r, ch - 1), cx = std::min(x0 / 2 + c, cw - 1);
                    bad |= mb[256 + r * 8 + c] != u[cy * cw + cx] || mb[320 + r * 8 + c] != v[cy * cw + cx];
                }
                if (bad) {
                    *error = "macroblock " + std::to_string(i) + " pads with other than the edge samples";
                    return {};
                }
            }
    }
    return picture;
}

}  // namespace lossless_test
