// The Media Foundation pair's platform-free parts, on every build: sample times, the
// parameter sets out of Annex-B bytes, the knobs, and the picture copy it shares with the
// NVIDIA pair (kernels/picture_copy.h).
#include <gtest/gtest.h>

#include <vector>

#include "mf/choice.h"
#include "mf/parameter_sets.h"
#include "mf/stamps.h"
#include "picture_copy.h"

namespace mf_test {
namespace {

TEST(MfStamps, TimesAddUpWithoutDriftAndNeverOverflow) {
    // 10^7 / rate does not divide for 3, 7, 30000/1001-like rates: durations must make up the
    // difference so that the sum is the time.
    for (int32_t rate : {1, 3, 7, 24, 25, 30, 60, 1000, 65535, INT32_MAX}) {
        SCOPED_TRACE(rate);
        int64_t sum = 0;
        for (int64_t n = 0; n < 1000; ++n) {
            EXPECT_EQ(mf::sample_time(n, rate), sum);
            sum += mf::sample_duration(n, rate);
        }
        EXPECT_EQ(mf::sample_time(rate, rate), mf::kUnitsPerSecond) << "one second after rate pictures";
    }
    EXPECT_EQ(mf::sample_time(1, 3), 3333333);
    EXPECT_EQ(mf::sample_duration(2, 3), 3333334);
    // Far streams stay exact: 2^36 pictures, and one past, at the largest rate too.
    constexpr int64_t kFar = int64_t{1} << 36;
    EXPECT_EQ(mf::sample_time(kFar, 1), kFar * mf::kUnitsPerSecond);
    EXPECT_EQ(mf::sample_time(kFar + 1, 25), (kFar + 1) / 25 * mf::kUnitsPerSecond + (kFar + 1) % 25 * 400000);
    EXPECT_EQ(mf::sample_time(kFar, INT32_MAX), kFar / INT32_MAX * mf::kUnitsPerSecond +
                                                    kFar % INT32_MAX * mf::kUnitsPerSecond / INT32_MAX);
}

TEST(MfStamps, KeysFallOnTheFirstPictureAndEveryGop) {
    std::vector<int64_t> keys;
    for (int64_t n = 0; n < 100; ++n)
        if (mf::key_due(n, 25)) keys.push_back(n);
    EXPECT_EQ(keys, (std::vector<int64_t>{0, 25, 50, 75}));
    EXPECT_TRUE(mf::key_due(7, 1));
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) { return std::vector<uint8_t>(list.begin(), list.end()); }

TEST(MfParameterSets, TakesEverySpsAndPpsBehindAFourByteStartCode) {
    struct Row {
        const char *why;
        std::vector<uint8_t> in;
        bool whole;
        std::vector<uint8_t> out;
    };
    const Row rows[] = {
        {"four-byte codes", bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 9}), true,
         bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3})},
        {"three-byte codes, PPS first", bytes({0, 0, 1, 0x68, 3, 0, 0, 1, 0x67, 1, 2}), true,
         bytes({0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x67, 1, 2})},
        {"trailing zeros belong to no unit", bytes({0, 0, 1, 0x67, 1, 0, 0, 0, 0, 0, 1, 0x68, 3, 0, 0}), true,
         bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 3})},
        {"bytes before the first code", bytes({9, 9, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 3}), true,
         bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 3})},
        {"nal_ref_idc bits ignored", bytes({0, 0, 1, 0x27, 1, 0, 0, 1, 0x08, 3}), true,
         bytes({0, 0, 0, 1, 0x27, 1, 0, 0, 0, 1, 0x08, 3})},
        {"SPS only", bytes({0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 3}), false, bytes({0, 0, 0, 1, 0x67, 1})},
        {"no start code", bytes({0x67, 1, 2, 0x68}), false, {}},
        {"empty units and a code at the end", bytes({0, 0, 1, 0, 0, 1, 0, 0, 1}), false, {}},
        {"nothing", {}, false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<uint8_t> out;
        EXPECT_EQ(mf::parameter_sets(row.in.data(), row.in.size(), &out), row.whole);
        EXPECT_EQ(out, row.out);
    }
    std::vector<uint8_t> out;
    EXPECT_FALSE(mf::parameter_sets(nullptr, 5, &out));
}

TEST(MfChoice, ReadsTheEncoderKnob) {
    struct Row {
        const char *text;
        bool ok;
        mf::Choice::Kind kind;
    };
    const Row rows[] = {
        {"", true, mf::Choice::Any},
        {"hardware", true, mf::Choice::Hardware},
        {"HardWare", true, mf::Choice::Hardware},
        {"software", true, mf::Choice::Software},
        {"{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1}", true, mf::Choice::Class},
        {"{5e1a7a10-6c2b-4f4e-9d35-7e2a0b51c0a1}", true, mf::Choice::Class},
        {"hard", false, mf::Choice::Any},
        {"hardware ", false, mf::Choice::Any},
        {"5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1", false, mf::Choice::Any},
        {"{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A}", false, mf::Choice::Any},
        {"{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0AG}", false, mf::Choice::Any},
        {"{5E1A7A10+6C2B-4F4E-9D35-7E2A0B51C0A1}", false, mf::Choice::Any},
        {"{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1", false, mf::Choice::Any},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        mf::Choice choice;
        EXPECT_EQ(mf::parse_choice(row.text, &choice), row.ok);
        if (row.ok) {
            EXPECT_EQ(choice.kind, row.kind);
        }
    }
    mf::Choice choice;
    ASSERT_TRUE(mf::parse_choice("{5e1a7a10-6c2b-4f4e-9d35-7e2a0b51c0a2}", &choice));
    EXPECT_EQ(choice.id.data1, 0x5E1A7A10u);
    EXPECT_EQ(choice.id.data2, 0x6C2B);
    EXPECT_EQ(choice.id.data3, 0x4F4E);
    EXPECT_EQ(choice.id.data4[0], 0x9D);
    EXPECT_EQ(choice.id.data4[7], 0xA2);
    EXPECT_EQ(mf::class_id_text(choice.id), "{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A2}");
}

TEST(MfChoice, ReadsThePictureBound) {
    const struct {
        const char *text;
        bool ok;
        uint32_t ms;
    } rows[] = {{"", true, mf::kDefaultPictureMs}, {"1", true, 1},       {"3600000", true, 3600000},
                {"0", false, 0},                   {"3600001", false, 0}, {"-5", false, 0},
                {"12ms", false, 0},                {"99999999", false, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        uint32_t ms = 0;
        EXPECT_EQ(mf::parse_picture_ms(row.text, &ms), row.ok);
        if (row.ok) {
            EXPECT_EQ(ms, row.ms);
        }
    }
}

// The copy against a plain reference, into buffers full of a sentinel, over odd chroma
// widths (below and above one SSE2 block) and padded pitches: no byte outside the picture's
// rows may change.
TEST(PictureCopy, MatchesAPlainCopyAndWritesNothingOutside) {
    constexpr uint8_t kSentinel = 0xA5;
    for (size_t width : {2, 30, 32, 34, 62, 66, 320}) {
        for (size_t height : {2, 6, 18}) {
            for (size_t pad : {0, 1, 16, 64}) {
                SCOPED_TRACE(testing::Message() << width << "x" << height << " pad " << pad);
                std::vector<uint8_t> picture(width * height * 3 / 2);
                for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 + i / 13);
                const size_t pitch = width + pad, chromaPitch = width / 2 + pad;
                const uint8_t *u = picture.data() + width * height, *v = u + width * height / 4;

                std::vector<uint8_t> nv12(pitch * height * 3 / 2 + 64, kSentinel), want(nv12.size(), kSentinel);
                picture::copy_nv12(picture.data(), width, height, nv12.data(), pitch);
                for (size_t y = 0; y < height; ++y)
                    for (size_t x = 0; x < width; ++x) want[y * pitch + x] = picture[y * width + x];
                for (size_t y = 0; y < height / 2; ++y)
                    for (size_t x = 0; x < width / 2; ++x) {
                        want[pitch * height + y * pitch + 2 * x] = u[y * width / 2 + x];
                        want[pitch * height + y * pitch + 2 * x + 1] = v[y * width / 2 + x];
                    }
                EXPECT_EQ(nv12, want) << "NV12";

                std::vector<uint8_t> planar(pitch * height + 2 * chromaPitch * height / 2 + 64, kSentinel);
                std::vector<uint8_t> wantPlanar(planar.size(), kSentinel);
                picture::copy_planar(picture.data(), width, height, planar.data(), pitch, chromaPitch);
                for (size_t y = 0; y < height; ++y)
                    for (size_t x = 0; x < width; ++x) wantPlanar[y * pitch + x] = picture[y * width + x];
                for (size_t y = 0; y < height / 2; ++y)
                    for (size_t x = 0; x < width / 2; ++x) {
                        wantPlanar[pitch * height + y * chromaPitch + x] = u[y * width / 2 + x];
                        wantPlanar[pitch * height + chromaPitch * height / 2 + y * chromaPitch + x] =
                            v[y * width / 2 + x];
                    }
                EXPECT_EQ(planar, wantPlanar) << "planar";
            }
        }
    }
}

}  // namespace
}  // namespace mf_test
