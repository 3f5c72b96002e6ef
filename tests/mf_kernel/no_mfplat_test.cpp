// Both Media Foundation kernels where mfplat.dll does not load (Wine told to load no mfplat,
// as a Windows N edition without the Media Feature Pack has none): the probes answer 0 and
// the opens refuse, each saying so in one line, and the handle stays a handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kernel_encoding.h"
#include "support/media.h"
#include "support/trace_capture.h"

namespace mf_test {
namespace {

using namespace test;

constexpr Params kQvga{320, 240, 25, 1, 1000000, 0.0f};
constexpr char kNoMfplat[] = "mfplat.dll in the system directory C:\\windows\\system32 did not load (error 126)";

class MfKernelNoMfplat : public ::testing::TestWithParam<KernelLibrary> {
protected:
    std::string entry(const char *nvenc, const char *cuda) const {
        return GetParam() == KernelLibrary::Nvenc ? nvenc : cuda;
    }
    KernelClient kernel{GetParam(), MF_KERNEL_DIR};
    TraceCapture trace;
};

TEST_P(MfKernelNoMfplat, ProbesAnswerZeroAndOpensRefuseSayingSo) {
    ASSERT_TRUE(kernel.loaded());
    EXPECT_EQ(kernel.support(), 0);
    EXPECT_EQ(trace.lines(),
              std::vector<std::string>{entry("NVENC_SupportEncode", "Cuda_SupportEncode") + ": 0: " + kNoMfplat});
    trace.clear();
    Session session(kernel);
    ASSERT_NE(session.handle(), nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(kernel.set_params(session.handle(), kQvga), 0);
        EXPECT_EQ(trace.lines(), std::vector<std::string>{entry("NVENC_SetParams", "Cuda_SetParameter") + ": " + kNoMfplat});
        trace.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Both, MfKernelNoMfplat, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace mf_test
