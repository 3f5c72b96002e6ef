// The Media Foundation kernel's own time per 1080p picture against the MFT double in its
// cheap mode (no pixel work: a small valid packet per picture), for each input the double
// may take (NV12, whose copy interleaves U and V, and I420) and each class (hardware: async,
// events through Media Foundation's work queue; software: sync), as a ratio to one memcpy of
// the picture in the same run; and the hand-over to the encoder's COM thread timed alone.
//
// What is timed is the whole PushFrame, wall clock (QueryPerformanceCounter): the copy into
// the sample's buffer, the sample and its buffer, the MFT's calls and, for the hardware
// class, its events, and the hand-over to the COM thread and back. The double's own part in
// cheap mode is a small fixed packet, so the figure is the pair's cost plus Media Foundation's
// and a little of the double's: an upper bound of the pair's own. Rounds alternate the
// measures; each round's push median is judged against that round's memcpy median, and the
// median of those ratios is the figure, so that a busy machine's drift cancels.
//   bench/mf/mf.sh [ROUNDS]   (installs the double in the MF prefix and runs this under Wine)
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvidia/session_thread.h"
#include "support/kernel_client.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int32_t kPictureSize = kWidth * kHeight * 3 / 2;
constexpr int kPerRound = 40;

double now_us() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "mf_bench: %s\n", why.c_str());
    exit(1);
}

struct Row {
    const char *name;
    const char *encoder;  // VELOSTRA_MF_ENCODER
    const char *options;  // VELOSTRA_MFDOUBLE
    void *handle = nullptr;
    std::vector<double> push, ratio;
};

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (rounds < 1) die("ROUNDS must be a number above 0");
    const test::KernelClient kernel(KernelLibrary::Nvenc, MF_KERNEL_DIR);
    if (!kernel.loaded()) die("the Media Foundation kernel did not load from " MF_KERNEL_DIR);
    std::vector<uint8_t> source(kPictureSize), target(kPictureSize);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(16 + (i % kWidth + i / kWidth) % 200);
    const test::Params params{kWidth, kHeight, 25, 1, 4000000, 16.0f / 9};
    Row rows[] = {{"hardware NV12", "hardware", "cheap=1,input=nv12"},
                  {"hardware I420", "hardware", "cheap=1,input=i420"},
                  {"software NV12", "software", "cheap=1,input=nv12"},
                  {"software I420", "software", "cheap=1,input=i420"}};
    // Each object takes the double's configuration in force when it is made.
    for (Row &row : rows) {
        _putenv_s("VELOSTRA_MF_ENCODER", row.encoder);
        _putenv_s("VELOSTRA_MFDOUBLE", row.options);
        row.handle = kernel.create();
        if (row.handle == nullptr || kernel.set_params(row.handle, params) != 1)
            die(std::string("the kernel refused 1080p on the double's ") + row.name +
                " (is the double installed in this prefix?)");
    }

    nvidia::SessionThread handOver;
    std::string why;
    if (!handOver.start(why)) die(why);
    int jobs = 0;
    auto emptyJob = [&jobs] { ++jobs; };
    std::vector<double> copy, handOvers;
    int32_t stamp = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> copies;
        for (int i = 0; i < kPerRound; ++i) {
            source[static_cast<size_t>(i)] ^= 1;
            const double start = now_us();
            memcpy(target.data(), source.data(), source.size());
            copies.push_back(now_us() - start);
        }
        const double roundCopy = median(copies);
        copy.push_back(roundCopy);
        std::vector<double> empties;
        for (int i = 0; i < kPerRound; ++i) {
            const double start = now_us();
            handOver.run(emptyJob);
            empties.push_back(now_us() - start);
        }
        handOvers.push_back(median(empties));
        for (Row &row : rows) {
            std::vector<double> pushes;
            for (int i = 0; i < kPerRound; ++i) {
                test::Packet packet;
                source[static_cast<size_t>(i)] ^= 2;
                const double start = now_us();
                const int32_t pushed = kernel.push_in_place(row.handle, source.data(), kPictureSize, stamp++, &packet);
                pushes.push_back(now_us() - start);
                if (pushed != 1 || packet.size <= 0) die(std::string("a picture was refused: ") + row.name);
            }
            row.push.push_back(median(pushes));
            row.ratio.push_back(median(pushes) / roundCopy);
        }
    }
    handOver.stop();
    for (Row &row : rows) kernel.close(row.handle);
    printf("memcpy of one 1080p picture (%d bytes): %.1f us (median of %d rounds of %d)\n", kPictureSize,
           median(copy), rounds, kPerRound);
    printf("one hand-over to a COM thread and back, timed alone: %.1f us\n", median(handOvers));
    for (const Row &row : rows) {
        const auto [low, high] = std::minmax_element(row.ratio.begin(), row.ratio.end());
        printf("%s: PushFrame %.1f us = %.3f memcpy (rounds %.2f to %.2f); less the hand-over %.3f memcpy\n", row.name,
               median(row.push), median(row.ratio), *low, *high,
               (median(row.push) - median(handOvers)) / median(copy));
    }
    return 0;
}
