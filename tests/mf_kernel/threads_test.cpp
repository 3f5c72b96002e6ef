// The pair's COM thread as the MFT double sees it: every call of an encoder from one thread
// that is none of the host's, whichever host threads push; a host thread that is already in
// a single-threaded apartment; and six encoders on six threads, each stream as when alone.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mf_test.h"

namespace mf_test {
namespace {

constexpr Params kSmall{160, 120, 25, 1, 400000, 0.0f};
constexpr int kThreads = 6;
constexpr int kPictures = 12;

// The thread ids of the report's line "threads <class> ...".
std::vector<unsigned long> callers(const std::string &report, const char *kind) {
    std::vector<unsigned long> ids;
    std::istringstream in(report_line(report, std::string("threads ") + kind));
    std::string word;
    in >> word >> word;
    for (unsigned long id; in >> id;) ids.push_back(id);
    return ids;
}

// One encoder's whole life over pictures of its own; the stream, or the first failure.
std::vector<uint8_t> stream_of(const KernelClient &kernel, int instance, std::string *problem) {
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

class MfKernelThreads : public ::testing::TestWithParam<KernelLibrary> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.loaded());
        ASSERT_TRUE(mft.loaded()) << mft.error();
        configure(mft, "");
    }
    void TearDown() override { EXPECT_EQ(leftovers(mft), ""); }

    mfdouble_test::MftDouble mft;
    KernelClient kernel{GetParam(), MF_KERNEL_DIR};
};

TEST_P(MfKernelThreads, EveryCallOfAnEncoderComesFromItsOwnThread) {
    for (const char *kind : {"hardware", "software"}) {
        SCOPED_TRACE(kind);
        Knob knob("VELOSTRA_MF_ENCODER", kind);
        configure(mft, "");
        void *encoder = kernel.create();
        ASSERT_NE(encoder, nullptr);
        ASSERT_EQ(kernel.set_params(encoder, kSmall), 1);
        std::vector<unsigned long> hosts{GetCurrentThreadId()};
        Picture picture = moving_pattern(kSmall.width, kSmall.height, 0);
        Packet packet;
        ASSERT_EQ(kernel.push(encoder, picture.data(), static_cast<int32_t>(picture.size()), 0, &packet), 1);
        std::thread other([&] {
            hosts.push_back(GetCurrentThreadId());
            EXPECT_EQ(kernel.push(encoder, picture.data(), static_cast<int32_t>(picture.size()), 1, &packet), 1);
        });
        other.join();
        kernel.close(encoder);
        const std::vector<unsigned long> ids = callers(mft.report(), kind);
        ASSERT_EQ(ids.size(), 1u) << mft.report();
        for (unsigned long host : hosts) EXPECT_NE(ids[0], host) << "a host thread called the MFT";
    }
}

TEST_P(MfKernelThreads, SixEncodersOnSixThreadsEachAsAlone) {
    for (const char *kind : {"hardware", "software"}) {
        SCOPED_TRACE(kind);
        Knob knob("VELOSTRA_MF_ENCODER", kind);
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
        EXPECT_EQ(leftovers(mft), "");
    }
}

// One test for both kernels and both classes: under Wine each single-threaded apartment's
// start and end wait about 10 s each for an RpcSs that never starts in a prefix without a
// display, so this process makes one.
TEST(MfKernelThreadsSta, AHostThreadInASingleThreadedApartmentEncodes) {
    mfdouble_test::MftDouble mft;
    ASSERT_TRUE(mft.loaded()) << mft.error();
    configure(mft, "");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    for (KernelLibrary library : {KernelLibrary::Cuda, KernelLibrary::Nvenc}) {
        KernelClient kernel{library, MF_KERNEL_DIR};
        ASSERT_TRUE(kernel.loaded());
        for (const char *kind : {"hardware", "software"}) {
            SCOPED_TRACE(case_name(library) + " " + kind);
            Knob knob("VELOSTRA_MF_ENCODER", kind);
            EXPECT_EQ(kernel.support(), 1);
            std::string problem;
            EXPECT_FALSE(stream_of(kernel, 0, &problem).empty());
            EXPECT_EQ(problem, "");
        }
    }
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MAINSTA) << "the host thread's apartment changed";
    CoUninitialize();
    EXPECT_EQ(leftovers(mft), "");
}

INSTANTIATE_TEST_SUITE_P(Both, MfKernelThreads, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace mf_test
