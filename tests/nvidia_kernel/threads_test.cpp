// Several NVENC kernel encoders at once, each on a thread of its own (also under
// ThreadSanitizer): every stream is the same as when that encoder ran alone.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "double_fixture.h"
#include "nvidia_test.h"

namespace nvidia_test {
namespace {

constexpr Params kSmall{160, 120, 25, 1, 400000, 0.0f};
constexpr int kThreads = 4;
constexpr int kPictures = 12;

// One encoder's whole life over pictures of its own; the stream, or the first failure.
std::vector<uint8_t> stream_of(const test::KernelClient &kernel, int instance, std::string *problem) {
    std::vector<uint8_t> stream;
    void *encoder = kernel.create();
    if (encoder == nullptr || kernel.set_params(encoder, kSmall) != 1) {
        *problem = "instance " + std::to_string(instance) + " did not open";
        if (encoder != nullptr) kernel.close(encoder);
        return stream;
    }
    for (int i = 0; i < kPictures; ++i) {
        Picture picture = moving_pattern(kSmall.width, kSmall.height, instance * 100 + i);
        Packet packet;
        if (kernel.push(encoder, picture.data(), static_cast<int32_t>(picture.size()), i, &packet) != 1 ||
            packet.size <= 0 || packet.picType != (i % kSmall.frameRate == 0 ? 1 : 2)) {
            *problem = "instance " + std::to_string(instance) + ", picture " + std::to_string(i);
            break;
        }
        stream.insert(stream.end(), packet.data, packet.data + packet.size);
    }
    kernel.close(encoder);
    return stream;
}

class NvencKernelThreads : public ::testing::TestWithParam<KernelLibrary> {};

TEST_P(NvencKernelThreads, SeveralInstancesEncodeAtOnceEachAsAlone) {
    DriverDouble driver;
    ASSERT_TRUE(driver.loaded());
    configure(driver, "cap=8");
    test::KernelClient kernel{GetParam(), NVIDIA_KERNEL_DIR};
    ASSERT_TRUE(kernel.loaded());

    std::vector<std::vector<uint8_t>> alone(kThreads), together(kThreads);
    std::vector<std::string> problems(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        alone[t] = stream_of(kernel, t, &problems[t]);
        ASSERT_EQ(problems[t], "");
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { together[t] = stream_of(kernel, t, &problems[t]); });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(problems[t], "");
        EXPECT_TRUE(together[t] == alone[t]) << "instance " << t << " gave another stream beside the others";
    }
    EXPECT_EQ(leftovers(driver), "");
}

INSTANTIATE_TEST_SUITE_P(Both, NvencKernelThreads, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace nvidia_test
