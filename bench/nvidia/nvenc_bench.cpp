// The NVENC kernel's own time per 1080p picture, for each input format the driver may offer
// (NV12, whose copy interleaves U and V, and IYUV), against the driver double in its cheapest
// mode (it takes the picture and returns a small fixed packet), as a ratio to one memcpy of
// the picture in the same run; and the cost of one SupportEncode.
//
// The kernel's own time is a PushFrame less the driver's part of it: the same driver calls
// (lock, unlock, encode, lock and unlock the bitstream) made here on a session of our own,
// on this thread, without the copy. A PushFrame hands its work to the encoder's session
// thread and waits, so the times are the CPU time of the whole process (both threads, the
// hand-over's system calls and switches included); the wall clock of a PushFrame is printed
// beside it, which adds the session thread's wake-up on a busy machine. Rounds alternate the
// measures; the kernel's own time is judged per round against that round's memcpy, and the
// median of those ratios is the figure, so that a busy machine's drift between rounds
// cancels; the medians of the times are printed too.
//   LD_LIBRARY_PATH=<the double's folder> nvenc_bench [ROUNDS]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_client.h"
#include "session_thread.h"
#include "support/kernel_client.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int32_t kPictureSize = kWidth * kHeight * 3 / 2;
constexpr int kPerRound = 40;

double clock_us(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}
double now_us() { return clock_us(CLOCK_PROCESS_CPUTIME_ID); }
double wall_us() { return clock_us(CLOCK_MONOTONIC); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "nvenc_bench: %s\n", why.c_str());
    exit(1);
}

// A session of our own on the double, opened as the double's own tests open theirs, to time
// the driver's part of a picture.
struct DriverOnly {
    nvdouble_test::Encoder encoder;

    DriverOnly(nvdouble_test::Api &api, NV_ENC_BUFFER_FORMAT format) : encoder(api) { encoder.format = format; }

    void open() {
        const std::string why = encoder.start(kWidth, kHeight, 25, 25, true);
        if (!why.empty()) die("no 1080p session of our own on the double: " + why);
    }

    // What a PushFrame asks of the driver, without the copies.
    void picture(int32_t stamp) {
        nvdouble_test::Api &api = encoder.api;
        void *session = encoder.session;
        CUcontext popped = nullptr;
        api.cu.ctxPush(encoder.context);
        NV_ENC_LOCK_INPUT_BUFFER lock{};
        lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
        lock.inputBuffer = encoder.input;
        if (api.nv.nvEncLockInputBuffer(session, &lock) != NV_ENC_SUCCESS) die("lock");
        const uint32_t pitch = lock.pitch;
        api.nv.nvEncUnlockInputBuffer(session, encoder.input);
        static NV_ENC_PIC_PARAMS params;
        params = encoder.pic_params(static_cast<uint64_t>(stamp));
        params.inputPitch = pitch;
        if (api.nv.nvEncEncodePicture(session, &params) != NV_ENC_SUCCESS) die("encode");
        NV_ENC_LOCK_BITSTREAM out{};
        out.version = NV_ENC_LOCK_BITSTREAM_VER;
        out.outputBitstream = encoder.output;
        if (api.nv.nvEncLockBitstream(session, &out) != NV_ENC_SUCCESS) die("lock bitstream");
        api.nv.nvEncUnlockBitstream(session, encoder.output);
        api.cu.ctxPop(&popped);
    }

    void close() {
        const std::string why = encoder.close();
        if (!why.empty()) die(why);
    }
};

struct Format {
    const char *name;
    const char *options;  // the double's
    NV_ENC_BUFFER_FORMAT format;
    std::vector<double> push, wall, driver, own, ratio;
};

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (rounds < 1) die("ROUNDS must be a number above 0");
    // The kernel as built, loaded as the module loads it.
    const test::KernelClient kernel(KernelLibrary::Nvenc, NVIDIA_KERNEL_DIR);
    if (!kernel.loaded()) die("the NVENC kernel did not load from " NVIDIA_KERNEL_DIR);
    // The first SupportEncode maps both libraries from disk and keeps them (the driver
    // stays loaded once found); later ones find them there.
    double start = now_us();
    kernel.support();
    const double firstSupport = now_us() - start;
    // The double as the kernel loads it, with its control exports.
    nvdouble_test::Api api;
    std::string why = api.start();
    if (!why.empty()) die(why + ": set LD_LIBRARY_PATH to the driver double's folder");
    auto configure = [&api](const char *options) { return api.driver.configure(options); };
    if (configure("cheap") != 0) die("the driver double has no cheap mode");

    std::vector<uint8_t> source(kPictureSize), target(kPictureSize);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(16 + (i % kWidth + i / kWidth) % 200);
    const test::Params params{kWidth, kHeight, 25, 1, 4000000, 16.0f / 9};
    Format formats[] = {{"NV12", "cheap,cap=4,formats=nv12", NV_ENC_BUFFER_FORMAT_NV12, {}, {}, {}, {}, {}},
                        {"IYUV", "cheap,cap=4,formats=iyuv", NV_ENC_BUFFER_FORMAT_IYUV, {}, {}, {}, {}, {}}};
    // One encoder and one session of our own per format, all open at once: the format is
    // chosen when a session is opened.
    void *encoders[2] = {};
    std::vector<DriverOnly> driverOnly;
    driverOnly.reserve(2);
    for (int f = 0; f < 2; ++f) {
        if (configure(formats[f].options) != 0) die("the double refused " + std::string(formats[f].options));
        encoders[f] = kernel.create();
        if (encoders[f] == nullptr || kernel.set_params(encoders[f], params) != 1)
            die(std::string("the kernel refused 1080p in ") + formats[f].name);
        driverOnly.emplace_back(api, formats[f].format);
        driverOnly.back().open();
    }
    if (configure("cheap,cap=4") != 0) die("the double refused cheap");

    // The hand-over alone: an empty job on a session thread of our own and back.
    nvidia::SessionThread handOver;
    if (!handOver.start(why)) die(why);
    int jobs = 0;
    auto emptyJob = [&jobs] { ++jobs; };
    std::vector<double> copy, support, handOvers;
    int32_t stamp = 0;
    for (int round = 0; round < rounds; ++round) {
        start = now_us();
        for (int i = 0; i < kPerRound; ++i) {
            memcpy(target.data(), source.data(), kPictureSize);
            asm volatile("" : : "r"(target.data()) : "memory");
        }
        copy.push_back((now_us() - start) / kPerRound);
        for (int f = 0; f < 2; ++f) {
            Format &format = formats[f];
            start = now_us();
            const double wallStart = wall_us();
            for (int i = 0; i < kPerRound; ++i) {
                test::Packet packet;
                if (kernel.push_in_place(encoders[f], source.data(), kPictureSize, stamp++, &packet) != 1)
                    die("PushFrame refused");
            }
            format.push.push_back((now_us() - start) / kPerRound);
            format.wall.push_back((wall_us() - wallStart) / kPerRound);
            start = now_us();
            for (int i = 0; i < kPerRound; ++i) driverOnly[f].picture(stamp++);
            format.driver.push_back((now_us() - start) / kPerRound);
            format.own.push_back(format.push.back() - format.driver.back());
            format.ratio.push_back(format.own.back() / copy.back());
        }
        start = now_us();
        for (int i = 0; i < 4; ++i) kernel.support();
        support.push_back((now_us() - start) / 4);
        start = now_us();
        for (int i = 0; i < kPerRound; ++i) handOver.run(emptyJob);
        handOvers.push_back((now_us() - start) / kPerRound);
    }
    for (int f = 0; f < 2; ++f) {
        driverOnly[f].close();
        kernel.close(encoders[f]);
    }

    printf("1080p picture (%d bytes), medians of %d rounds of %d, CPU time of the process:\n", kPictureSize, rounds,
           kPerRound);
    printf("  memcpy of the picture           %8.1f us\n", median(copy));
    bool within = true;
    for (const Format &format : formats) {
        // Each round's ratio to the memcpy of the same round: a busy machine's drift cancels.
        const double ratio = median(format.ratio);
        within = within && ratio <= 1.3;
        printf("  %s: NVENC_PushFrame           %8.1f us (wall clock %.1f us)\n", format.name, median(format.push),
               median(format.wall));
        printf("        the driver double's part  %8.1f us (cheap mode: the same calls without the copy)\n",
               median(format.driver));
        printf("        the kernel's own          %8.1f us; per round %.3f of the memcpy (target <= 1.3)\n",
               median(format.own), ratio);
    }
    printf("  of which the hand-over to the session thread and back %.1f us (an empty job, timed alone)\n",
           median(handOvers));
    printf("NVENC_SupportEncode               %8.1f us per call (session and context; the driver stays loaded)\n",
           median(support));
    printf("  its first call                  %8.1f us (both libraries mapped from disk)\n", firstSupport);
    return within ? 0 : 2;
}
