// A hosted kernel that crashes is heard at once: the call in which it crashed is refused well
// within a second (its bound is far longer) with the line that says how the helper ended.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "outside_process.h"
#include "support/kernel_client.h"
#include "support/kernels.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace bridgetest {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel's names for its entry points, in the contract's order, as VELOSTRA_CRASH_IN takes them.
const char *const kSlotWords[6] = {"SupportEncode",    "CreateEncoder", "SetParameters",
                                   "GetExtensionData", "PushFrame",     "CloseEncoder"};

class BridgeCrash : public testing::TestWithParam<KernelLibrary> {};

TEST_P(BridgeCrash, ACrashInAnyEntryPointIsRefusedWithin1sNamingIt) {
    BridgeFolder folder(kBridgeDir + helper_name(), HOSTILE_DIR "/");
    ASSERT_FALSE(folder.dir().empty());
    auto kernel = test::load_kernel(GetParam(), folder.dir());
    ASSERT_TRUE(kernel);
    const char *const *names = test::entry_names(GetParam());
    const test::Params params{64, 48, 25, 1, 200000, 64.0f / 48};
    std::vector<uint8_t> bytes = picture(64, 48, 1);
    test::TraceCapture trace;
    for (int slot = 0; slot < 6; ++slot) {
        SCOPED_TRACE(names[slot]);
        const Variable crash("VELOSTRA_CRASH_IN", kSlotWords[slot]);
        trace.clear();
        // Everything before the call that crashes keeps the contract.
        void *encoder = slot > 1 ? kernel->create() : nullptr;
        if (slot > 1) {
            ASSERT_NE(encoder, nullptr);
        }
        if (slot > 2) {
            ASSERT_EQ(kernel->set_params(encoder, params), 1);
        }
        const Clock::time_point start = Clock::now();
        switch (slot) {
            case 0: EXPECT_EQ(kernel->support(), 0); break;
            case 1: EXPECT_EQ(kernel->create(), nullptr); break;
            case 2: EXPECT_EQ(kernel->set_params(encoder, params), 0); break;
            case 3: {
                std::vector<uint8_t> headers;
                EXPECT_EQ(kernel->headers(encoder, &headers), 0);
                break;
            }
            case 4: {
                test::Packet packet;
                EXPECT_EQ(kernel->push(encoder, bytes.data(), int32_t(bytes.size()), 0, &packet), 0);
                break;
            }
            case 5: kernel->close(encoder); break;
        }
        // Starting the helper is part of the first two rows' calls: well within the second too.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
        if (slot > 1 && slot < 5) kernel->close(encoder);
        const std::vector<std::string> lines = trace.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], std::string(names[slot]) + ": kernel bridge: the helper ended; helper " + kCrashEnding);
        EXPECT_EQ(os::child_processes(), std::vector<int>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BridgeCrash, testing::ValuesIn(test::kKernels),
                         [](const auto &info) { return test::case_name(info.param); });

}  // namespace
}  // namespace bridgetest
