// The module's own time per 1920x1080 picture, as a host sees it: avcodec_encode_video
// through each encoder over scripted kernels that answer at once with a 50,000-byte packet,
// so what is left is the module's copy of the picture into its staging buffer, its trace
// line and the delivery of the packet; and the two copies alone on the same buffers.
// One line per encoder, medians in microseconds:
//   nvenc264 call 812.3 copies 790.1
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "encode_rig.h"

namespace {

constexpr int kWarmUp = 20;
constexpr int kCalls = 300;

template <typename Fn>
double median_us(Fn &&fn) {
    std::vector<double> times;
    times.reserve(kCalls);
    for (int i = 0; i < kWarmUp + kCalls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!fn()) return -1;
        const auto end = std::chrono::steady_clock::now();
        if (i >= kWarmUp) times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    bench::prepare();
    int status = 0;
    for (const char *codec : {"nvenc264", "cuda264"}) {
        bench::Session session;
        if (!session.open(codec)) return 1;
        const double call = median_us([&] { return session.encode_video() == bench::kPacketSize; });
        const double copies = median_us([&] {
            session.copy_as_encode_does();
            return true;
        });
        if (call < 0) {
            fprintf(stderr, "%s: an encode call did not deliver the packet\n", codec);
            status = 1;
            continue;
        }
        printf("%s call %.1f copies %.1f\n", codec, call, copies);
    }
    return status;
}
