/*
 * Checks how a kernel's packet reaches the host: its bytes go to the output buffer, its type and
 * time stamp to the coded picture. A typed fixture first hands made-up packets of both record
 * layouts straight to deliver_packet. A second fixture then runs the encode callbacks over
 * scripted kernels, whose script fields set the next packet and whose call log shows what was
 * pushed. The scripts outlive a test, so that fixture resets them before each one.
 */
#include <gtest/gtest.h>

#include <limits.h>

#include "encoder/delivery.h"
#include "encoder/encode_frame.h"
#include "fixture.h"
#include "support/trace_capture.h"
#include "support/trace_texts.h"

namespace {

// The stamp keeps the low 32 bits and reads them as signed. 2^31 therefore turns into INT32_MIN,
// and -(2^31) - 1, whose low half is 0x7FFFFFFF, turns into INT32_MAX. AV_NOPTS_VALUE has only its
// top bit set, so its low half is 0 and a picture without a time stamp is sent as 0.
TEST(Delivery, KernelTimeStampIsTheLow32BitsSigned) {
    struct Case {
        int64_t pts;
        int32_t stamp;
    } cases[] = {
        {static_cast<int64_t>(AV_NOPTS_VALUE), 0},
        {(INT64_C(1) << 32) + 5, 5},
        {INT64_C(1) << 31, INT32_MIN},
        {INT32_MAX, INT32_MAX},
        {-1, -1},
        {0, 0},
        {-(INT64_C(1) << 31) - 1, INT32_MAX},
        {INT64_MAX, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(kernel_time_stamp(c.pts), c.stamp) << "pts " << c.pts;
}

// Both kernels' packets: the same fields in different orders, read by name.
template <typename Packet>
class DeliverPacket : public ::testing::Test {
protected:
    // Tests also call this between cases to return to the opened state. The context is a local
    // because only the private block is examined later. The two patterns cannot be confused: buf
    // holds 192 to 255 and kernelBytes holds 1 to 190, so any byte tells which side it came from.
    void SetUp() override {
        priv = EncoderPrivate{};
        AVCodecContext ctx = {};
        publish_coded_picture(&ctx, &priv);
        for (int i = 0; i < kBufSize; ++i) buf[i] = static_cast<uint8_t>(0xC0 ^ i);
        for (int i = 0; i < kBufSize; ++i) kernelBytes[i] = static_cast<uint8_t>(3 * i + 1);
    }
    Packet packet(int32_t size, int32_t picType, int32_t dts) {
        Packet p;
        memset(&p, 0xEE, sizeof p);  // nReserved and any padding hold junk
        p.pBuffer = kernelBytes;
        p.nBufSize = size;
        p.nPicType = picType;
        p.nDts = dts;
        return p;
    }
    Delivery deliver(const Packet &p) { return deliver_packet(&priv, p, buf, kBufSize); }
    std::vector<uint8_t> bufBytes() const { return std::vector<uint8_t>(buf, buf + kBufSize); }

    static constexpr int kBufSize = 64;
    EncoderPrivate priv = {};
    uint8_t buf[kBufSize];
    uint8_t kernelBytes[kBufSize];
};

using Packets = ::testing::Types<cuda::KernelPacket, nvenc::KernelPacket>;
// Each TYPED_TEST runs once per record type, with TypeParam naming the record.
TYPED_TEST_SUITE(DeliverPacket, Packets);

// Types 1, 2 and 3 set pict_type, and key_frame is 1 for type 1 alone. Any other value leaves both
// fields as the previous packet set them, yet pts still follows the packet. In the first sequence
// type 0 comes after 3, so the picture stays 3 while pts moves on to 13.
TYPED_TEST(DeliverPacket, PictureTypesInTurn) {
    struct Step {
        int32_t picType, dts;
        int keyFrame, pictType;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{1, 10, 1, 1}, {2, 11, 0, 2}, {3, 12, 0, 3}, {0, 13, 0, 3}, {7, 14, 0, 3}},
        // An unknown type keeps a key frame a key frame.
        {{1, 0, 1, 1}, {7, 1, 1, 1}, {-1, 2, 1, 1}, {4, 3, 1, 1}},
        // Before any known type the opened state stays.
        {{0, 5, 0, 0}, {8, 6, 0, 0}},
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        this->SetUp();
        for (size_t i = 0; i < sequences[s].size(); ++i) {
            const Step &step = sequences[s][i];
            ASSERT_EQ(this->deliver(this->packet(4, step.picType, step.dts)), Delivery::Delivered);
            const AVFrame &coded = this->priv.codedPicture;
            EXPECT_EQ(coded.key_frame, step.keyFrame) << "sequence " << s << " step " << i;
            EXPECT_EQ(coded.pict_type, step.pictType) << "sequence " << s << " step " << i;
            EXPECT_EQ(coded.pts, step.dts) << "sequence " << s << " step " << i;
        }
    }
}

// Widening has to keep the sign: -1 must arrive as -1 and not as 4294967295. INT32_MIN is the
// closest look-alike of AV_NOPTS_VALUE, and it must still count as a real time stamp.
TYPED_TEST(DeliverPacket, DtsBecomesPtsSignExtended) {
    for (int32_t dts : {-1, INT32_MAX, INT32_MIN, 0}) {
        ASSERT_EQ(this->deliver(this->packet(1, 2, dts)), Delivery::Delivered);
        EXPECT_EQ(this->priv.codedPicture.pts, static_cast<int64_t>(dts));
        EXPECT_NE(this->priv.codedPicture.pts, AV_NOPTS_VALUE);
    }
}

// The expected buffer is the packet's first size bytes followed by the old tail, so both a short
// copy and a write past the packet show. Sizes 63 and 64 sit at the buffer's limit, where 64 fills
// it completely.
TYPED_TEST(DeliverPacket, CopiesExactlyThePacket) {
    for (int32_t size : {1, 10, 63, 64}) {
        this->SetUp();
        const std::vector<uint8_t> before = this->bufBytes();
        ASSERT_EQ(this->deliver(this->packet(size, 1, 0)), Delivery::Delivered);
        std::vector<uint8_t> expected(this->kernelBytes, this->kernelBytes + size);
        expected.insert(expected.end(), before.begin() + size, before.end());
        EXPECT_EQ(this->bufBytes(), expected) << "nBufSize " << size;
    }
}

// An empty packet and one that does not fit, or has a negative size, leave the host's
// buffer and the coded picture as the last delivered packet left them.
TYPED_TEST(DeliverPacket, UndeliveredPacketsTouchNothing) {
    // This delivered packet sets the state that has to survive: type 2 with time stamp 40. The
    // refused ones below carry type 1 and time stamp 99, so any field taken from them would be
    // noticed.
    ASSERT_EQ(this->deliver(this->packet(8, 2, 40)), Delivery::Delivered);
    const std::vector<uint8_t> buf = this->bufBytes();
    struct Case {
        int32_t size;
        Delivery expected;
    } cases[] = {
        {0, Delivery::Empty},        {65, Delivery::DoesNotFit},      {INT32_MAX, Delivery::DoesNotFit},
        {-1, Delivery::DoesNotFit}, {INT32_MIN, Delivery::DoesNotFit},
    };
    for (const Case &c : cases) {
        TypeParam p = this->packet(c.size, 1, 99);
        p.pBuffer = nullptr;  // never read
        EXPECT_EQ(this->deliver(p), c.expected) << "nBufSize " << c.size;
        EXPECT_EQ(this->bufBytes(), buf) << "nBufSize " << c.size;
        const AVFrame &coded = this->priv.codedPicture;
        EXPECT_EQ(coded.pts, 40) << "nBufSize " << c.size;
        EXPECT_EQ(coded.pict_type, AV_PICTURE_TYPE_P) << "nBufSize " << c.size;
        EXPECT_EQ(coded.key_frame, 0) << "nBufSize " << c.size;
    }
}

// Through the encode callbacks, with the scripted kernels filling their own packet records.
class DeliveryThroughKernel : public ::testing::Test {
protected:
    void SetUp() override { test::reset_scripts(); }

    // Opens a 16x16 instance of the encoder; the caller closes it.
    void open(const enc::Encoder &encoder, enc::Context &context) {
        ASSERT_EQ(encoder.init(context.get()), 1) << encoder.name;
    }
};

// With dtsFromTimeStamp set, the scripted kernel returns the pushed stamp as the packet's dts, so
// one call covers both directions. A pts of 2^32 + 5 is pushed as 5 and comes back as 5; the upper
// half is not restored. A picture without a pts comes back with 0 rather than AV_NOPTS_VALUE.
TEST_F(DeliveryThroughKernel, FieldOrderAndTimeStamps) {
    static const uint8_t kBytes[5] = {0, 0, 0, 1, 0x65};
    for (const enc::Encoder *encoder : enc::encoders()) {
        SCOPED_TRACE(encoder->name);
        ScriptedKernel &script = *encoder->script;
        enc::Context context(16, 16);
        open(*encoder, context);
        enc::Picture picture(16, 16, {16, 8, 8});
        script.packetSize = 5;
        script.packetData = kBytes;
        script.dtsFromTimeStamp = 1;
        struct Case {
            int64_t pts;
            int32_t stamp;
            int32_t picType;
        } cases[] = {
            {static_cast<int64_t>(AV_NOPTS_VALUE), 0, 1},
            {(INT64_C(1) << 32) + 5, 5, 2},
            {INT64_C(1) << 31, INT32_MIN, 3},
            {-1, -1, 2},
        };
        for (const Case &c : cases) {
            picture.frame()->pts = c.pts;
            script.picType = c.picType;
            uint8_t out[16] = {};
            ASSERT_EQ(encoder->frame(context.get(), out, sizeof out, picture.frame()), 5) << "pts " << c.pts;
            // The newest entry in the log must be the push made by this very call, otherwise the
            // stamp checked below would belong to something else.
            const ScriptedCall &call = script.calls[script.callCount - 1];
            ASSERT_EQ(call.entry, kScriptedPushFrame);
            EXPECT_EQ(call.timeStamp, c.stamp) << "pts " << c.pts;
            const AVFrame *coded = context.get()->coded_frame;
            EXPECT_EQ(coded->pts, static_cast<int64_t>(c.stamp)) << "pts " << c.pts;
            EXPECT_EQ(coded->pict_type, c.picType) << "pts " << c.pts;
            EXPECT_EQ(coded->key_frame, c.picType == 1 ? 1 : 0) << "pts " << c.pts;
            EXPECT_EQ(memcmp(out, kBytes, 5), 0);
        }
        encoder->close(context.get());
    }
}

// The script's data is 64 bytes long while the callback is told of only 32, so sizes 33 and 64 are
// refused for the output buffer's sake and not for lack of source bytes. Negative sizes have to
// get the same answer and not be taken as huge or empty packets.
TEST_F(DeliveryThroughKernel, PacketThatDoesNotFitIsRefusedWhole) {
    uint8_t kBytes[64];
    for (int i = 0; i < 64; ++i) kBytes[i] = static_cast<uint8_t>(i * 5 + 3);
    for (const enc::Encoder *encoder : enc::encoders()) {
        SCOPED_TRACE(encoder->name);
        ScriptedKernel &script = *encoder->script;
        enc::Context context(16, 16);
        open(*encoder, context);
        enc::Picture picture(16, 16, {16, 8, 8});
        script.packetData = kBytes;
        script.packetSize = 3;
        script.picType = 1;
        script.dts = 7;
        uint8_t out[32];
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(encoder->frame(context.get(), out, 32, picture.frame()), 3);
        // Three packet bytes followed by 29 untouched 0xEE bytes. Comparing all 32 later also
        // catches a refused packet that was copied in part.
        const std::vector<uint8_t> delivered(out, out + sizeof out);

        for (int32_t size : {33, 64, -1, INT32_MIN}) {
            script.packetSize = size;
            script.picType = 2;
            script.dts = 1000;
            // A new capture for each size, so every refusal must trace exactly one line, naming
            // its own packet size and the limit of 32.
            test::TraceCapture trace;
            EXPECT_EQ(encoder->frame(context.get(), out, 32, picture.frame()), kPacketDoesNotFit) << size;
            EXPECT_EQ(trace.lines(),
                      std::vector<std::string>{test::frame_does_not_fit_line(encoder->kernel, size, 32)});
            EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), delivered) << size;
            const AVFrame *coded = context.get()->coded_frame;
            EXPECT_EQ(coded->pts, 7) << size;
            EXPECT_EQ(coded->pict_type, AV_PICTURE_TYPE_I) << size;
            EXPECT_EQ(coded->key_frame, 1) << size;
        }
        // A packet of exactly the buffer's size still fits.
        script.packetSize = 32;
        EXPECT_EQ(encoder->frame(context.get(), out, 32, picture.frame()), 32);
        EXPECT_EQ(memcmp(out, kBytes, 32), 0);
        encoder->close(context.get());
    }
}

}  // namespace
