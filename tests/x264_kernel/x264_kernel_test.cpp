// Both x264 kernels driven through their exported entry points: real streams that ffmpeg
// decodes back to the input, one packet per picture, and every refusal the contract asks for.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/kernel_encoding.h"
#include "support/media.h"
#include "support/os.h"

namespace x264test {
namespace {

using namespace media;
using namespace test;

namespace fs = std::filesystem;

// The base case that other tests vary. At 25 pictures a second and 1 s between keys, a key picture
// falls on every 25th; the aspect of 0 leaves the ratio unspecified.
constexpr Params kQvga{320, 240, 25, 1, 1000000, 0.0f};

// An empty prefix counts as no match, otherwise missing headers would pass as present in every key
// picture.
bool starts_with(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &prefix) {
    return !prefix.empty() && bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

class X264Kernel : public ::testing::TestWithParam<KernelLibrary> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.loaded());
        scratch = running_test_scratch();
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(scratch);
    }

    std::string write_stream(const Encoding &encoding, const std::string &name) {
        return test::write_stream(encoding, scratch.string(), name);
    }

    test::KernelClient kernel{GetParam(), X264_KERNEL_DIR};
    fs::path scratch;
};

// One encoder setting with the length of its run.
struct Scenario {
    const char *name;
    Params params;
    int pictures;
    const char *nvencAspect;  // the sample aspect ratio the NVENC stream carries
};

// The expected ratio is the display aspect times height over width: 16/9 * 720/1280 = 1:1, and 4/3
// * 288/352 = 12:11. With keys every 25, 30 and 50 pictures, the first and last rows reach a
// second key picture (25 and 50), while the 720p run ends before one.
const Scenario kScenarios[] = {
    {"qvga at 1 Mbit/s, 1 s keys", kQvga, 50, "0:0"},
    {"720p at constant quality, 16:9", {1280, 720, 30, 1, 0, 16.0f / 9}, 20, "1:1"},
    {"cif at 600 kbit/s, 2 s keys, 4:3", {352, 288, 25, 2, 600000, 4.0f / 3}, 60, "12:11"},
};

// Checks each stream from three sides: the packets' own fields and NAL units, ffprobe's view of
// the picture types, and the decoded pictures against the input.
TEST_P(X264Kernel, EncodesStreamsThatFfmpegDecodesBack) {
    EXPECT_EQ(kernel.support(), 1);
    for (const Scenario &row : kScenarios) {
        SCOPED_TRACE(row.name);
        const Params &p = row.params;
        const Encoding encoding = encode(kernel, p, row.pictures);
        // Fatal, because the loops below index packets by picture number.
        ASSERT_EQ(encoding.packets.size(), static_cast<size_t>(row.pictures));

        // Type 7 is the sequence parameter set and 8 the picture parameter set; nothing else may
        // stand in the headers.
        EXPECT_EQ(nal_types(encoding.headers.data(), encoding.headers.size()), (std::vector<int>{7, 8}));
        const int keyint = p.keyIntervalSec * p.frameRate;
        for (int i = 0; i < row.pictures; ++i) {
            const Delivered &packet = encoding.packets[i];
            SCOPED_TRACE("picture " + std::to_string(i));
            ASSERT_GT(packet.bytes.size(), 0u) << "no output for a picture";
            EXPECT_EQ(packet.dts, time_stamp(i));
            const std::vector<int> types = nal_types(packet.bytes.data(), packet.bytes.size());
            // Picture 0 and every multiple of keyint must be a key picture, so decoding can start
            // at any of them.
            if (i % keyint == 0) {
                EXPECT_EQ(packet.picType, 1);
                EXPECT_TRUE(starts_with(packet.bytes, encoding.headers)) << "key picture without SPS/PPS";
                EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "key picture is not IDR";
            } else {
                EXPECT_EQ(packet.picType, 2);
                // Between keys there must be no repeated SPS, and the picture must hold type 1, a
                // slice of a non-IDR picture.
                EXPECT_EQ(std::find(types.begin(), types.end(), 7), types.end());
                EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end());
            }
        }

        const std::string stream = write_stream(encoding, "stream.264");
        std::string kernelTypes;
        for (const Delivered &packet : encoding.packets) {
            // Maps 1, 2, 3 to I, P, B. Any other value becomes '?', which the probe never returns
            // as a type, so the comparison fails visibly.
            kernelTypes += packet.picType >= 1 && packet.picType <= 3 ? "IPB"[packet.picType - 1] : '?';
        }
        EXPECT_EQ(probe_picture_types(stream), kernelTypes) << "ffprobe's picture types against the kernel's";

        const Decoded decoded = decode_with_ffmpeg(stream);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        // ok only says that ffmpeg exited with 0 and the Y4M file was whole; errors it reported
        // and recovered from show up here.
        EXPECT_EQ(decoded.error, "") << "ffmpeg complained";
        EXPECT_EQ(decoded.width, p.width);
        EXPECT_EQ(decoded.height, p.height);
        EXPECT_EQ(decoded.aspect, GetParam() == KernelLibrary::Nvenc ? row.nvencAspect : "0:0");
        ASSERT_EQ(decoded.pictures.size(), static_cast<size_t>(row.pictures));
        // Starts at infinity because an identical picture scores infinity, and the minimum must
        // still work.
        double lowest = INFINITY;
        for (int i = 0; i < row.pictures; ++i) lowest = std::min(lowest, psnr(decoded.pictures[i], encoding.input[i]));
        // 35 dB corresponds to a mean squared error of about 20.6, or roughly 4.5 levels per
        // sample. Taking the worst picture keeps one bad or misplaced picture from hiding in an
        // average.
        EXPECT_GT(lowest, 35.0) << "lowest PSNR of a picture, dB";
    }
}

// Measures the rate over the whole run, key pictures included. 100 pictures at 25 a second last 4
// s, so a target of 250000 means 125000 bytes, with 87500 to 162500 accepted.
TEST_P(X264Kernel, AverageBitRateFollowsTheTarget) {
    for (int32_t target : {250000, 1000000}) {
        Params p = kQvga;
        p.bitRate = target;
        const int pictures = 100;
        const Encoding encoding = encode(kernel, p, pictures);
        ASSERT_EQ(encoding.packets.size(), static_cast<size_t>(pictures));
        size_t bytes = 0;
        for (const Delivered &packet : encoding.packets) bytes += packet.bytes.size();
        const double rate = bytes * 8.0 * p.frameRate / pictures;
        EXPECT_GT(rate, target * 0.7) << "target " << target;
        EXPECT_LT(rate, target * 1.3) << "target " << target;
    }
}

// The sizes and rates no pair takes, pictures that do not match, calls without an encoder
// and time stamps are the contract suite's (tests/kernel_contract); these are x264's own.
TEST_P(X264Kernel, RefusesParametersItCannotHonour) {
    struct Row {
        const char *why;
        Params params;
    };
    const Row rows[] = {
        {"zero key interval", {320, 240, 25, 0, 1000000, 0}},
        {"negative bit rate", {320, 240, 25, 1, -1, 0}},
        {"wider than x264 goes", {16386, 16, 25, 1, 1000000, 0}},
        {"taller than x264 goes", {16, 16386, 25, 1, 1000000, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        void *encoder = kernel.create();
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(kernel.set_params(encoder, row.params), 0);
        const uint8_t *headers = nullptr;
        int32_t size = 0;
        EXPECT_EQ(kernel.headers(encoder, &headers, &size), 0);
        expect_encodes_anew(kernel, encoder, kQvga);
        kernel.close(encoder);
    }
}

// An aspect that cannot be expressed must leave the ratio unspecified without spoiling the
// encoding. 1e30 and 1e-30 are finite and positive, yet their ratios lie far beyond the 16-bit
// fields H.264 has for them.
TEST_P(X264Kernel, AspectsWithoutAUsableRatioAreIgnored) {
    for (float aspect : {NAN, -1.0f, 1e30f, 1e-30f, INFINITY}) {
        SCOPED_TRACE(::testing::Message() << "aspect " << aspect);
        Params p = kQvga;
        p.aspect = aspect;
        const Encoding encoding = encode(kernel, p, 2);
        ASSERT_EQ(encoding.packets.size(), 2u);
        // Each round overwrites the same stream file and the decoder output beside it.
        const Decoded decoded = decode_with_ffmpeg(write_stream(encoding, "stream.264"));
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.aspect, "0:0");
    }
}

// Sets the variables, creates an encoder, changes them again and only then configures it. The
// verdict on the values is expected from set_params, as creation succeeds even for a bad one.
TEST_P(X264Kernel, EnvironmentKnobsAreReadAtCreationAndValidated) {
    struct Row {
        const char *preset;  // null leaves the variable unset
        const char *tune;
        const char *threads;
        bool accepted;
    };
    const Row rows[] = {
        {nullptr, nullptr, nullptr, true},
        {"ultrafast", "film", "2", true},  // zero latency is added to a tune without it
        {"medium", "psnr,fastdecode", "1", true},
        {"", "", "", true},  // empty means the default
        {"fastest", nullptr, nullptr, false},
        {nullptr, "cinema", nullptr, false},
        {nullptr, nullptr, "many", false},
        {nullptr, nullptr, "-1", false},
        {nullptr, nullptr, "129", false},
    };
    auto put = os::set_variable;
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "preset " << (row.preset ? row.preset : "(unset)") << ", tune "
                                          << (row.tune ? row.tune : "(unset)") << ", threads "
                                          << (row.threads ? row.threads : "(unset)"));
        put("VELOSTRA_X264_PRESET", row.preset);
        put("VELOSTRA_X264_TUNE", row.tune);
        put("VELOSTRA_X264_THREADS", row.threads);
        void *encoder = kernel.create();
        ASSERT_NE(encoder, nullptr);
        // Only the values at creation count.
        put("VELOSTRA_X264_PRESET", row.accepted ? "no-such-preset" : "veryfast");
        // The variables now hold values of the opposite kind: bad for accepted rows, good for
        // refused ones. A kernel that read them as late as set_params would give the reverse
        // result in each row.
        put("VELOSTRA_X264_TUNE", row.accepted ? "no-such-tune" : "zerolatency");
        put("VELOSTRA_X264_THREADS", row.accepted ? "x" : "0");
        ASSERT_EQ(kernel.set_params(encoder, kQvga), row.accepted ? 1 : 0);
        // Refused rows push nothing. Six pictures stay within the 25-picture key interval, so only
        // the first may be a key.
        for (int i = 0; row.accepted && i < 6; ++i) {
            Picture picture = moving_pattern(kQvga.width, kQvga.height, i);
            Packet packet;
            ASSERT_EQ(kernel.push(encoder, picture.data(), picture_bytes(kQvga), i, &packet), 1);
            // Output for every push shows that no tune or thread count makes the encoder hold
            // pictures back.
            EXPECT_GT(packet.size, 0) << "picture " << i << " was delayed";
            EXPECT_EQ(packet.picType, i == 0 ? 1 : 2) << "picture " << i;
        }
        kernel.close(encoder);
    }
    // Null unsets a variable, so encoders created by later tests in this process start from the
    // defaults.
    os::set_variable("VELOSTRA_X264_PRESET", nullptr);
    os::set_variable("VELOSTRA_X264_TUNE", nullptr);
    os::set_variable("VELOSTRA_X264_THREADS", nullptr);
}

// The generator puts the kernel's name in the test name where gtest would otherwise put an index;
// the names must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Both, X264Kernel, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace x264test
