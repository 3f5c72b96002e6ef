// The WoW64 prefix with only the x86_64 double registered, as on a GPU whose vendor ships no
// 32-bit MFT: a 32-bit client finds no encoder MFT at all, a 64-bit one (the probe) both.
#include <gtest/gtest.h>
#include <windows.h>

#include "checks.h"
#include "mf_double_control.h"

namespace mfdouble_test {
namespace {

TEST(Only64MftDouble, ThirtyTwoBitClientFindsNoEncoder) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        mfclient::Startup startup;
        ASSERT_TRUE(SUCCEEDED(startup.result()));
        const UINT32 all = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_SYNCMFT;
        for (const GUID &input : {MFVideoFormat_NV12, MFVideoFormat_I420}) {
            HRESULT hr = E_FAIL;
            EXPECT_TRUE(mfclient::enumerate(all, input, &hr).empty());
            EXPECT_EQ(hr, S_OK);
        }
        EXPECT_EQ(mfclient::server_path(mfclient::kHardware), "");
        EXPECT_EQ(mfclient::server_path(mfclient::kSoftware), "");
        mfclient::Encoder encoder(mfclient::kHardware);
        EXPECT_EQ(encoder.activate(), "MFTEnumEx did not list the hardware double");
        MftDouble mft;
        EXPECT_FALSE(mft.loaded());
    }
    CoUninitialize();
}

TEST(Only64MftDouble, SixtyFourBitClientEncodes) {
    const ProbeRun run = run_probe(MFDOUBLE_PROBE64, "only64-probe64");
    expect_probe_encoded(run);
    EXPECT_TRUE(contains(run.output, "bits 64\n")) << run.output;
}

}  // namespace
}  // namespace mfdouble_test
