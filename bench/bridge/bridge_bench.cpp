// The bridge's own cost per 1080p picture: NVENC_PushFrame through the bridge less the same
// call on the lossless kernel in-process (what the helper hosts), in rounds that alternate
// the two and a memcpy of the picture, back to back; medians of the rounds. The lossless
// kernel's packet is as large as the picture, so the helper's copy of it into the section is
// a second picture-sized copy here that a compressing kernel's small packets do not make.
// Also the round trip's median and 99th percentile, and one SupportEncode through the bridge.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/kernel_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080, kSize = kWidth * kHeight * 3 / 2;
constexpr int kRounds = 21, kPerRound = 20;

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
double percentile99(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

}  // namespace

int main() {
    test::KernelClient direct(KernelLibrary::Nvenc, LOSSLESS_DIR), bridged(KernelLibrary::Nvenc, BRIDGE_DIR);
    if (!direct.loaded() || !bridged.loaded()) {
        fprintf(stderr, "bridge_bench: the kernels did not load\n");
        return 1;
    }
    std::vector<uint8_t> picture(kSize), target(kSize);
    for (int i = 0; i < kSize; ++i) picture[i] = uint8_t(16 + (i % kWidth + i / kWidth) % 200);
    const test::Params params{kWidth, kHeight, 25, 1, 0, 16.0f / 9.0f};
    test::Session inProcess(direct), throughBridge(bridged);
    if (direct.set_params(inProcess.handle(), params) != 1 || bridged.set_params(throughBridge.handle(), params) != 1) {
        fprintf(stderr, "bridge_bench: 1080p refused\n");
        return 1;
    }
    std::vector<double> copies, kernel, bridge, trips;
    int32_t stamp = 0;
    for (int round = -1; round < kRounds; ++round) {  // round -1 warms up
        test::Packet packet;
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kPerRound; ++i) {
            memcpy(target.data(), picture.data(), kSize);
            asm volatile("" ::"r"(target.data()) : "memory");
        }
        const double copy = us_since(start) / kPerRound;
        start = Clock::now();
        for (int i = 0; i < kPerRound; ++i) direct.push_in_place(inProcess.handle(), picture.data(), kSize, stamp++, &packet);
        const double own = us_since(start) / kPerRound;
        start = Clock::now();
        for (int i = 0; i < kPerRound; ++i) {
            const Clock::time_point one = Clock::now();
            if (bridged.push_in_place(throughBridge.handle(), picture.data(), kSize, stamp++, &packet) != 1) {
                fprintf(stderr, "bridge_bench: PushFrame refused\n");
                return 1;
            }
            if (round >= 0) trips.push_back(us_since(one));
        }
        const double through = us_since(start) / kPerRound;
        if (round < 0) continue;
        copies.push_back(copy);
        kernel.push_back(own);
        bridge.push_back(through - own);
    }
    std::vector<double> supports;
    for (int i = 0; i < 21; ++i) {
        const Clock::time_point start = Clock::now();
        bridged.support();
        supports.push_back(us_since(start));
    }
    const double copy = median(copies), cost = median(bridge);
    printf("memcpy of one 1080p picture      %8.1f us\n", copy);
    printf("lossless PushFrame in-process    %8.1f us\n", median(kernel));
    printf("the bridge's own cost            %8.1f us  = %.2f memcpy (the picture in, the packet out)\n", cost,
           cost / copy);
    printf("PushFrame through the bridge     median %.1f us, p99 %.1f us (%zu calls back to back)\n",
           median(trips), percentile99(trips), trips.size());
    printf("SupportEncode through the bridge median %.1f us (a helper started and ended)\n", median(supports));
    return 0;
}
