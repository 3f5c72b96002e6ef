// The Media Foundation pairs on a 64-bit Windows (WoW64 prefixes): the in-process pair
// (kernels/mf) and the bridge before the 64-bit pair (kernels/mf-x64). With the double of
// both kinds registered, each in its registry view, both encode the same stream; with only
// the x86_64 one (a vendor that ships no 32-bit MFT), the in-process pair refuses and names
// kernels\mf-x64, which encodes. The 64-bit double lives in the helpers' processes: its
// records come back through VELOSTRA_MFDOUBLE_REPORT when each helper ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/kernel_encoding.h"
#include "support/media.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace mf_test {
namespace {

namespace fs = std::filesystem;
using namespace media;
using namespace test;

constexpr Params kQvga{320, 240, 25, 1, 1000000, 0.0f};

// Every report block the doubles appended (the helpers' x86_64 ones, and with both kinds the
// in-process i686 one too): nothing alive, no rule broken.
void expect_clean_reports(const fs::path &path, int atLeast, bool only64) {
    std::ifstream in(path);
    int blocks = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("mfdouble ", 0) == 0) {
            ++blocks;
            if (only64) {
                EXPECT_NE(line.find("bits=64"), std::string::npos) << line;
            }
        }
        if (line.rfind("live ", 0) == 0) {
            EXPECT_EQ(line.back(), '0') << line;
        }
        if (line.rfind("violation", 0) == 0) {
            EXPECT_EQ(line, "violation");
        }
    }
    EXPECT_GE(blocks, atLeast) << "reports in " << path;
}

class MfAcrossWow64 : public ::testing::TestWithParam<KernelLibrary> {
protected:
    void SetUp() override {
        scratch = running_test_scratch();
        report = scratch / "reports.txt";
        os::set_variable("VELOSTRA_MFDOUBLE_REPORT", report.string().c_str());
    }
    void TearDown() override {
        os::set_variable("VELOSTRA_MFDOUBLE_REPORT", nullptr);
        if (!HasFailure()) fs::remove_all(scratch);
    }
    std::string entry() const {
        return GetParam() == KernelLibrary::Nvenc ? "NVENC_SupportEncode" : "Cuda_SupportEncode";
    }
    void expect_exact(const KernelClient &kernel, const std::string &name) {
        const Encoding encoding = encode(kernel, kQvga, 8);
        ASSERT_EQ(encoding.packets.size(), 8u);
        const Decoded decoded = decode_with_ffmpeg(write_stream(encoding, scratch.string(), name));
        ASSERT_TRUE(decoded.ok) << decoded.error;
        ASSERT_EQ(decoded.pictures.size(), 8u);
        for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(decoded.pictures[i] == encoding.input[i]) << "picture " << i;
    }

    fs::path scratch, report;
    TraceCapture trace;
};

#if MF_ONLY64
TEST_P(MfAcrossWow64, OnlyThe64BitEncoderRegisteredTheInProcessPairNamesTheBridge) {
    {
        KernelClient inProcess{GetParam(), MF_KERNEL_DIR};
        ASSERT_TRUE(inProcess.loaded());
        trace.clear();
        EXPECT_EQ(inProcess.support(), 0);
        EXPECT_EQ(trace.lines(), std::vector<std::string>{
                                     entry() + ": 0: no H.264 encoder MFT taking NV12, I420 or IYUV is registered; one "
                                               "registered for 64-bit processes only is reached through the release's "
                                               "kernels\\mf-x64 folder"});
    }
    KernelClient bridge{GetParam(), MF_BRIDGE_DIR};
    ASSERT_TRUE(bridge.loaded());
    EXPECT_EQ(bridge.support(), 1);
    expect_exact(bridge, "bridge.264");
    expect_clean_reports(report, 2, true);
}
#else
TEST_P(MfAcrossWow64, BothFoldersEncodeTheSameStream) {
    KernelClient inProcess{GetParam(), MF_KERNEL_DIR};
    KernelClient bridge{GetParam(), MF_BRIDGE_DIR};
    ASSERT_TRUE(inProcess.loaded());
    ASSERT_TRUE(bridge.loaded());
    EXPECT_EQ(inProcess.support(), 1);
    EXPECT_EQ(bridge.support(), 1);
    const Encoding here = encode(inProcess, kQvga, 6), there = encode(bridge, kQvga, 6);
    ASSERT_EQ(here.packets.size(), 6u);
    ASSERT_EQ(there.packets.size(), 6u);
    EXPECT_TRUE(here.headers == there.headers);
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(here.packets[i].bytes == there.packets[i].bytes) << "picture " << i;
    expect_exact(bridge, "bridge.264");
    expect_clean_reports(report, 2, false);
}
#endif

INSTANTIATE_TEST_SUITE_P(Both, MfAcrossWow64, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace mf_test
