// The WoW64 prefix with both kinds registered, as a vendor that ships both installs them:
// through its own registry view a 32-bit client finds the 32-bit double (SysWOW64's file),
// a 64-bit one (the probe) the x86_64 double (System32's), and each encodes bit-exact.
#include <gtest/gtest.h>
#include <windows.h>

#include "checks.h"
#include "mf_double_control.h"
#include "support/os.h"

namespace mfdouble_test {
namespace {

TEST(Wow64MftDouble, ThirtyTwoBitViewHoldsTheThirtyTwoBitDouble) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        mfclient::Startup startup;
        ASSERT_TRUE(SUCCEEDED(startup.result()));
        MftDouble mft;
        ASSERT_TRUE(mft.loaded()) << mft.error();
        // System32 by name, as Windows gives a 32-bit process; the file system's
        // redirection makes it SysWOW64's file, the 32-bit one.
        const std::string installed = lower(os::system_directory() + "\\VelostraMftDouble.dll");
        EXPECT_EQ(lower(mfclient::server_path(mfclient::kHardware)), installed);
        EXPECT_EQ(lower(mfclient::server_path(mfclient::kSoftware)), installed);
        EXPECT_EQ(mfclient::machine_of(mft.path()), 0x14Cu) << mft.path();
        const UINT32 all = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_SYNCMFT;
        EXPECT_EQ(mfclient::enumerate(all, MFVideoFormat_I420).size(), 2u);
        for (int cls : {mfclient::kHardware, mfclient::kSoftware}) {
            mfclient::Settings settings;
            settings.gop = 2;
            const Encoded encoded = encode(cls, settings, 3);
            ASSERT_EQ(encoded.error, "") << mfclient::class_name(cls);
            EXPECT_EQ(encoded.kinds, "RPR");
            EXPECT_TRUE(decodes_to(encoded.stream(), encoded.pictures, settings.width, settings.height,
                                   std::string("wow64-") + mfclient::class_name(cls)));
        }
        EXPECT_EQ(mft.live(), "");
        EXPECT_EQ(mft.violation(), "");
        EXPECT_TRUE(contains(mft.report(), "bits=32 ")) << mft.report();
    }
    CoUninitialize();
}

TEST(Wow64MftDouble, SixtyFourBitClientFindsTheSixtyFourBitDouble) {
    const ProbeRun run = run_probe(MFDOUBLE_PROBE64, "wow64-probe64");
    expect_probe_encoded(run);
    const std::string output = lower(run.output);
    EXPECT_TRUE(contains(output, "bits 64\n")) << run.output;
    EXPECT_TRUE(contains(output, "listed " + lower(kHardwareClsid) + " 6\nlisted " + lower(kSoftwareClsid) + " 0\n"))
        << run.output;
    EXPECT_TRUE(contains(output, "server hardware c:\\windows\\system32\\velostramftdouble.dll machine=0x8664\n"))
        << run.output;
    EXPECT_EQ(run.report.compare(0, 39, "mfdouble VelostraMftDouble.dll bits=64 "), 0) << run.report;
}

}  // namespace
}  // namespace mfdouble_test
