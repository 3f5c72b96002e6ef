// Several encoders of the double on their own threads at once, as a host runs several
// encoder instances; under ThreadSanitizer natively.
#include <gtest/gtest.h>

#include <thread>

#include "api_client.h"
#include "support/pictures.h"

namespace nvdouble_test {
namespace {

TEST(DriverDoubleThreads, SessionsOnTheirOwnThreadsEncodeAtOnce) {
    Api api;
    ASSERT_EQ(api.start(), "");
    ASSERT_EQ(api.driver.configure("cap=4"), 0);
    constexpr int kThreads = 4, kPictures = 12;
    std::string results[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&api, &results, t] {
            Encoder e(api);
            std::string failed = e.start(64 + 16 * uint32_t(t), 48, 4, 4);
            std::string types;
            for (int i = 0; i < kPictures && failed.empty(); ++i) {
                Picture picture{64 + 16 * t, 48, lossless_test::make_picture(64 + 16 * t, 48, lossless_test::Content::Noise, uint32_t(i))};
                std::vector<uint8_t> bytes;
                NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_UNKNOWN;
                failed = e.push(picture, uint64_t(t * 1000 + i), &bytes, &type);
                types += type == NV_ENC_PIC_TYPE_IDR ? 'R' : 'P';
            }
            const std::string closed = e.close();
            results[t] = failed.empty() ? closed.empty() ? types : closed : failed;
        });
    for (std::thread &thread : threads) thread.join();
    for (const std::string &result : results) EXPECT_EQ(result, "RPPPRPPPRPPP");
    EXPECT_EQ(api.driver.calls("nvEncEncodePicture"), kThreads * kPictures);
    EXPECT_EQ(api.driver.leftovers(), "");
    EXPECT_EQ(api.driver.violation(), "");
}

}  // namespace
}  // namespace nvdouble_test
