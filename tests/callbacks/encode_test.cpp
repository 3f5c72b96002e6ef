// The encode callbacks of both encoders, through libavcodec's encode call as a host makes it.
#include <string.h>

#include "fixture.h"

namespace callbacks {
namespace {


enum class Line { None, Refused, Empty, Delivered };

// size, picType and dts matter only for Delivered. None gives an empty string, which the table
// test turns into an empty list of lines.
std::string expected_line(KernelLibrary kernel, Line line, int size, int picType, int dts) {
    switch (line) {
    case Line::None: return "";
    case Line::Refused: return test::frame_refused_line(kernel);
    case Line::Empty: return test::frame_empty_line(kernel);
    case Line::Delivered: return test::frame_delivered_line(kernel, size, picType, dts);
    }
    return "";
}

// One row of the table. The defaults describe a YUV420P picture that the kernel accepts and
// answers with an empty packet; a row names what differs and what it expects.
struct EncodeCase {
    const char *label;
    bool picture = true;
    PixelFormat format = PIX_FMT_YUV420P;
    int pushResult = 1;
    int packetSize = 0;
    int picType = 1;
    int dts = 0;
    int result;
    Line line;
    bool pushed;
};

// The two refused pushes still script 980 bytes, which shows that the result of PushFrame decides
// and the packet is then ignored. NV12 is turned away with -1 before any push.
const EncodeCase kCases[] = {
    {.label = "no picture", .picture = false, .result = 0, .line = Line::None, .pushed = false},
    {.label = "NV12 refused", .format = PIX_FMT_NV12, .result = -1, .line = Line::None, .pushed = false},
    {.label = "PushFrame 0", .pushResult = 0, .packetSize = 980, .result = -5, .line = Line::Refused,
     .pushed = true},
    {.label = "PushFrame -1", .pushResult = -1, .packetSize = 980, .result = -5, .line = Line::Refused,
     .pushed = true},
    {.label = "empty packet", .packetSize = 0, .result = 0, .line = Line::Empty, .pushed = true},
    {.label = "P packet", .packetSize = 980, .picType = 2, .dts = 40, .result = 980,
     .line = Line::Delivered, .pushed = true},
    {.label = "I packet", .packetSize = 980, .picType = 1, .dts = 0, .result = 980,
     .line = Line::Delivered, .pushed = true},
};

class Encode : public ::testing::TestWithParam<KernelLibrary> {
protected:
    void SetUp() override { test::reset_scripts(); }
};

TEST_P(Encode, Table) {
    KernelLibrary kernel = GetParam();
    std::vector<uint8_t> packet(980);
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats: 1, 8, 15 and so
    // on. A shifted or partial copy shows up in the comparison.
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7 + 1);
    for (const EncodeCase &c : kCases) {
        SCOPED_TRACE(c.label);
        ScriptedKernel &script = script_of(kernel);
        // The reset comes before the open, so that the open's kernel calls are recorded in the
        // fresh script.
        script = ScriptedKernel();
        Instance instance(kernel);
        // The format is set before the open, which succeeds even for NV12; the refusal comes from
        // the encode call.
        instance.ctx()->pix_fmt = c.format;
        ASSERT_EQ(instance.open(), 0);
        script.pushResult = c.pushResult;
        script.packetSize = c.packetSize;
        script.packetData = packet.data();
        script.picType = c.picType;
        script.dts = c.dts;
        int pushesBefore = script.counts[kScriptedPushFrame];
        // A copy by value, taken after the open, because a delivered packet updates coded_frame in
        // place. Calls that deliver nothing are compared against it.
        AVFrame before = *instance.ctx()->coded_frame;

        Picture picture(64, 48, 1);
        // 0xEE marks untouched bytes: when nothing is delivered the whole buffer must still hold
        // it, otherwise the byte at index 980, just behind the packet.
        std::vector<uint8_t> buf(FF_MIN_BUFFER_SIZE, 0xEE);
        test::TraceCapture trace;
        // A call without a picture is repeated: it must keep giving 0 and doing nothing.
        for (int repeat = 0; repeat < (c.picture ? 1 : 3); ++repeat) {
            EXPECT_EQ(avcodec_encode_video(instance.ctx(), buf.data(), static_cast<int>(buf.size()),
                                           c.picture ? picture.frame() : nullptr),
                      c.result);
        }
        std::string line = expected_line(kernel, c.line, c.packetSize, c.picType, c.dts);
        EXPECT_EQ(trace.lines(), line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
        EXPECT_EQ(script.counts[kScriptedPushFrame] - pushesBefore, c.pushed ? 1 : 0);

        const AVFrame &coded = *instance.ctx()->coded_frame;
        if (c.line == Line::Delivered) {
            EXPECT_EQ(memcmp(buf.data(), packet.data(), packet.size()), 0);
            EXPECT_EQ(buf[packet.size()], 0xEE) << "a byte behind the packet was written";
            EXPECT_EQ(coded.pict_type, c.picType);
            EXPECT_EQ(coded.key_frame, c.picType == 1 ? 1 : 0);
            EXPECT_EQ(coded.pts, c.dts);
        } else {
            EXPECT_EQ(buf, std::vector<uint8_t>(FF_MIN_BUFFER_SIZE, 0xEE));
            EXPECT_EQ(coded.pts, before.pts);
            EXPECT_EQ(coded.pict_type, before.pict_type);
            EXPECT_EQ(coded.key_frame, before.key_frame);
        }
    }
}

// Has the kernel keep a copy of every picture it receives and answer each push with the
// given packet, its nDts the pushed time stamp.
template <size_t N>
void echo_pictures(ScriptedKernel &script, std::vector<uint8_t> &received, uint8_t (&packet)[N]) {
    // 4608 bytes for 64x48 in 4:2:0: 3072 of luma and twice 768 of chroma. The script is given raw
    // pointers to this storage and to packet, so both must outlive the pushes and received must
    // not be resized.
    received.assign(64 * 48 * 3 / 2, 0);
    script.capture = received.data();
    script.captureCapacity = static_cast<int32_t>(received.size());
    script.dtsFromTimeStamp = 1;
    script.packetData = packet;
    script.packetSize = static_cast<int32_t>(N);
}

// What reaches the kernel: the packed picture, its size and the low half of the time stamp.
TEST_P(Encode, KernelReceivesPackedPictureAndTimeStamp) {
    KernelLibrary kernel = GetParam();
    ScriptedKernel &script = script_of(kernel);
    std::vector<uint8_t> received;
    uint8_t packet[16] = {1, 2, 3};
    echo_pictures(script, received, packet);
    Instance instance(kernel);
    ASSERT_EQ(instance.open(), 0);

    struct Push {
        int pad;
        int64_t pts;
        int32_t timeStamp;
    };
    // Only the low 32 bits of pts reach the kernel: 2^32 + 5 arrives as 5, 2^31 as INT32_MIN, and
    // AV_NOPTS_VALUE, whose low half is zero, as 0. Pads of 16 and 3 give strides wider than the
    // picture.
    const Push pushes[] = {{0, 7, 7}, {16, (int64_t{1} << 32) + 5, 5}, {3, int64_t{1} << 31, INT32_MIN},
                           {0, static_cast<int64_t>(AV_NOPTS_VALUE), 0}};
    std::vector<uint8_t> buf(FF_MIN_BUFFER_SIZE);
    for (const Push &push : pushes) {
        SCOPED_TRACE("pts " + std::to_string(push.pts) + " pad " + std::to_string(push.pad));
        Picture picture(64, 48, static_cast<int>(push.pts & 0xff), push.pad);
        picture.frame()->pts = push.pts;
        // The open has already logged calls, so the new push sits at this index once callCount has
        // grown by one.
        int before = script.callCount;
        EXPECT_EQ(avcodec_encode_video(instance.ctx(), buf.data(), static_cast<int>(buf.size()), picture.frame()),
                  16);
        ASSERT_EQ(script.callCount, before + 1);
        const ScriptedCall &call = script.calls[before];
        EXPECT_EQ(call.entry, kScriptedPushFrame);
        EXPECT_EQ(call.size, 64 * 48 * 3 / 2);
        EXPECT_EQ(call.timeStamp, push.timeStamp);
        EXPECT_EQ(received, picture.packed());
        EXPECT_EQ(instance.ctx()->coded_frame->pts, push.timeStamp);  // nDts, sign-extended
    }
}

// Two instances of one kind, opened together and encoding in turn, each with its own
// staging buffer and kernel encoder.
TEST_P(Encode, TwoInstancesInterleaved) {
    KernelLibrary kernel = GetParam();
    ScriptedKernel &script = script_of(kernel);
    std::vector<uint8_t> received;
    uint8_t packet[4] = {9, 9, 9, 9};
    echo_pictures(script, received, packet);
    Instance first(kernel), second(kernel);
    ASSERT_EQ(first.open(), 0);
    ASSERT_EQ(second.open(), 0);
    ASSERT_NE(first.priv()->encoderHandle, second.priv()->encoderHandle);
    std::vector<uint8_t> buf(FF_MIN_BUFFER_SIZE);
    for (int n = 0; n < 6; ++n) {
        // Even n goes to first and odd n to second, so consecutive pushes never come from the same
        // instance.
        Instance &instance = n % 2 ? second : first;
        Picture picture(64, 48, n);
        picture.frame()->pts = 100 + n;
        ASSERT_EQ(avcodec_encode_video(instance.ctx(), buf.data(), static_cast<int>(buf.size()), picture.frame()), 4);
        const ScriptedCall &call = script.calls[script.callCount - 1];
        EXPECT_EQ(call.encoder, instance.priv()->encoderHandle);
        EXPECT_EQ(received, picture.packed());
        EXPECT_EQ(instance.ctx()->coded_frame->pts, 100 + n);
    }
    // The last pushes were n = 4 on first and n = 5 on second; each coded_frame still holds its
    // own stamp, so neither overwrote the other.
    EXPECT_EQ(first.ctx()->coded_frame->pts, 104);
    EXPECT_EQ(second.ctx()->coded_frame->pts, 105);
}

// Runs every Encode test once per kernel, with name_of supplying the readable suffix.
INSTANTIATE_TEST_SUITE_P(BothEncoders, Encode, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace callbacks
