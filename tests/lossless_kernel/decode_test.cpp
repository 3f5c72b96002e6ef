// Native only: the streams decoded by Debian's ffmpeg must give back the exact pictures.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lossless_kernels.h"
#include "support/pictures.h"

namespace lossless_test {
namespace {

// The shell's exit status is the answer, 0 when ffmpeg was found and ran. Its output is thrown
// away.
bool have_ffmpeg() { return system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Reads in binary so that the bytes stay as they are. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Raw 1080p pictures are larger than the demuxer reads ahead by default: its note on
// that says nothing about the stream.
std::string without_probe_notes(const std::string &log) {
    // Each kept line gets back the newline that getline took off, so an empty result means that
    // nothing but the note was logged.
    std::istringstream lines(log);
    std::string line, kept;
    while (std::getline(lines, line))
        if (line.find("not enough frames to estimate rate; consider increasing probesize") == std::string::npos)
            kept += line + "\n";
    return kept;
}

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = testing::TempDir() + "lossless-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
        else
            failure_ = "no scratch folder " + pattern + ": " + strerror(errno);
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    const std::string &failure() const { return failure_; }

private:
    std::string path_, failure_;
};

struct Size {
    int width, height;
};
class LosslessDecode : public testing::TestWithParam<Size> {};

TEST_P(LosslessDecode, FfmpegGivesBackEveryPictureExactly) {
    ASSERT_TRUE(have_ffmpeg()) << "ffmpeg is not installed (scripts/setup.sh installs it)";
    const Size size = GetParam();
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty()) << dir.failure();
    for (KernelLibrary which : {KernelLibrary::Cuda, KernelLibrary::Nvenc}) {
        auto kernel = load(which);
        ASSERT_TRUE(kernel);
        SCOPED_TRACE(kernel->name());
        Session session(*kernel);
        ASSERT_EQ(kernel->set_params(session.handle(), params(size.width, size.height, 25)), 1);

        // Written without global headers, as a host that did not ask for them would.
        const std::string stream = dir.path() + "/" + kernel->name() + ".264";
        const std::string decoded = dir.path() + "/" + kernel->name() + ".yuv";
        const std::string log = dir.path() + "/" + kernel->name() + ".log";
        std::ofstream out(stream, std::ios::binary);
        std::string expected;
        uint32_t seed = 0;
        for (int round = 0; round < 2; ++round)
            for (Content content : kAllContents) {
                std::vector<uint8_t> picture = make_picture(size.width, size.height, content, ++seed);
                Packet packet;
                ASSERT_EQ(kernel->push(session.handle(), picture.data(), int32_t(picture.size()), int32_t(seed), &packet), 1);
                out.write(reinterpret_cast<const char *>(packet.bytes.data()), std::streamsize(packet.bytes.size()));
                expected.append(picture.begin(), picture.end());
            }
        out.close();
        ASSERT_TRUE(out.good());

        // Warnings count too: the level and headers must leave ffmpeg nothing to say.
        const std::string command = "ffmpeg -nostdin -v warning -i '" + stream +
                                    "' -f rawvideo -pix_fmt yuv420p -y '" + decoded + "' 2>'" + log + "'";
        EXPECT_EQ(system(command.c_str()), 0) << command;
        EXPECT_EQ(without_probe_notes(read_file(log)), "") << "ffmpeg said something";
        const std::string actual = read_file(decoded);
        ASSERT_EQ(actual.size(), expected.size()) << "decoded bytes";
        size_t first = 0;
        while (first < actual.size() && actual[first] == expected[first]) ++first;
        EXPECT_EQ(first, actual.size()) << "first difference in picture " << first / (expected.size() / 10);
    }
}

// 100x58 and 1920x1080 are not multiples of 16 in both directions, so their last macroblocks reach
// past the picture and the decoder must crop them.
INSTANTIATE_TEST_SUITE_P(Sizes, LosslessDecode,
                         testing::Values(Size{16, 16}, Size{64, 48}, Size{176, 144}, Size{100, 58}, Size{1920, 1080}),
                         [](const testing::TestParamInfo<Size> &info) {
                             // GoogleTest takes letters, digits and underscores in these names,
                             // hence the plain "x" between the numbers.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace lossless_test
