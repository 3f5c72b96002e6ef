// One instance of each encoder takes 100,000 small pictures through the module loaded as
// a host loads it, with the scripted kernel delivering, refusing and returning nothing in
// turn. The heap in use at the end must equal what it was after the first thousand.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/host_encoder.h"
#include "support/os.h"
#include "support/rig.h"
#include "support/scripts.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 64;
constexpr int kPictures = 100000;
constexpr int kSettled = 1000;
constexpr int kOutputSize = 64 * 1024;

using os::HeapFigure;
using os::heap_in_use;
using os::process_memory;

struct Kind {
    const char *codec;
    ScriptedKernel *script;
};

void PrintTo(const Kind &kind, std::ostream *os) { *os << kind.codec; }

class Soak : public ::testing::TestWithParam<Kind> {};

TEST_P(Soak, HeapDoesNotGrow) {
    const Kind kind = GetParam();
    static rig::Module *module = new rig::Module;  // kept: libavcodec's registry points into it
    ASSERT_TRUE(module->loaded());
    module->register_cuda_codec();
    module->register_nvenc_codec();

    test::reset_scripts();
    std::vector<uint8_t> packet(3000);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 5 + 3);
    ScriptedKernel &script = *kind.script;
    script.packetData = packet.data();
    script.dtsFromTimeStamp = 1;

    test::HostEncoder encoder(kind.codec, kWidth, kHeight, kOutputSize);
    ASSERT_NE(encoder.codec(), nullptr);
    ASSERT_TRUE(encoder.allocated());
    ASSERT_EQ(encoder.open(), 0);
    AVCodecContext *ctx = encoder.ctx();
    uint8_t *const luma = encoder.picture();
    const uint8_t *const output = encoder.output();

    // Every tenth picture refused, the next one answered with nothing, one in a thousand
    // calls without a picture; the rest delivered with sizes and types that vary.
    int wrong = 0, delivered = 0, pushed = 0;
    std::string firstWrong;
    // Both measures once before counting: the first fopen leaves stdio state behind.
    heap_in_use();
    process_memory();
    HeapFigure settled = {0, ""}, settledProcess = {0, ""};
    for (int i = 0; i < kPictures; ++i) {
        if (i == kSettled) {
            settled = heap_in_use();
            settledProcess = process_memory();
        }
        luma[i % (kWidth * kHeight)] = static_cast<uint8_t>(i);
        const bool refused = i % 10 == 7, empty = i % 10 == 8, none = i % 1000 == 999;
        script.pushResult = refused ? 0 : 1;
        script.packetSize = empty ? 0 : 1 + i % static_cast<int>(packet.size());
        script.picType = 1 + i % 3;
        encoder.frame()->pts = i;
        int expected = none ? 0 : refused ? -5 : script.packetSize;
        int result = encoder.encode_frame(none ? nullptr : encoder.frame());
        pushed += !none;
        bool right = result == expected;
        if (right && expected > 0) {
            ++delivered;
            right = memcmp(output, packet.data(), static_cast<size_t>(expected)) == 0 &&
                    ctx->coded_frame->pts == i && ctx->coded_frame->pict_type == script.picType;
        }
        if (!right && wrong++ == 0)
            firstWrong = "picture " + std::to_string(i) + ": result " + std::to_string(result) +
                         ", expected " + std::to_string(expected);
    }
    HeapFigure end = heap_in_use();
    HeapFigure endProcess = process_memory();

    printf("%s: %d pictures of %dx%d (%d delivered); heap in use (%s): %lld bytes after %d "
           "pictures, %lld bytes after %d; %s %lld bytes, then %lld\n",
           kind.codec, kPictures, kWidth, kHeight, delivered, end.what, settled.bytes, kSettled,
           end.bytes, kPictures, endProcess.what, settledProcess.bytes, endProcess.bytes);
    EXPECT_EQ(wrong, 0) << "first wrong " << firstWrong;
    EXPECT_EQ(script.counts[kScriptedPushFrame], pushed);
    EXPECT_EQ(end.bytes, settled.bytes) << end.what;

    encoder.close();
    EXPECT_EQ(script.liveEncoders, 0);
}

INSTANTIATE_TEST_SUITE_P(Encoders, Soak,
                         ::testing::Values(Kind{"cuda264", &velostra_cuda_script},
                                           Kind{"nvenc264", &velostra_nvenc_script}),
                         [](const ::testing::TestParamInfo<Kind> &info) { return std::string(info.param.codec); });

}  // namespace
