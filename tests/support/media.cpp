#include "support/media.h"

#include <math.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/os.h"

namespace media {
namespace {

uint8_t clamp_byte(double value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

std::string quoted(const std::string &text) { return "'" + text + "'"; }

// One of this process's paths as the build machine's ffmpeg sees it, quoted for its shell.
std::string host_argument(const std::string &local) { return quoted(os::build_machine_path(local)); }

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string scratch_folder(const std::string &name) {
    const std::string folder = os::local_path(MEDIA_SCRATCH_DIR) + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

Picture moving_pattern(int width, int height, int index) {
    Picture picture(static_cast<size_t>(width) * height * 3 / 2);
    uint8_t *y = picture.data();
    const int boxX = (index * 5) % (width > 48 ? width - 48 : 1);
    const int boxY = (index * 3) % (height > 32 ? height - 32 : 1);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const bool inBox = col >= boxX && col < boxX + 48 && row >= boxY && row < boxY + 32;
            y[row * width + col] = inBox ? 230
                                         : clamp_byte(120 + 60 * sin((col + 3.0 * index) / 23.0) *
                                                                cos((row + index) / 17.0));
        }
    }
    const int cw = width / 2, ch = height / 2;
    uint8_t *u = y + static_cast<size_t>(width) * height;
    uint8_t *v = u + static_cast<size_t>(cw) * ch;
    for (int row = 0; row < ch; ++row) {
        for (int col = 0; col < cw; ++col) {
            u[row * cw + col] = clamp_byte(128 + 40 * sin((col + 2.0 * index) / 13.0));
            v[row * cw + col] = clamp_byte(128 + 40 * cos((row - 1.0 * index) / 11.0));
        }
    }
    return picture;
}

std::vector<int> nal_types(const uint8_t *data, size_t size) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            types.push_back(data[i + 3] & 0x1f);
            i += 3;
        }
    }
    return types;
}

Decoded decode_with_ffmpeg(const std::string &streamPath) {
    Decoded result;
    const std::string ffmpeg = FFMPEG_PROGRAM;
    if (ffmpeg.empty()) {
        result.error = "ffmpeg was not found when the tests were configured";
        return result;
    }
    const std::string outPath = streamPath + ".y4m";
    const std::string errPath = streamPath + ".log";
    const std::string command = quoted(ffmpeg) + " -nostdin -v error -y -i " + host_argument(streamPath) +
                                " -fps_mode passthrough -pix_fmt yuv420p -f yuv4mpegpipe " +
                                host_argument(outPath) + " 2>" + host_argument(errPath);
    const int status = os::run_on_build_machine(command, streamPath + ".decode");
    result.error = read_file(errPath);
    if (status != 0) {
        result.error = "ffmpeg failed (" + std::to_string(status) + "): " + result.error;
        return result;
    }

    const std::string y4m = read_file(outPath);
    const size_t headerEnd = y4m.find('\n');
    if (y4m.compare(0, 10, "YUV4MPEG2 ") != 0 || headerEnd == std::string::npos) {
        result.error = "ffmpeg wrote no Y4M header";
        return result;
    }
    std::istringstream header(y4m.substr(10, headerEnd - 10));
    for (std::string token; header >> token;) {
        if (token[0] == 'W') result.width = atoi(token.c_str() + 1);
        if (token[0] == 'H') result.height = atoi(token.c_str() + 1);
        if (token[0] == 'A') result.aspect = token.substr(1);
    }
    const size_t pictureSize = static_cast<size_t>(result.width) * result.height * 3 / 2;
    size_t at = headerEnd + 1;
    while (at < y4m.size()) {
        const size_t lineEnd = y4m.find('\n', at);
        if (y4m.compare(at, 5, "FRAME") != 0 || lineEnd == std::string::npos ||
            y4m.size() - (lineEnd + 1) < pictureSize) {
            result.error = "Y4M picture " + std::to_string(result.pictures.size()) + " is cut short";
            return result;
        }
        const auto *bytes = reinterpret_cast<const uint8_t *>(y4m.data()) + lineEnd + 1;
        result.pictures.emplace_back(bytes, bytes + pictureSize);
        at = lineEnd + 1 + pictureSize;
    }
    result.ok = true;
    return result;
}

std::string probe_picture_types(const std::string &streamPath) {
    const std::string ffprobe = FFPROBE_PROGRAM;
    if (ffprobe.empty()) return "error: ffprobe was not found when the tests were configured";
    const std::string outPath = streamPath + ".types";
    const std::string command = quoted(ffprobe) + " -v error -show_entries frame=pict_type -of default=nw=1:nk=1 " +
                                host_argument(streamPath) + " >" + host_argument(outPath) + " 2>&1";
    const int status = os::run_on_build_machine(command, streamPath + ".probe");
    const std::string output = read_file(outPath);
    if (status != 0) return "error: ffprobe failed (" + std::to_string(status) + "): " + output;
    std::string types;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() == 1 && isupper(static_cast<unsigned char>(line[0]))) types += line;
    }
    return types;
}

double psnr(const Picture &a, const Picture &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        squares += d * d;
    }
    if (squares == 0) return INFINITY;
    return 10 * log10(255.0 * 255.0 * a.size() / squares);
}

}  // namespace media
