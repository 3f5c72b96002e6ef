// Several bridge encoders at once, each on a thread of its own with a helper of its own
// (also under ThreadSanitizer): every stream is the one the hosted kernel gives in-process.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "support/kernel_client.h"
#include "support/kernels.h"

namespace bridgetest {
namespace {

constexpr int kThreads = 6;
constexpr int kPictures = 8;
constexpr test::Params kSize{96, 64, 25, 1, 200000, 1.5f};

// One encoder's whole stream over pictures of its own, or the first failure.
std::vector<uint8_t> stream_of(const test::KernelClient &kernel, int instance, std::string *problem) {
    std::vector<uint8_t> stream;
    test::Session session(kernel);
    if (session.handle() == nullptr || kernel.set_params(session.handle(), kSize) != 1) {
        *problem = "instance " + std::to_string(instance) + " did not open";
        return stream;
    }
    for (int i = 0; i < kPictures; ++i) {
        std::vector<uint8_t> bytes = picture(kSize.width, kSize.height, uint32_t(instance * 100 + i));
        test::Packet packet;
        if (kernel.push(session.handle(), bytes.data(), int32_t(bytes.size()), i, &packet) != 1) {
            *problem = "instance " + std::to_string(instance) + ", picture " + std::to_string(i);
            break;
        }
        stream.insert(stream.end(), packet.bytes.begin(), packet.bytes.end());
    }
    return stream;
}

class BridgeThreads : public testing::TestWithParam<KernelLibrary> {};

TEST_P(BridgeThreads, InstancesOnThreadsEncodeAtOnceEachAsInProcess) {
    auto direct = test::load_kernel(GetParam(), kLosslessDir);
    auto bridged = test::load_kernel(GetParam(), kBridgeDir);
    ASSERT_TRUE(direct && bridged);
    std::vector<std::vector<uint8_t>> expected(kThreads), streams(kThreads);
    std::vector<std::string> problems(kThreads);
    for (int t = 0; t < kThreads; ++t) expected[t] = stream_of(*direct, t, &problems[t]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { streams[t] = stream_of(*bridged, t, &problems[t]); });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(problems[t], "");
        EXPECT_TRUE(streams[t] == expected[t]) << "instance " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BridgeThreads, testing::ValuesIn(test::kKernels),
                         [](const auto &info) { return test::case_name(info.param); });

}  // namespace
}  // namespace bridgetest
