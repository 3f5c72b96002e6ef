// Codec contexts with every field the opens read taken from the input. check_open_limits
// must refuse exactly the time bases without a whole frame rate and the sizes whose buffer
// leaves the 32-bit range; the contexts it passes must derive without overflow (UBSan)
// into records that keep their rules; a refused one must stop the real opens before they
// touch a kernel or the allocator.
#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "encoder/codecs.h"
#include "encoder/encoder_private.h"
#include "kernel/loader.h"
#include "lavc53_testing.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Mostly small values near the interesting edges, sometimes any 32-bit value.
int32_t pick(FuzzedDataProvider &in, int32_t low, int32_t high) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange(low, high) : in.ConsumeIntegral<int32_t>();
}

bool same_float(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" __attribute__((visibility("default"))) void velostra_debug_listener(const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    AVCodecContext ctx = {};
    ctx.width = pick(in, -4, 70000);
    ctx.height = pick(in, -4, 70000);
    if (ctx.height > 0 && in.ConsumeBool())  // a width at the edge of the 32-bit buffer size
        ctx.width = INT_MAX / 3 / ctx.height + in.ConsumeIntegralInRange(-2, 2);
    ctx.time_base = {pick(in, -2, 100000), pick(in, -2, 100000)};
    ctx.gop_size = pick(in, -300, 300);
    ctx.bit_rate = in.ConsumeIntegral<int32_t>();
    ctx.sample_aspect_ratio = {pick(in, -2, 100), pick(in, -2, 100)};

    const AVRational tb = ctx.time_base;
    const bool rateOk = tb.num > 0 && tb.den > 0 && tb.num <= tb.den;
    const bool sizeOk = ctx.width >= 0 && ctx.height >= 0 &&
                        static_cast<__int128>(ctx.width) * ctx.height * 3 <= INT_MAX;
    const OpenLimit limit = check_open_limits(&ctx);
    check(limit == (!rateOk ? OpenLimit::TimeBase : !sizeOk ? OpenLimit::FrameSize : OpenLimit::Ok));

    if (limit != OpenLimit::Ok) {
        std::vector<uint8_t> privateBlock(kPrivateDataSize);
        ctx.priv_data = privateBlock.data();
        lavc53_fail_allocation_after(0);  // still armed afterwards if the open allocated nothing
        check((in.ConsumeBool() ? cuda_encode_init : nvenc_encode_init)(&ctx) == -2);
        void *probe = av_malloc(1);
        check(probe == nullptr);
        lavc53_fail_allocation_after(-1);
        check(kernel_binding(KernelLibrary::Cuda).moduleHandle.load() == nullptr);
        check(kernel_binding(KernelLibrary::Nvenc).moduleHandle.load() == nullptr);
        for (uint8_t byte : privateBlock) check(byte == 0);
        return 0;
    }

    const cuda::KernelParams cudaParams = derive_cuda_params(&ctx);
    const nvenc::KernelParams nvencParams = derive_nvenc_params(&ctx);
    const int32_t rate = cudaParams.nFrameRate;
    // The whole rate den / num, or one less where the reciprocal falls just below it.
    const int32_t whole = tb.den / tb.num;
    check(rate >= 1 && (rate == whole || rate == whole - 1));
    const int32_t interval = ctx.gop_size / rate;
    check(cudaParams.nKeyIntervalSec == (interval > 0 ? interval : 1));
    check(cudaParams.nWidth == ctx.width && cudaParams.nHeight == ctx.height);
    check(cudaParams.nBitRate == ctx.bit_rate && cudaParams.nReserved == 0);
    check(nvencParams.nWidth == cudaParams.nWidth && nvencParams.nHeight == cudaParams.nHeight);
    check(nvencParams.nFrameRate == rate && nvencParams.nKeyIntervalSec == cudaParams.nKeyIntervalSec);
    check(nvencParams.nBitRate == ctx.bit_rate && nvencParams.nReserved == 0);
    const double aspect = (static_cast<double>(ctx.width) / ctx.height) *
                          (static_cast<double>(ctx.sample_aspect_ratio.num) / ctx.sample_aspect_ratio.den);
    check(same_float(nvencParams.fAspect, static_cast<float>(aspect)) ||
          (isnan(nvencParams.fAspect) && isnan(aspect)));

    // The buffer size in 32 bits; real blocks only while small, else the allocation is
    // made to fail so that the size alone is checked.
    const int64_t expectedSize = static_cast<int64_t>(ctx.width) * ctx.height * 3 / 2;
    const bool small = expectedSize <= (1 << 16);
    if (!small) lavc53_fail_allocation_after(0);
    EncoderPrivate priv = {};
    alloc_frame_buffer(&ctx, &priv);
    lavc53_fail_allocation_after(-1);
    check(priv.frameBufferSize == expectedSize);
    if (small) {
        check(priv.frameBuffer != nullptr);
        for (int32_t i = 0; i < priv.frameBufferSize; ++i) check(priv.frameBuffer[i] == 0);
        av_free(priv.frameBuffer);
    } else {
        check(priv.frameBuffer == nullptr);
    }
    return 0;
}
