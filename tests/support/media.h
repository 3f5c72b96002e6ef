// Pictures in, pictures out: the moving test pattern, Annex-B NAL walking, decoding a
// stream with ffmpeg into Y4M, ffprobe's picture types, and PSNR from raw bytes. On win32
// the tests run under Wine and Debian's ffmpeg is a program of the host around it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace media {

using Picture = std::vector<uint8_t>;  // planar 4:2:0, Y then U then V

// Smooth waves with a bright box that moves: compressible, but never the same twice.
Picture moving_pattern(int width, int height, int index);

// The nal_unit_type of every NAL unit in an Annex-B byte stream, in order.
std::vector<int> nal_types(const uint8_t *data, size_t size);

struct Decoded {
    bool ok = false;
    std::string error;   // why decoding failed, or what ffmpeg complained about
    int width = 0;
    int height = 0;
    std::string aspect;  // the Y4M A field, e.g. "1:1" or "0:0" when unknown
    std::vector<Picture> pictures;
};
// Decodes an .264 file with ffmpeg, every picture kept (no frame rate conversion).
Decoded decode_with_ffmpeg(const std::string &streamPath);

// ffprobe's picture type of every decoded picture in order, one letter each ("IPPB..."),
// or "error: ..." when ffprobe failed.
std::string probe_picture_types(const std::string &streamPath);

// The scratch folder of a test, created empty: local to this process, and under Wine the
// same folder as the host's shell names it.
std::string scratch_folder(const std::string &name);

// Over all three planes; +infinity for identical pictures.
double psnr(const Picture &a, const Picture &b);

}  // namespace media
