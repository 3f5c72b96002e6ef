#include "media.h"

#include <math.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace x264test {
namespace {

// Converting a double outside 0 to 255 to a byte is undefined, so the range is cut first; the
// fraction is dropped.
uint8_t clamp_byte(double value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

std::string quoted(const std::string &text) { return "'" + text + "'"; }

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef _WIN32
// Under Wine a drive letter maps the host's root; the folders come from the host's CMake.
const std::string kDrive = "Z:";
std::string host_path(const std::string &local) {
    std::string path = local.compare(0, kDrive.size(), kDrive) == 0 ? local.substr(kDrive.size()) : local;
    for (char &c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

// Wine starts a Unix program detached, so the script leaves its exit status in a file of
// its own, written in full before it appears under its name.
int run_host_command(const std::string &command, const std::string &localBase) {
    const std::string script = localBase + ".sh";
    const std::string status = localBase + ".status";
    std::filesystem::remove(status);
    {
        std::ofstream out(script, std::ios::binary);
        out << command << "\n"
            << "echo $? >'" << host_path(status) << ".part' && mv '" << host_path(status) << ".part' '"
            << host_path(status) << "'\n";
    }
    std::string line = "Z:\\bin\\sh " + host_path(script);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!std::filesystem::exists(status)) {
        if (std::chrono::steady_clock::now() > deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return atoi(read_file(status).c_str());
}
#else
std::string host_path(const std::string &local) { return local; }
int run_host_command(const std::string &command, const std::string &) { return system(command.c_str()); }
#endif

}  // namespace

std::string scratch_folder(const std::string &name) {
#ifdef _WIN32
    const std::string folder = kDrive + X264_SCRATCH_DIR + "/" + name;
#else
    const std::string folder = std::string(X264_SCRATCH_DIR) + "/" + name;
#endif
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

void set_variable(const char *name, const char *value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");  // an empty value unsets
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

Picture moving_pattern(int width, int height, int index) {
    Picture picture(static_cast<size_t>(width) * height * 3 / 2);
    uint8_t *y = picture.data();
    // The box wraps before it leaves the picture: at width 320 the range is 272, so index 55 gives
    // 275 % 272 = 3. A picture no wider than the box uses modulus 1, which pins it to column 0.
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
    // Chroma has half the width and height, so each plane is a quarter of Y and the total is width
    // * height * 3 / 2; this fits only even dimensions.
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
    // The bound guarantees a header byte after the start code. A four-byte start code matches on
    // its last three bytes: 00 00 00 01 67 hits at i = 1, and 0x67 & 0x1f gives type 7.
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
    const std::string command = quoted(ffmpeg) + " -nostdin -v error -y -i " + quoted(host_path(streamPath)) +
                                " -fps_mode passthrough -pix_fmt yuv420p -f yuv4mpegpipe " +
                                quoted(host_path(outPath)) + " 2>" + quoted(host_path(errPath));
    const int status = run_host_command(command, streamPath + ".decode");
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
                                quoted(host_path(streamPath)) + " >" + quoted(host_path(outPath)) + " 2>&1";
    const int status = run_host_command(command, streamPath + ".probe");
    const std::string output = read_file(outPath);
    if (status != 0) return "error: ffprobe failed (" + std::to_string(status) + "): " + output;
    std::string types;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() == 1 && isupper(static_cast<unsigned char>(line[0]))) types += line;
    }
    return types;
}

// Mismatched or empty pictures score 0, so they fail any positive threshold.
double psnr(const Picture &a, const Picture &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        squares += d * d;
    }
    if (squares == 0) return INFINITY;
    // If every byte is off by one, squares equals the size and the result is 10 * log10(65025),
    // about 48.1 dB.
    return 10 * log10(255.0 * 255.0 * a.size() / squares);
}

}  // namespace x264test
