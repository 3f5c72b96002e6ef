// The driver double itself: driven in the header's order its pictures decode, by Debian's
// ffmpeg, to exactly the pushed ones with the gop's picture types; every strictness answer
// it promises, and every knob a test may turn.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "../lossless_kernel/pictures.h"
#include "../x264_kernel/media.h"
#include "api_client.h"
#include "support/os.h"

namespace nvdouble_test {
namespace {

Picture picture_of(int width, int height, lossless_test::Content content, uint32_t seed) {
    return Picture{width, height, lossless_test::make_picture(width, height, content, seed)};
}

// Gives each test its own Api with the default options, and checks afterwards that nothing it made
// is still alive. The encoders are locals of the test bodies, so they are gone before TearDown
// looks.
class DriverDoubleTest : public testing::Test {
protected:
    void SetUp() override {
        // start answers with the text of what went wrong, empty for success; a failed ASSERT here
        // keeps the test body from running.
        const std::string failed = api.start();
        ASSERT_EQ(failed, "");
        // Puts aside whatever VELOSTRA_NVDOUBLE gave at load, so that the surroundings cannot
        // change a test's outcome.
        ASSERT_EQ(api.driver.configure(""), 0);
    }
    void TearDown() override {
        EXPECT_EQ(api.driver.leftovers(), "") << "left alive in the double";
    }
    Api api;
};

// The NAL unit types of one packet, and the letter a decoder's picture type gives it.
std::string nal_summary(const std::vector<uint8_t> &packet) {
    std::string text;
    for (int type : x264test::nal_types(packet.data(), packet.size())) text += std::to_string(type) + " ";
    return text;
}

struct GopCase {
    const char *name;
    int width, height;
    uint32_t gop, idrPeriod;
    bool repeatHeaders;
    int pictures;
    // Per picture: the type the double reports (R for IDR, I, P) and the NAL units it holds.
    const char *types;
};

// GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
// dump the struct's bytes.
void PrintTo(const GopCase &c, std::ostream *out) { *out << c.name; }

// Sizes off the macroblock grid are cropped; a gop shorter than the IDR period gives
// non-IDR I pictures (the header: idrPeriod unset is gopLength).
const GopCase kGopCases[] = {
    {"Cif_Gop4", 176, 144, 4, 4, false, 9, "RPPPRPPPR"},
    {"Cropped_Gop3Idr6", 100, 58, 3, 6, false, 8, "RPPIPPRP"},
    {"RepeatHeaders_IdrUnset", 64, 48, 2, 0, true, 5, "RPRPR"},
    {"Infinite", 48, 32, NVENC_INFINITE_GOPLENGTH, NVENC_INFINITE_GOPLENGTH, false, 4, "RPPP"},
};

// Takes the checks before and after each test from the fixture and adds the case as its parameter.
class GopTest : public DriverDoubleTest, public testing::WithParamInterface<GopCase> {};

TEST_P(GopTest, DecodesToThePushedPicturesWithTheGopsTypes) {
    const GopCase &c = GetParam();
    Encoder encoder(api);
    ASSERT_EQ(encoder.start(uint32_t(c.width), uint32_t(c.height), c.gop, c.idrPeriod, c.repeatHeaders), "");
    std::vector<uint8_t> stream;
    std::vector<Picture> pushed;
    std::string types, probeTypes;
    for (int i = 0; i < c.pictures; ++i) {
        const auto content = lossless_test::kAllContents[size_t(i) % std::size(lossless_test::kAllContents)];
        pushed.push_back(picture_of(c.width, c.height, content, uint32_t(i + 1)));
        std::vector<uint8_t> packet;
        NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_UNKNOWN;
        ASSERT_EQ(encoder.push(pushed.back(), 1000 + uint64_t(i) * 40, &packet, &type), "") << "picture " << i;
        const std::string nals = nal_summary(packet);
        types += type == NV_ENC_PIC_TYPE_IDR ? 'R' : type == NV_ENC_PIC_TYPE_I ? 'I' : type == NV_ENC_PIC_TYPE_P ? 'P' : '?';
        // SPS and PPS before the first picture, and before each IDR one when asked for.
        const bool headers = i == 0 || (c.repeatHeaders && type == NV_ENC_PIC_TYPE_IDR);
        const std::string slice = type == NV_ENC_PIC_TYPE_IDR ? "5 " : "1 ";
        EXPECT_EQ(nals, (headers ? "7 8 " : "") + slice) << "picture " << i;
        probeTypes += type == NV_ENC_PIC_TYPE_P ? 'P' : 'I';
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(encoder.close(), "");

    const std::string folder = x264test::scratch_folder(std::string("gop-") + c.name);
    const std::string path = folder + "/stream.264";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
    const x264test::Decoded decoded = x264test::decode_with_ffmpeg(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.error, "") << "ffmpeg said something";
    ASSERT_EQ(decoded.width, c.width);
    ASSERT_EQ(decoded.height, c.height);
    ASSERT_EQ(decoded.pictures.size(), pushed.size());
    for (size_t i = 0; i < pushed.size(); ++i) EXPECT_TRUE(decoded.pictures[i] == pushed[i].planar) << "picture " << i;
    EXPECT_EQ(x264test::probe_picture_types(path), probeTypes);
    if (!HasFailure()) std::filesystem::remove_all(folder);
}

// The case names become parts of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Gops, GopTest, testing::ValuesIn(kGopCases),
                         [](const testing::TestParamInfo<GopCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvdouble_test
