// Pictures per second at 1080p: the kernels' PushFrame against memcpy of the same
// 3,110,400 bytes, for content without zeros (the usual case) and for the worst case,
// all zeros, where every second byte needs an emulation prevention byte.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "velostra/cuda_kernel.h"
#include "velostra/nvenc_kernel.h"

extern "C" {
void *Cuda_CreateEncoder(void);
int32_t Cuda_SetParameter(void *, cuda::KernelParams *);
int32_t Cuda_PushFrame(void *, uint8_t *, int32_t, int32_t, cuda::KernelPacket *);
int32_t Cuda_CloseEncode(void *);
void *NVENC_CreateEncoder(void);
int32_t NVENC_SetParams(void *, nvenc::KernelParams *);
int32_t NVENC_PushFrame(void *, uint8_t *, int32_t, int32_t, nvenc::KernelPacket *);
int32_t NVENC_CloseEncoder(void *);
}

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int32_t kPictureSize = kWidth * kHeight * 3 / 2;

enum Content { kCamera = 0, kNoise = 1, kZero = 2 };

std::vector<uint8_t> picture(int content) {
    std::vector<uint8_t> p(kPictureSize);
    uint32_t state = 12345;
    for (size_t i = 0; i < p.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const size_t x = i % kWidth, y = i / kWidth;
        switch (content) {
            case kCamera: p[i] = uint8_t(16 + (x + y) % 200 + (state >> 30)); break;  // smooth, no zeros
            case kNoise: p[i] = uint8_t(state >> 24); break;                            // a zero in 256
            default: p[i] = 0; break;
        }
    }
    return p;
}

const char *content_name(int content) {
    static const char *const names[] = {"smooth", "noise", "zeros"};
    return names[content];
}

void BM_Memcpy(benchmark::State &state) {
    std::vector<uint8_t> source = picture(kCamera), target(kPictureSize);
    for (auto _ : state) {
        memcpy(target.data(), source.data(), kPictureSize);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(kPictureSize));
}
BENCHMARK(BM_Memcpy)->Name("memcpy_1080p")->Unit(benchmark::kMicrosecond);

void BM_CudaPushFrame(benchmark::State &state) {
    const int content = int(state.range(0));
    state.SetLabel(content_name(content));
    std::vector<uint8_t> source = picture(content);
    void *encoder = Cuda_CreateEncoder();
    cuda::KernelParams params = {kWidth, kHeight, 25, 1, 0, 0};
    if (!encoder || Cuda_SetParameter(encoder, &params) != 1) {
        state.SkipWithError("the kernel refused 1080p");
        Cuda_CloseEncode(encoder);
        return;
    }
    int64_t outBytes = 0;
    int32_t stamp = 0;
    for (auto _ : state) {
        cuda::KernelPacket packet = {};
        if (Cuda_PushFrame(encoder, source.data(), kPictureSize, stamp++, &packet) != 1) {
            state.SkipWithError("PushFrame refused");
            break;
        }
        benchmark::DoNotOptimize(packet.pBuffer);
        outBytes += packet.nBufSize;
    }
    Cuda_CloseEncode(encoder);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(kPictureSize));
    state.counters["out_bytes"] = benchmark::Counter(double(outBytes) / double(state.iterations() ? state.iterations() : 1));
}
BENCHMARK(BM_CudaPushFrame)->Name("Cuda_PushFrame_1080p")->Arg(kCamera)->Arg(kNoise)->Arg(kZero)
    ->Unit(benchmark::kMicrosecond);

void BM_NvencPushFrame(benchmark::State &state) {
    std::vector<uint8_t> source = picture(kCamera);
    state.SetLabel(content_name(kCamera));
    void *encoder = NVENC_CreateEncoder();
    nvenc::KernelParams params = {kWidth, kHeight, 25, 1, 0, 0, 16.0f / 9.0f};
    if (!encoder || NVENC_SetParams(encoder, &params) != 1) {
        state.SkipWithError("the kernel refused 1080p");
        NVENC_CloseEncoder(encoder);
        return;
    }
    int32_t stamp = 0;
    for (auto _ : state) {
        nvenc::KernelPacket packet = {};
        if (NVENC_PushFrame(encoder, source.data(), kPictureSize, stamp++, &packet) != 1) {
            state.SkipWithError("PushFrame refused");
            break;
        }
        benchmark::DoNotOptimize(packet.pBuffer);
    }
    NVENC_CloseEncoder(encoder);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(kPictureSize));
}
BENCHMARK(BM_NvencPushFrame)->Name("NVENC_PushFrame_1080p")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
