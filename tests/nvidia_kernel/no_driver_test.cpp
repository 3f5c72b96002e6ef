// Both NVENC kernels on a machine without NVIDIA's driver (this machine's own state): they
// answer 0, refuse every encoder, and say why in one line each on the debugger output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvidia_test.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace nvidia_test {
namespace {

constexpr Params kQvga{320, 240, 25, 1, 1000000, 0.0f};

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

std::string entry_name(KernelLibrary kernel, const char *nvenc, const char *cuda) {
    return kernel == KernelLibrary::Nvenc ? nvenc : cuda;
}

class NvencKernelNoDriver : public ::testing::TestWithParam<KernelLibrary> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.loaded());
        if (void *driver = os::load_system_library(NV_ENCODE_LIBRARY)) {
            os::free_library(driver);
            GTEST_SKIP() << NV_ENCODE_LIBRARY << " is installed here";
        }
    }
    std::string support_entry() const { return entry_name(GetParam(), "NVENC_SupportEncode", "Cuda_SupportEncode"); }
    std::string set_entry() const { return entry_name(GetParam(), "NVENC_SetParams", "Cuda_SetParameter"); }

    test::KernelClient kernel{GetParam(), NVIDIA_KERNEL_DIR};
    test::TraceCapture trace;
};

TEST_P(NvencKernelNoDriver, SupportEncodeAnswersZeroAndSaysWhyInOneLine) {
    // Asked twice: nothing is remembered between calls.
    for (int call = 0; call < 2; ++call) {
        trace.clear();
        EXPECT_EQ(kernel.support(), 0);
        const std::vector<std::string> lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(starts_with(lines[0], support_entry() + ": 0: " + NV_ENCODE_LIBRARY + NO_DRIVER_REASON))
            << lines[0];
        EXPECT_FALSE(os::library_loaded(NV_CUDA_LIBRARY)) << "CUDA is not even looked at";
    }
}

TEST_P(NvencKernelNoDriver, EncodersAreCreatedButRefuseEveryStep) {
    void *encoder = kernel.create();
    ASSERT_NE(encoder, nullptr);
    trace.clear();
    EXPECT_EQ(kernel.set_params(encoder, kQvga), 0);
    std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts_with(lines[0], set_entry() + ": " + NV_ENCODE_LIBRARY + NO_DRIVER_REASON)) << lines[0];

    const uint8_t *headers = nullptr;
    int32_t size = 0;
    EXPECT_EQ(kernel.headers(encoder, &headers, &size), 0);
    Picture picture = moving_pattern(kQvga.width, kQvga.height, 0);
    Packet packet;
    EXPECT_EQ(kernel.push(encoder, picture.data(), static_cast<int32_t>(picture.size()), 0, &packet), 0);
    kernel.close(encoder);
    lines = trace.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("its parameters were never accepted"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("its parameters were never accepted"), std::string::npos) << lines[2];
}

// Parameters and knobs are judged before the driver is looked for, so their refusals read
// the same with and without one.
TEST_P(NvencKernelNoDriver, RefusesParametersAndKnobsBeforeLookingForTheDriver) {
    struct Row {
        const char *why;
        Params params;
        const char *preset;  // null leaves the variable unset
        const char *tuning;
        const char *line;    // what the refusal says after the entry's name
    };
    const Row rows[] = {
        {"odd width", {321, 240, 25, 1, 1000000, 0}, nullptr, nullptr, "refused 321x240"},
        {"odd height", {320, 241, 25, 1, 1000000, 0}, nullptr, nullptr, "refused 320x241"},
        {"zero width", {0, 240, 25, 1, 1000000, 0}, nullptr, nullptr, "refused 0x240"},
        {"negative height", {320, -240, 25, 1, 1000000, 0}, nullptr, nullptr, "refused 320x-240"},
        {"zero rate", {320, 240, 0, 1, 1000000, 0}, nullptr, nullptr, "refused 320x240 at 0 pictures"},
        {"zero key interval", {320, 240, 25, 0, 1000000, 0}, nullptr, nullptr, "refused 320x240 at 25 pictures per second, keys every 0 s"},
        {"negative bit rate", {320, 240, 25, 1, -1, 0}, nullptr, nullptr, "refused 320x240 at 25 pictures per second, keys every 1 s, -1 bit/s"},
        {"preset beyond p7", kQvga, "p8", nullptr, "VELOSTRA_NVENC_PRESET \"p8\" is none of p1 to p7"},
        {"preset by an old name", kQvga, "llhq", nullptr, "VELOSTRA_NVENC_PRESET \"llhq\" is none of p1 to p7"},
        {"tuning that may delay pictures", kQvga, nullptr, "hq", "VELOSTRA_NVENC_TUNING \"hq\" is neither ll nor ull"},
        {"tuning by number", kQvga, "P2", "2", "VELOSTRA_NVENC_TUNING \"2\" is neither ll nor ull"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        os::set_variable("VELOSTRA_NVENC_PRESET", row.preset);
        os::set_variable("VELOSTRA_NVENC_TUNING", row.tuning);
        void *encoder = kernel.create();
        ASSERT_NE(encoder, nullptr);
        // Only the values at creation count.
        os::set_variable("VELOSTRA_NVENC_PRESET", row.preset != nullptr ? "p4" : "p9");
        os::set_variable("VELOSTRA_NVENC_TUNING", row.tuning != nullptr ? "ll" : "x");
        trace.clear();
        EXPECT_EQ(kernel.set_params(encoder, row.params), 0);
        const std::vector<std::string> lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(starts_with(lines[0], set_entry() + ": " + row.line)) << lines[0];
        kernel.close(encoder);
    }
    os::set_variable("VELOSTRA_NVENC_PRESET", nullptr);
    os::set_variable("VELOSTRA_NVENC_TUNING", nullptr);
}

INSTANTIATE_TEST_SUITE_P(Both, NvencKernelNoDriver, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace nvidia_test
