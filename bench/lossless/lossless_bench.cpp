// Pictures per second at 1080p: the kernels' PushFrame against memcpy of the same
// 3,110,400 bytes, for content without zeros (the usual case) and for the worst case,
// all zeros, where every second byte needs an emulation prevention byte.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "support/kernel_client.h"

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

// Loaded from the build's kernels, as the module loads them.
const test::KernelClient &kernel(KernelLibrary which) {
    static const test::KernelClient cuda(KernelLibrary::Cuda, LOSSLESS_KERNEL_DIR);
    static const test::KernelClient nvenc(KernelLibrary::Nvenc, LOSSLESS_KERNEL_DIR);
    return which == KernelLibrary::Cuda ? cuda : nvenc;
}

// One encoder at 1080p fed the same picture; the packet is read in place, not copied.
void push_frames(benchmark::State &state, KernelLibrary which, int content, bool countOut) {
    state.SetLabel(content_name(content));
    const test::KernelClient &client = kernel(which);
    if (!client.loaded()) {
        state.SkipWithError("the kernel did not load");
        return;
    }
    std::vector<uint8_t> source = picture(content);
    void *encoder = client.create();
    const test::Params params = {kWidth, kHeight, 25, 1, 0, 16.0f / 9.0f};
    if (!encoder || client.set_params(encoder, params) != 1) {
        state.SkipWithError("the kernel refused 1080p");
        client.close(encoder);
        return;
    }
    int64_t outBytes = 0;
    int32_t stamp = 0;
    for (auto _ : state) {
        test::Packet packet;
        if (client.push_in_place(encoder, source.data(), kPictureSize, stamp++, &packet) != 1) {
            state.SkipWithError("PushFrame refused");
            break;
        }
        benchmark::DoNotOptimize(packet.data);
        outBytes += packet.size;
    }
    client.close(encoder);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(kPictureSize));
    if (countOut) {
        state.counters["out_bytes"] =
            benchmark::Counter(double(outBytes) / double(state.iterations() ? state.iterations() : 1));
    }
}

void BM_CudaPushFrame(benchmark::State &state) { push_frames(state, KernelLibrary::Cuda, int(state.range(0)), true); }
BENCHMARK(BM_CudaPushFrame)->Name("Cuda_PushFrame_1080p")->Arg(kCamera)->Arg(kNoise)->Arg(kZero)
    ->Unit(benchmark::kMicrosecond);

void BM_NvencPushFrame(benchmark::State &state) { push_frames(state, KernelLibrary::Nvenc, kCamera, false); }
BENCHMARK(BM_NvencPushFrame)->Name("NVENC_PushFrame_1080p")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
