#include <gtest/gtest.h>
#include <limits.h>

#include "lossless_kernels.h"
#include "stream_reader.h"
#include "support/kernels.h"
#include "support/pictures.h"

namespace lossless_test {
namespace {

using test::kKernels;

// Headers asked for before the parameters are a case of the contract suite (tests/kernel_contract).
TEST(LosslessKernel, SupportsAndGivesSpsAndPpsOnceConfigured) {
    for (KernelLibrary which : kKernels) {
        auto kernel = load(which);
        ASSERT_TRUE(kernel);
        SCOPED_TRACE(kernel->name());
        EXPECT_EQ(kernel->support(), 1);
        Session session(*kernel);
        ASSERT_NE(session.handle(), nullptr);
        std::vector<uint8_t> headers;
        ASSERT_EQ(kernel->set_params(session.handle(), params(176, 144, 25)), 1);
        ASSERT_GT(kernel->headers(session.handle(), &headers), 0);
        ASSERT_GE(headers.size(), 4u);
        EXPECT_EQ(std::vector<uint8_t>(headers.begin(), headers.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
        std::vector<Nal> nals = split_nals(headers);
        ASSERT_EQ(nals.size(), 2u);
        EXPECT_EQ(nals[0].type, 7);
        EXPECT_EQ(nals[1].type, 8);
    }
}

// The sizes and rates no pair takes are the contract suite's; these are the writer's limits.
TEST(LosslessKernel, TakesSizesAndRatesWithinItsLimitsOnly) {
    struct Row {
        int32_t width, height, rate;
        int32_t accepted;
    };
    const Row rows[] = {
        {176, 144, 25, 1}, {2, 2, 1, 1},       {100, 58, 30, 1},    {8192, 4320, 60, 1},
        {8192, 16, 25, 1}, {16, 8192, 25, 1},  {8192, 4352, 25, 1}, {1920, 1080, 90000, 1},
        {8194, 16, 25, 0}, {16, 8194, 25, 0},  {8192, 8192, 25, 0}, {8192, 4354, 25, 0},
        {INT_MAX - 1, 2, 25, 0},
    };
    for (KernelLibrary which : kKernels) {
        auto kernel = load(which);
        ASSERT_TRUE(kernel);
        for (const Row &row : rows) {
            Session session(*kernel);
            ASSERT_NE(session.handle(), nullptr);
            EXPECT_EQ(kernel->set_params(session.handle(), params(row.width, row.height, row.rate)), row.accepted)
                << kernel->name() << " " << row.width << "x" << row.height << " at " << row.rate;
            std::vector<uint8_t> headers;
            EXPECT_EQ(kernel->headers(session.handle(), &headers) > 0, row.accepted == 1)
                << kernel->name() << " headers after " << row.width << "x" << row.height << " at " << row.rate;
        }
    }
}

TEST(LosslessKernel, LevelFollowsSizeAndRate) {
    struct Row {
        int32_t width, height, rate;
        int level;
    };
    // Levels are written times ten, 41 for 4.1, and grow with macroblocks per second. 176x144 has
    // 99 macroblocks: at 15 pictures that is 1485, just the limit of level 1, and at 30 it is
    // 2970, which needs 1.1. The last row asks for 100 million a second, beyond the limit of 6.2,
    // and expects the highest level instead of a refusal.
    const Row rows[] = {
        {16, 16, 1000, 10},  {176, 144, 15, 10},  {176, 144, 30, 11},   {352, 288, 30, 20},
        {1280, 720, 30, 31}, {1920, 1080, 25, 41}, {1920, 1080, 60, 42}, {3840, 2160, 30, 51},
        {3840, 2160, 60, 52}, {7680, 4320, 30, 60}, {8192, 4320, 60, 61}, {8192, 4320, 120, 62},
        {16, 16, 100000000, 62},
    };
    auto kernel = load(KernelLibrary::Cuda);
    ASSERT_TRUE(kernel);
    for (const Row &row : rows) {
        Session session(*kernel);
        ASSERT_EQ(kernel->set_params(session.handle(), params(row.width, row.height, row.rate)), 1);
        std::vector<uint8_t> headers;
        ASSERT_GT(kernel->headers(session.handle(), &headers), 0);
        std::vector<Nal> nals = split_nals(headers);
        ASSERT_FALSE(nals.empty());
        // The payload starts after the NAL header, so byte 0 is the profile, byte 1 the constraint
        // flags and byte 2 the level; three bytes must be there before they are read.
        ASSERT_GE(nals[0].payload.size(), 3u);
        EXPECT_EQ(nals[0].payload[0], 66) << "Baseline";
        EXPECT_EQ(nals[0].payload[2], row.level) << row.width << "x" << row.height << " at " << row.rate;
    }
}

struct Size {
    int width, height;
};
std::string size_name(const testing::TestParamInfo<Size> &info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}
// 100x58 takes 7 by 4 macroblocks, which cover 112x64, so it tests samples beyond the picture's
// edge; 1080 lines are no multiple of 16 either.
const Size kSizes[] = {{16, 16}, {64, 48}, {176, 144}, {100, 58}, {1920, 1080}};

class LosslessStream : public testing::TestWithParam<Size> {};

// Without a decoder: each packet is SPS, PPS and one IDR slice, free of start code
// emulation, whose raw macroblocks hold the picture pushed.
TEST_P(LosslessStream, PacketsHoldThePicturesRaw) {
    const Size size = GetParam();
    for (KernelLibrary which : kKernels) {
        auto kernel = load(which);
        ASSERT_TRUE(kernel);
        Session session(*kernel);
        ASSERT_EQ(kernel->set_params(session.handle(), params(size.width, size.height, 25)), 1);
        std::vector<uint8_t> headers;
        ASSERT_GT(kernel->headers(session.handle(), &headers), 0);
        uint32_t seed = 0;
        uint32_t lastIdrPicId = ~0u;
        for (Content content : kAllContents) {
            SCOPED_TRACE(kernel->name() + " content " + std::to_string(int(content)));
            std::vector<uint8_t> picture = make_picture(size.width, size.height, content, ++seed);
            Packet packet;
            ASSERT_EQ(kernel->push(session.handle(), picture.data(), int32_t(picture.size()), 0, &packet), 1);
            EXPECT_EQ(packet.picType, 1);
            ASSERT_GE(packet.bytes.size(), headers.size());
            EXPECT_TRUE(std::equal(headers.begin(), headers.end(), packet.bytes.begin())) << "in-band headers";
            std::vector<Nal> nals = split_nals(packet.bytes);
            ASSERT_EQ(nals.size(), 3u);
            EXPECT_EQ(nals[0].type, 7);
            EXPECT_EQ(nals[1].type, 8);
            EXPECT_EQ(nals[2].type, 5);
            for (const Nal &nal : nals) EXPECT_EQ(find_emulation(nal.payload), -1) << "in NAL type " << nal.type;
            // Every picture an IDR picture, each one's idr_pic_id differing from the last.
            SliceStart start = slice_start(unescape(nals[0].payload), unescape(nals[2].payload));
            EXPECT_EQ(start.firstMb, 0u);
            EXPECT_TRUE(start.sliceType == 2 || start.sliceType == 7) << "slice type " << start.sliceType;
            EXPECT_EQ(start.frameNum, 0u);
            EXPECT_NE(start.idrPicId, lastIdrPicId);
            lastIdrPicId = start.idrPicId;
            std::string error;
            std::vector<uint8_t> raw = pcm_picture(unescape(nals[2].payload), size.width, size.height, &error);
            ASSERT_EQ(error, "");
            EXPECT_TRUE(raw == picture) << "raw samples differ from the picture";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LosslessStream, testing::ValuesIn(kSizes), size_name);

}  // namespace
}  // namespace lossless_test
