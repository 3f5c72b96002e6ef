// The encode callbacks of both encoders with a stand-in PushFrame bound in the kernel's
// slot: the picture's pts, the kernel's result and packet, the host's buffer size and the
// coded picture's earlier state all come from the input. The host's buffer and the
// kernel's bytes are allocated exactly, and every outcome is checked against the rules.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include <vector>

#include "encoder/codecs.h"
#include "encoder/encode_frame.h"
#include "kernel/loader.h"

namespace {

// Shared by the scripted kernel and the checks: the input fills result, size, picType, dts and
// bytes before the encode call, and push_frame records the remaining fields during it.
struct KernelAnswer {
    int32_t result, size, picType, dts;
    const uint8_t *bytes;
    int calls;
    int32_t timeStamp;
    const uint8_t *picture;
    int32_t pictureSize;
} answer;

// A template because each encoder passes its own packet type; the field names match, so one body
// serves both.
template <typename Packet>
int32_t push_frame(void *, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) {
    answer.calls++;
    answer.timeStamp = timeStamp;
    answer.picture = picture;
    answer.pictureSize = size;
    // On a zero or negative result the packet is left unwritten, so a callback that read it anyway
    // would be using its own leftovers.
    if (answer.result > 0) {
        packet->pBuffer = answer.bytes;
        packet->nBufSize = answer.size;
        packet->nPicType = answer.picType;
        packet->nDts = answer.dts;
    }
    return answer.result;
}

int traceLines = 0;

// Traps rather than asserts, so a broken rule still stops the run when NDEBUG is defined.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void velostra_debug_listener(const char *) { traceLines++; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The slot holds an untyped entry point, so each instantiation must match the packet type of
    // the library it is bound to; a mix-up would compile.
    kernel_binding(KernelLibrary::Cuda).slots[kPushFrame] =
        reinterpret_cast<platform::EntryPoint>(push_frame<cuda::KernelPacket>);
    kernel_binding(KernelLibrary::Nvenc).slots[kPushFrame] =
        reinterpret_cast<platform::EntryPoint>(push_frame<nvenc::KernelPacket>);

    // The order of the Consume calls gives the input bytes their meaning; reordering them changes
    // what a saved input tests.
    FuzzedDataProvider in(data, size);
    const bool nvenc = in.ConsumeBool();
    AVCodecContext ctx = {};
    ctx.width = in.ConsumeIntegralInRange(0, 8);
    ctx.height = in.ConsumeIntegralInRange(0, 8);
    ctx.time_base = {1, 25};
    ctx.pix_fmt = in.ConsumeIntegralInRange(0, 15) == 0 ? PIX_FMT_NV12 : PIX_FMT_YUV420P;
    check(check_open_limits(&ctx) == OpenLimit::Ok);
    // The vector zeroes and owns the private block, but not the frame buffer allocated into it,
    // which is freed separately at the end.
    std::vector<uint8_t> privateBlock(kPrivateDataSize);
    ctx.priv_data = privateBlock.data();
    EncoderPrivate *priv = encoder_private(&ctx);
    alloc_frame_buffer(&ctx, priv);
    check(priv->frameBuffer != nullptr);
    publish_coded_picture(&ctx, priv);
    if (in.ConsumeBool()) {  // an earlier packet's outcome
        priv->codedPicture.key_frame = in.ConsumeIntegralInRange(0, 1);
        priv->codedPicture.pict_type = static_cast<AVPictureType>(in.ConsumeIntegralInRange(0, 3));
        priv->codedPicture.pts = in.ConsumeIntegral<int32_t>();
    }
    const AVFrame before = priv->codedPicture;

    // A tightly packed picture of the context's size.
    const int w = ctx.width, h = ctx.height;
    // Chroma is sized w * h / 4, not (w / 2) * (h / 2), because with these strides planes are
    // copied as whole blocks: a 3x3 picture needs 2 bytes, not 1.
    std::vector<uint8_t> luma(static_cast<size_t>(w * h), 0x10), chroma(static_cast<size_t>(w * h / 4), 0x80);
    AVFrame picture = {};
    picture.data[0] = luma.data();
    picture.data[1] = picture.data[2] = chroma.data();
    picture.linesize[0] = w;
    picture.linesize[1] = picture.linesize[2] = w / 2;
    picture.pts = in.ConsumeIntegral<int64_t>();
    const bool withPicture = in.ConsumeIntegralInRange(0, 15) != 0;

    answer = {};
    answer.result = in.ConsumeBool() ? 1 : in.ConsumeIntegral<int32_t>();
    // Sizes up to 600 exceed the largest host buffer of 512, so packets that are too large but
    // have real bytes also occur.
    answer.size = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 600) : in.ConsumeIntegral<int32_t>();
    answer.picType = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 4) : in.ConsumeIntegral<int32_t>();
    answer.dts = in.ConsumeIntegral<int32_t>();
    // The kernel's bytes, exactly as many as it reports (a reported size beyond what is
    // ever delivered gets none: reading them would be the fault).
    const int bufSize = in.ConsumeIntegralInRange(0, 512);
    std::vector<uint8_t> kernelBytes;
    if (answer.size > 0 && answer.size <= 600) {
        kernelBytes = in.ConsumeBytes<uint8_t>(static_cast<size_t>(answer.size));
        kernelBytes.resize(static_cast<size_t>(answer.size), 0x5C);
    }
    answer.bytes = kernelBytes.empty() ? nullptr : kernelBytes.data();
    std::vector<uint8_t> buf(static_cast<size_t>(bufSize));
    // A pattern that varies with position makes a stray write into the host's buffer visible.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i ^ 0xA5);
    const std::vector<uint8_t> bufBefore = buf;

    traceLines = 0;
    auto encode = nvenc ? nvenc_encode_frame : cuda_encode_frame;
    const int result = encode(&ctx, buf.data(), bufSize, withPicture ? &picture : nullptr);

    const bool pushed = withPicture && ctx.pix_fmt == PIX_FMT_YUV420P;
    check(answer.calls == (pushed ? 1 : 0));
    check(traceLines == (pushed ? 1 : 0));
    const AVFrame &coded = priv->codedPicture;
    bool delivered = false;
    if (!withPicture) {
        // A missing picture takes precedence over a wrong pixel format: the result is 0 even for
        // NV12.
        check(result == 0);
    } else if (!pushed) {
        check(result == -1);
    } else {
        // The kernel gets the low 32 bits of pts: 4294967301 (2^32 + 5) arrives as 5, and -1 stays
        // -1.
        check(answer.timeStamp == static_cast<int32_t>(static_cast<uint64_t>(picture.pts) & 0xFFFFFFFFu));
        check(answer.picture == priv->frameBuffer && answer.pictureSize == priv->frameBufferSize);
        if (answer.result <= 0) {
            check(result == -5);
        } else if (answer.size == 0) {
            // An empty packet is a success that delivers nothing, so the coded picture must stay
            // as it was.
            check(result == 0);
        } else if (answer.size < 0 || answer.size > bufSize) {
            // The limit is inclusive: with a 100-byte buffer, 100 bytes are delivered and 101 are
            // refused.
            check(result == kPacketDoesNotFit);
        } else {
            delivered = true;
            check(result == answer.size);
            check(memcmp(buf.data(), kernelBytes.data(), static_cast<size_t>(answer.size)) == 0);
            check(memcmp(buf.data() + answer.size, bufBefore.data() + answer.size,
                         static_cast<size_t>(bufSize - answer.size)) == 0);
            check(coded.pts == answer.dts);
            // Types 1 to 3 replace the coded picture's type, and only 1 marks a key frame; 0 or 4
            // keeps both earlier values, though pts still changes.
            bool known = answer.picType >= 1 && answer.picType <= 3;
            check(coded.pict_type == (known ? answer.picType : before.pict_type));
            check(coded.key_frame == (known ? (answer.picType == 1 ? 1 : 0) : before.key_frame));
        }
    }
    // Delivery is all or nothing: every other outcome leaves both the host's buffer and the coded
    // picture untouched.
    if (!delivered) {
        check(buf == bufBefore);
        check(coded.pts == before.pts && coded.pict_type == before.pict_type && coded.key_frame == before.key_frame);
    }
    check(ctx.coded_frame == &priv->codedPicture);
    av_free(priv->frameBuffer);
    return 0;
}
