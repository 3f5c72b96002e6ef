// The cases every kernel pair must pass, whatever it encodes with: one table of contract
// cases, built once per pair (CMakeLists.txt gives each pair one row: its kernels' folder
// in KERNEL_PAIR_DIR, and KERNEL_PAIR_RECOVERS where a refused handle takes parameters
// again, which the contract does not ask) and run against both kernels of the pair through
// their entry points. What only one pair does stays in that pair's own tests.
#include <gtest/gtest.h>
#include <limits.h>

#include <vector>

#include "support/kernel_client.h"
#include "support/kernels.h"

namespace kernel_contract {
namespace {

using test::Packet;
using test::Params;
using test::Session;

// What every pair takes: 320x240 at 25/s, a key picture a second, 1 Mbit/s, 4:3.
constexpr Params kValid{320, 240, 25, 1, 1000000, 4.0f / 3};

int32_t picture_bytes(const Params &p) { return p.width * p.height * 3 / 2; }

// Smooth rows that differ from picture to picture.
std::vector<uint8_t> picture(const Params &p, int index) {
    std::vector<uint8_t> bytes(static_cast<size_t>(picture_bytes(p)));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 64 + 3 * index);
    return bytes;
}

class KernelContract : public testing::TestWithParam<KernelLibrary> {
protected:
    void SetUp() override { ASSERT_TRUE(kernel.loaded()); }

    test::KernelClient kernel{GetParam(), KERNEL_PAIR_DIR};
};

struct Refused {
    const char *why;
    Params params;
};
const Refused kRefused[] = {
    {"odd width", {321, 240, 25, 1, 1000000, 0}},
    {"odd height", {320, 241, 25, 1, 1000000, 0}},
    {"1x1", {1, 1, 25, 1, 1000000, 0}},
    {"zero width", {0, 240, 25, 1, 1000000, 0}},
    {"zero height", {320, 0, 25, 1, 1000000, 0}},
    {"negative width", {-320, 240, 25, 1, 1000000, 0}},
    {"negative height", {320, -240, 25, 1, 1000000, 0}},
    {"picture beyond 32 bits", {65536, 32768, 25, 1, 1000000, 0}},
    {"zero rate", {320, 240, 0, 1, 1000000, 0}},
    {"negative rate", {320, 240, -25, 1, 1000000, 0}},
    {"lowest rate", {320, 240, INT_MIN, 1, 1000000, 0}},
};

TEST_P(KernelContract, RefusesSizesAndRatesNoEncoderTakes) {
    for (const Refused &row : kRefused) {
        SCOPED_TRACE(row.why);
        Session session(kernel);
        ASSERT_NE(session.handle(), nullptr);
        EXPECT_EQ(kernel.set_params(session.handle(), row.params), 0);
        std::vector<uint8_t> headers;
        EXPECT_EQ(kernel.headers(session.handle(), &headers), 0) << "headers after a refusal";
        std::vector<uint8_t> bytes = picture(kValid, 0);
        Packet packet;
        EXPECT_EQ(kernel.push(session.handle(), bytes.data(), picture_bytes(kValid), 0, &packet), 0)
            << "a picture after a refusal";
    }
}

#if KERNEL_PAIR_RECOVERS
TEST_P(KernelContract, ARefusedHandleStillTakesGoodParameters) {
    for (const Refused &row : kRefused) {
        SCOPED_TRACE(row.why);
        Session session(kernel);
        ASSERT_NE(session.handle(), nullptr);
        EXPECT_EQ(kernel.set_params(session.handle(), row.params), 0);
        std::vector<uint8_t> headers;
        ASSERT_EQ(kernel.set_params(session.handle(), kValid), 1);
        EXPECT_GT(kernel.headers(session.handle(), &headers), 0);
        std::vector<uint8_t> bytes = picture(kValid, 0);
        Packet packet;
        EXPECT_EQ(kernel.push(session.handle(), bytes.data(), picture_bytes(kValid), 0, &packet), 1);
        EXPECT_GT(packet.size, 0);
    }
}
#endif

TEST_P(KernelContract, RefusesHeadersAndPicturesBeforeTheParameters) {
    Session session(kernel);
    ASSERT_NE(session.handle(), nullptr);
    std::vector<uint8_t> headers;
    EXPECT_EQ(kernel.headers(session.handle(), &headers), 0);
    std::vector<uint8_t> bytes = picture(kValid, 0);
    Packet packet;
    EXPECT_EQ(kernel.push(session.handle(), bytes.data(), picture_bytes(kValid), 0, &packet), 0);
}

TEST_P(KernelContract, RefusesPicturesThatDoNotMatchAndTakesTheNext) {
    Session session(kernel);
    ASSERT_EQ(kernel.set_params(session.handle(), kValid), 1);
    std::vector<uint8_t> bytes = picture(kValid, 0);
    bytes.resize(bytes.size() + 1);
    const int32_t size = picture_bytes(kValid);
    Packet packet;
    for (int32_t wrong : {0, -1, INT_MIN, size - 1, size + 1})
        EXPECT_EQ(kernel.push(session.handle(), bytes.data(), wrong, 0, &packet), 0) << wrong << " bytes";
    EXPECT_EQ(kernel.push(session.handle(), nullptr, size, 0, &packet), 0) << "no picture";
    ASSERT_EQ(kernel.push(session.handle(), bytes.data(), size, 0, &packet), 1) << "after the refusals";
    EXPECT_GT(packet.size, 0);
    EXPECT_EQ(packet.picType, 1) << "refused pictures must not count: the first is a key picture";
}

TEST_P(KernelContract, NewParametersStartAStreamOfTheNewSize) {
    Session session(kernel);
    ASSERT_EQ(kernel.set_params(session.handle(), kValid), 1);
    std::vector<uint8_t> large = picture(kValid, 0);
    Packet packet;
    ASSERT_EQ(kernel.push(session.handle(), large.data(), picture_bytes(kValid), 0, &packet), 1);

    const Params small{160, 120, 25, 1, 300000, 4.0f / 3};
    ASSERT_EQ(kernel.set_params(session.handle(), small), 1);
    EXPECT_EQ(kernel.push(session.handle(), large.data(), picture_bytes(kValid), 1, &packet), 0) << "the old size";
    std::vector<uint8_t> bytes = picture(small, 1);
    ASSERT_EQ(kernel.push(session.handle(), bytes.data(), picture_bytes(small), 1, &packet), 1);
    EXPECT_EQ(packet.picType, 1) << "a new stream begins with a key picture";
}

TEST_P(KernelContract, RefusesEveryCallWithoutAnEncoder) {
    std::vector<uint8_t> headers;
    std::vector<uint8_t> bytes = picture(kValid, 0);
    Packet packet;
    EXPECT_EQ(kernel.set_params(nullptr, kValid), 0);
    EXPECT_EQ(kernel.headers(nullptr, &headers), 0);
    EXPECT_EQ(kernel.push(nullptr, bytes.data(), picture_bytes(kValid), 0, &packet), 0);
    kernel.close(nullptr);
}

// The stamps of a host without time stamps (0 each time), and stamps out of order and at
// the ends of the range, each given back as the packet's.
TEST_P(KernelContract, EveryPictureGivesOnePacketWithItsTimeStamp) {
    const std::vector<int32_t> runs[] = {{0, 0, 0, 0}, {7, 0, 1, -1, 123456789, INT_MAX, INT_MIN}};
    for (const std::vector<int32_t> &stamps : runs) {
        Session session(kernel);
        ASSERT_EQ(kernel.set_params(session.handle(), kValid), 1);
        for (size_t i = 0; i < stamps.size(); ++i) {
            std::vector<uint8_t> bytes = picture(kValid, static_cast<int>(i));
            Packet packet;
            ASSERT_EQ(kernel.push(session.handle(), bytes.data(), picture_bytes(kValid), stamps[i], &packet), 1);
            EXPECT_GT(packet.size, 0) << "picture " << i << " was delayed";
            EXPECT_EQ(packet.dts, stamps[i]) << "picture " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Both, KernelContract, testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return test::case_name(info.param); });

}  // namespace
}  // namespace kernel_contract
