// Both Media Foundation kernels against the MFT double, its hardware (async) and software
// (sync) classes in every mode: streams that decode to exactly the pictures pushed, the
// settings and types the MFT received, the choice between encoders, sizes odd and large, and
// nothing left alive in the double after any of it.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mf_test.h"

namespace mf_test {
namespace {

namespace fs = std::filesystem;

constexpr Params kQvga{320, 240, 25, 1, 1000000, 0.0f};

class MfKernel : public ::testing::TestWithParam<KernelLibrary> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.loaded());
        ASSERT_TRUE(mft.loaded()) << mft.error();
        configure(mft, "");
        scratch = running_test_scratch();
    }
    void TearDown() override {
        EXPECT_EQ(leftovers(mft), "") << "left in the double at the end";
        if (!HasFailure()) fs::remove_all(scratch);
    }
    bool nvenc() const { return GetParam() == KernelLibrary::Nvenc; }
    std::string entry(const char *nvencName, const char *cudaName) const { return nvenc() ? nvencName : cudaName; }

    // Encodes and checks the stream: one packet per picture with its stamp, key pictures where
    // the key interval falls (IDR slices, SPS and PPS in front), the headers SPS and PPS, and
    // every picture back bit for bit from Debian's ffmpeg.
    void expect_exact(const Params &p, int pictures, const std::string &name) {
        const Encoding encoding = encode(kernel, p, pictures);
        ASSERT_EQ(encoding.packets.size(), static_cast<size_t>(pictures));
        EXPECT_EQ(nal_types(encoding.headers.data(), encoding.headers.size()), (std::vector<int>{7, 8}));
        const int keyint = p.keyIntervalSec * p.frameRate;
        for (int i = 0; i < pictures; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const Delivered &packet = encoding.packets[i];
            EXPECT_EQ(packet.dts, time_stamp(i));
            const std::vector<int> types = nal_types(packet.bytes.data(), packet.bytes.size());
            const bool key = i % keyint == 0;
            EXPECT_EQ(packet.picType, key ? 1 : 2);
            EXPECT_EQ(std::find(types.begin(), types.end(), 5) != types.end(), key) << "IDR slices only at keys";
        }
        const Decoded decoded = decode_with_ffmpeg(write_stream(encoding, scratch.string(), name));
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.width, p.width);
        EXPECT_EQ(decoded.height, p.height);
        ASSERT_EQ(decoded.pictures.size(), static_cast<size_t>(pictures));
        for (int i = 0; i < pictures; ++i)
            EXPECT_TRUE(decoded.pictures[i] == encoding.input[i]) << "picture " << i << " decodes to other bytes";
    }

    mfdouble_test::MftDouble mft;
    KernelClient kernel{GetParam(), MF_KERNEL_DIR};
    TraceCapture trace;
    fs::path scratch;
};

TEST_P(MfKernel, SupportEncodeNamesTheEncoderThatWouldOpen) {
    struct Row {
        const char *choice;   // VELOSTRA_MF_ENCODER, null for unset
        const char *options;  // the double's
        int32_t verdict;
        std::string line;     // after "<entry>: "
    };
    const Row rows[] = {
        {nullptr, "", 1, std::string("1: ") + kHardware + " opens H.264 streams"},
        {"software", "", 1, std::string("1: ") + kSoftware + " opens H.264 streams"},
        {"{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A2}", "", 1, std::string("1: ") + kSoftware + " opens H.264 streams"},
        // The hardware one passed over, the software one taken.
        {nullptr, "fail=hardware.CreateInstance:0x80004005", 1, std::string("1: ") + kSoftware + " opens H.264 streams"},
        {"hardware", "fail=hardware.CreateInstance:0x80004005", 0,
         std::string("0: no encoder MFT would open: ") + kHardware +
             ": IMFActivate::ActivateObject failed with 0xC00D36B2 (MF_E_INVALIDREQUEST)"},
        {nullptr, "max=320x240", 0,
         std::string("0: no encoder MFT would open: ") + kHardware +
             ": IMFTransform::SetOutputType failed with 0xC00D36B4 (MF_E_INVALIDMEDIATYPE); " + kSoftware +
             ": IMFTransform::SetOutputType failed with 0xC00D36B4 (MF_E_INVALIDMEDIATYPE)"},
    };
    const std::string name = entry("NVENC_SupportEncode", "Cuda_SupportEncode");
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.choice ? row.choice : "any") + ", double options \"" + row.options + "\"");
        Knob choice("VELOSTRA_MF_ENCODER", row.choice);
        configure(mft, row.options);
        trace.clear();
        EXPECT_EQ(kernel.support(), row.verdict);
        EXPECT_EQ(trace.lines(), std::vector<std::string>{name + ": " + row.line});
        EXPECT_EQ(leftovers(mft), "");
    }
}

// Every mode of the double through each class: the pictures come back exactly, whatever
// order the types go in, wherever the headers come from and whoever makes the samples.
TEST_P(MfKernel, EncodesStreamsThatDecodeToExactlyThePicturesPushed) {
    const char *const modes[] = {"",
                                 "input=i420",
                                 "input=nv12",
                                 "order=input-first",
                                 "order=any",
                                 "header=after-first",
                                 "header=never",
                                 "stream-change=1",
                                 "samples=mft",
                                 "high=0",
                                 "unsupported=AVEncVideoForceKeyFrame+AVLowLatencyMode"};
    for (const char *choice : {"hardware", "software"}) {
        Knob knob("VELOSTRA_MF_ENCODER", choice);
        for (const char *mode : modes) {
            SCOPED_TRACE(std::string(choice) + ", double options \"" + mode + "\"");
            configure(mft, mode);
            expect_exact({200, 120, 5, 1, 300000, 0}, 12, "stream.264");
            EXPECT_EQ(leftovers(mft), "");
        }
    }
}

// What the MFT was told: the ICodecAPI values before the types, and the types as the
// contract's parameters say.
TEST_P(MfKernel, SettingsAndTypesReachTheEncoder) {
    struct Row {
        Params params;
        std::vector<std::string> codecapi;  // "<property> <value>"
        std::string output;                 // parts of the output type's line
    };
    const Row rows[] = {
        {kQvga,
         {"AVEncCommonRateControlMode 0", "AVEncCommonMeanBitRate 1000000", "AVEncMPVGOPSize 25",
          "AVEncMPVDefaultBPictureCount 0", "AVLowLatencyMode 1"},
         "subtype=H264 size=320x240 rate=25/1 bitrate=1000000 interlace=2 profile=100"},
        {{352, 288, 10, 3, 0, 4.0f / 3},
         {"AVEncCommonRateControlMode 3", "AVEncCommonQuality 70", "AVEncMPVGOPSize 30"},
         "size=352x288 rate=10/1"},
    };
    for (const char *choice : {"hardware", "software"}) {
        Knob knob("VELOSTRA_MF_ENCODER", choice);
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(choice) + " " + std::to_string(row.params.width));
            configure(mft, "");
            const Encoding encoding = encode(kernel, row.params, 2);
            ASSERT_EQ(encoding.packets.size(), 2u);
            const std::string report = mft.report();
            for (const std::string &value : row.codecapi)
                EXPECT_EQ(report_line(report, std::string("codecapi ") + choice + " " + value.substr(0, value.find(' '))),
                          std::string("codecapi ") + choice + " " + value)
                    << report;
            const std::string output = report_line(report, std::string("type ") + choice + " output");
            EXPECT_TRUE(contains(output, row.output)) << output;
            // 4:3 on 352x288 is a sample aspect of 12:11.
            if (nvenc() && row.params.aspect > 0) {
                EXPECT_TRUE(contains(output, "par=12/11")) << output;
            }
            EXPECT_TRUE(contains(report_line(report, std::string("type ") + choice + " input"), "subtype=NV12"))
                << report;
        }
    }
}

// Sizes that are no multiple of 16 (odd chroma widths among them), and large ones: up to the
// encoder's largest, beyond it a refusal and a handle that still takes a size it can do.
TEST_P(MfKernel, EncodesOddAndLargeSizesAndRefusesBeyondTheLargest) {
    for (const char *choice : {"hardware", "software"}) {
        Knob knob("VELOSTRA_MF_ENCODER", choice);
        SCOPED_TRACE(choice);
        for (const Params &p : {Params{198, 110, 25, 1, 300000, 0}, Params{18, 2, 25, 1, 300000, 0},
                                Params{1920, 1080, 25, 1, 8000000, 0}}) {
            SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height));
            configure(mft, "input=i420");
            expect_exact(p, 3, "stream.264");
        }
        configure(mft, "max=1920x1088");
        Session session(kernel);
        trace.clear();
        EXPECT_EQ(kernel.set_params(session.handle(), {1922, 1080, 25, 1, 8000000, 0}), 0);
        ASSERT_EQ(trace.lines().size(), 1u);
        EXPECT_TRUE(contains(trace.lines()[0], "IMFTransform::SetOutputType failed with 0xC00D36B4 (MF_E_INVALIDMEDIATYPE)"))
            << trace.lines()[0];
        EXPECT_EQ(leftovers(mft), "") << "right after the refusal";
        expect_encodes_anew(kernel, session.handle(), kQvga);
    }
}

// Where the MFT gives no headers until its first picture, or never, a priming picture gives
// them at open; the host's stream holds none of it and begins with a key picture.
TEST_P(MfKernel, PrimesForHeadersTheHostStreamNeverHolds) {
    for (const char *choice : {"hardware", "software"}) {
        Knob knob("VELOSTRA_MF_ENCODER", choice);
        for (const char *mode : {"header=after-first", "header=never"}) {
            SCOPED_TRACE(std::string(choice) + " " + mode);
            configure(mft, mode);
            Session session(kernel);
            ASSERT_EQ(kernel.set_params(session.handle(), kQvga), 1);
            std::vector<uint8_t> headers;
            ASSERT_GT(kernel.headers(session.handle(), &headers), 0);
            EXPECT_EQ(nal_types(headers.data(), headers.size()), (std::vector<int>{7, 8}));
            Picture picture = moving_pattern(kQvga.width, kQvga.height, 0);
            Packet packet;
            ASSERT_EQ(kernel.push(session.handle(), picture.data(), picture_bytes(kQvga), 0, &packet), 1);
            EXPECT_EQ(packet.picType, 1);
            const std::string report = mft.report();
            EXPECT_TRUE(contains(report, std::string("calls ") + choice + " ProcessMessage")) << report;
            EXPECT_EQ(mft.violation(), "");
        }
    }
}

// Pictures it cannot take are refused before the MFT sees them, and the next one is taken.
TEST_P(MfKernel, RefusesPicturesItCannotTakeAndEncodesTheNext) {
    Session session(kernel);
    ASSERT_EQ(kernel.set_params(session.handle(), kQvga), 1);
    Picture picture = moving_pattern(kQvga.width, kQvga.height, 0);
    const int32_t size = picture_bytes(kQvga);
    Packet packet;
    const std::string before = report_line(mft.report(), "calls hardware ProcessInput");
    trace.clear();
    EXPECT_EQ(kernel.push(session.handle(), picture.data(), size - 1, 0, &packet), 0);
    EXPECT_EQ(kernel.push(session.handle(), nullptr, size, 0, &packet), 0);
    EXPECT_EQ(trace.lines().size(), 2u);
    EXPECT_EQ(report_line(mft.report(), "calls hardware ProcessInput"), before) << "refused before the MFT saw them";
    EXPECT_EQ(kernel.push(session.handle(), picture.data(), size, 5, &packet), 1);
    EXPECT_EQ(packet.picType, 1);
    EXPECT_EQ(packet.dts, 5);
}

// A picture that does not come back within VELOSTRA_MF_PICTURE_MS is a refusal, not a hang;
// the MFT is shut down and the handle takes parameters again.
TEST_P(MfKernel, APictureThatComesBackLateIsARefusal) {
    for (const char *choice : {"hardware", "software"}) {
        SCOPED_TRACE(choice);
        Knob knob("VELOSTRA_MF_ENCODER", choice);
        Knob bound("VELOSTRA_MF_PICTURE_MS", "100");
        configure(mft, "delay=400");
        {
            Session session(kernel);
            ASSERT_EQ(kernel.set_params(session.handle(), kQvga), 1);
            Picture picture = moving_pattern(kQvga.width, kQvga.height, 0);
            Packet packet;
            trace.clear();
            const int32_t pushed = kernel.push(session.handle(), picture.data(), picture_bytes(kQvga), 0, &packet);
            if (std::string(choice) == "hardware") {
                EXPECT_EQ(pushed, 0);
                ASSERT_EQ(trace.lines().size(), 1u);
                EXPECT_TRUE(contains(trace.lines()[0], "no event from the MFT within 100 ms (VELOSTRA_MF_PICTURE_MS)"))
                    << trace.lines()[0];
                EXPECT_EQ(mft.calls("hardware", "Shutdown"), 1) << "shut down at the refusal";
            } else {
                // A sync MFT's call returns when it is done: late, but never lost.
                EXPECT_EQ(pushed, 1);
            }
            configure(mft, "");
            expect_encodes_anew(kernel, session.handle(), kQvga);
        }
        // The double's own thread for the delayed packet holds the shut-down object until it
        // has woken and left: nothing of the pair's, but it counts as alive until then.
        for (int waited = 0; waited < 1000 && !mft.live().empty(); ++waited) Sleep(10);
        EXPECT_EQ(mft.live(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Both, MfKernel, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace mf_test
