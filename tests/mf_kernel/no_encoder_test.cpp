// Both Media Foundation kernels in a prefix without any H.264 encoder MFT (Wine has none of
// its own): they answer 0, refuse every encoder, and say why in one line each; the knobs
// and the parameters are judged before Media Foundation is looked at; the host's thread is
// left as it was.
#include <gtest/gtest.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "support/kernel_encoding.h"
#include "support/media.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace mf_test {
namespace {

using namespace test;

constexpr Params kQvga{320, 240, 25, 1, 1000000, 0.0f};
constexpr char kNoEncoder[] = "no H.264 encoder MFT taking NV12, I420 or IYUV is registered";

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

class MfKernelNoEncoder : public ::testing::TestWithParam<KernelLibrary> {
protected:
    void SetUp() override { ASSERT_TRUE(kernel.loaded()); }
    void TearDown() override {
        os::set_variable("VELOSTRA_MF_ENCODER", nullptr);
        os::set_variable("VELOSTRA_MF_PICTURE_MS", nullptr);
    }
    std::string entry(const char *nvenc, const char *cuda) const {
        return GetParam() == KernelLibrary::Nvenc ? nvenc : cuda;
    }
    std::string support_entry() const { return entry("NVENC_SupportEncode", "Cuda_SupportEncode"); }
    std::string set_entry() const { return entry("NVENC_SetParams", "Cuda_SetParameter"); }

    KernelClient kernel{GetParam(), MF_KERNEL_DIR};
    TraceCapture trace;
};

TEST_P(MfKernelNoEncoder, SupportEncodeAnswersZeroAndSaysWhyInOneLine) {
    for (int call = 0; call < 2; ++call) {
        trace.clear();
        EXPECT_EQ(kernel.support(), 0);
        const std::vector<std::string> lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], support_entry() + ": 0: " + kNoEncoder);
        EXPECT_FALSE(os::library_loaded("mfplat.dll")) << "mfplat leaves with the probe";
    }
}

TEST_P(MfKernelNoEncoder, EncodersAreCreatedButRefuseEveryStep) {
    void *encoder = kernel.create();
    ASSERT_NE(encoder, nullptr);
    trace.clear();
    EXPECT_EQ(kernel.set_params(encoder, kQvga), 0);
    std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], set_entry() + ": " + kNoEncoder);

    const uint8_t *headers = nullptr;
    int32_t size = 0;
    EXPECT_EQ(kernel.headers(encoder, &headers, &size), 0);
    media::Picture picture = media::moving_pattern(kQvga.width, kQvga.height, 0);
    Packet packet;
    EXPECT_EQ(kernel.push(encoder, picture.data(), static_cast<int32_t>(picture.size()), 0, &packet), 0);
    kernel.close(encoder);
    lines = trace.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("its parameters were never accepted"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("its parameters were never accepted"), std::string::npos) << lines[2];
    EXPECT_FALSE(os::library_loaded("mfplat.dll")) << "mfplat leaves with the encoder";
}

TEST_P(MfKernelNoEncoder, AskedForOneClassNamesIt) {
    os::set_variable("VELOSTRA_MF_ENCODER", "{5e1a7a10-6c2b-4f4e-9d35-7e2a0b51c0a1}");
    trace.clear();
    EXPECT_EQ(kernel.support(), 0);
    std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], support_entry() + ": 0: no H.264 encoder MFT of class {5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1} is registered");
    for (const char *kind : {"hardware", "software"}) {
        os::set_variable("VELOSTRA_MF_ENCODER", kind);
        trace.clear();
        Session session(kernel);
        EXPECT_EQ(kernel.set_params(session.handle(), kQvga), 0);
        lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], set_entry() + ": no " + kind + " " + std::string(kNoEncoder).substr(3)) << kind;
    }
}

// The knobs are read when an encoder is created, and the knobs and the parameters are judged
// before mfplat is loaded: their refusals read the same on every machine.
TEST_P(MfKernelNoEncoder, RefusesParametersAndKnobsBeforeLookingForAnEncoder) {
    struct Row {
        const char *why;
        Params params;
        const char *encoder;  // null leaves the variable unset
        const char *ms;
        const char *line;  // what the refusal says after the entry's name
    };
    const Row rows[] = {
        {"odd width", {321, 240, 25, 1, 1000000, 0}, nullptr, nullptr, "refused 321x240"},
        {"zero height", {320, 0, 25, 1, 1000000, 0}, nullptr, nullptr, "refused 320x0"},
        {"zero rate", {320, 240, 0, 1, 1000000, 0}, nullptr, nullptr, "refused 320x240 at 0 pictures"},
        {"zero key interval", {320, 240, 25, 0, 1000000, 0}, nullptr, nullptr,
         "refused 320x240 at 25 pictures per second, keys every 0 s"},
        {"negative bit rate", {320, 240, 25, 1, -1, 0}, nullptr, nullptr,
         "refused 320x240 at 25 pictures per second, keys every 1 s, -1 bit/s"},
        {"picture beyond 31 bits", {65536, 32768, 25, 1, 1000000, 0}, nullptr, nullptr, "refused 65536x32768"},
        {"encoder by a vendor's name", kQvga, "intel", nullptr,
         "VELOSTRA_MF_ENCODER \"intel\" is none of hardware, software and a CLSID in braces"},
        {"CLSID without braces", kQvga, "5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1", nullptr,
         "VELOSTRA_MF_ENCODER \"5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1\" is none of"},
        {"bound of 0", kQvga, nullptr, "0", "VELOSTRA_MF_PICTURE_MS \"0\" is no number of milliseconds"},
        {"bound in seconds", kQvga, "hardware", "5s", "VELOSTRA_MF_PICTURE_MS \"5s\" is no number of milliseconds"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        os::set_variable("VELOSTRA_MF_ENCODER", row.encoder);
        os::set_variable("VELOSTRA_MF_PICTURE_MS", row.ms);
        void *encoder = kernel.create();
        ASSERT_NE(encoder, nullptr);
        // Only the values at creation count.
        os::set_variable("VELOSTRA_MF_ENCODER", row.encoder != nullptr ? "software" : "x");
        os::set_variable("VELOSTRA_MF_PICTURE_MS", row.ms != nullptr ? "100" : "x");
        trace.clear();
        EXPECT_EQ(kernel.set_params(encoder, row.params), 0);
        const std::vector<std::string> lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(starts_with(lines[0], set_entry() + ": " + row.line)) << lines[0];
        EXPECT_FALSE(os::library_loaded("mfplat.dll")) << "looked for an encoder";
        kernel.close(encoder);
    }
    os::set_variable("VELOSTRA_MF_ENCODER", "{5E1A7A10}");
    trace.clear();
    EXPECT_EQ(kernel.support(), 0);
    ASSERT_EQ(trace.lines().size(), 1u);
    EXPECT_TRUE(starts_with(trace.lines()[0], support_entry() + ": 0: VELOSTRA_MF_ENCODER \"{5E1A7A10}\" is none of"))
        << trace.lines()[0];
}

// The pair runs Media Foundation on a thread of its own: a host thread in no apartment is
// put in none (a host thread already single-threaded: threads_test.cpp).
TEST_P(MfKernelNoEncoder, LeavesTheHostThreadOutOfAnyApartment) {
    EXPECT_EQ(kernel.support(), 0);
    {
        Session session(kernel);
        EXPECT_EQ(kernel.set_params(session.handle(), kQvga), 0);
    }
    // A first initialisation here answers S_OK, not S_FALSE: nothing initialised this thread.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
}

INSTANTIATE_TEST_SUITE_P(Both, MfKernelNoEncoder, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace mf_test
