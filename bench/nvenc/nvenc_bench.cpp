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

#include "driver.h"
#include "encoder.h"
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

// A session of our own on the double, initialised as the kernel initialises its own, to time
// the driver's part of a picture.
struct DriverOnly {
    nvkernel::Driver driver;
    NV_ENC_BUFFER_FORMAT format;
    CUcontext context = nullptr;
    void *session = nullptr;
    NV_ENC_INPUT_PTR input = nullptr;
    NV_ENC_OUTPUT_PTR bitstream = nullptr;

    explicit DriverOnly(NV_ENC_BUFFER_FORMAT format) : format(format) {}

    void open() {
        std::string why;
        if (!driver.load(why)) die(why);
        const nvkernel::CudaCalls &cu = driver.cu;
        CUdevice device = 0;
        if (cu.cuInit(0) != CUDA_SUCCESS || cu.cuDeviceGet(&device, 0) != CUDA_SUCCESS ||
            cu.cuCtxCreate_v2(&context, 0, device) != CUDA_SUCCESS)
            die("no CUDA context on the double");
        NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
        open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
        open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
        open.device = context;
        open.apiVersion = NVENCAPI_VERSION;
        if (driver.nv.nvEncOpenEncodeSessionEx(&open, &session) != NV_ENC_SUCCESS) die("no session on the double");
        uint32_t formats = 0;
        NV_ENC_BUFFER_FORMAT offered[8];
        if (driver.nv.nvEncGetInputFormats(session, NV_ENC_CODEC_H264_GUID, offered, 8, &formats) != NV_ENC_SUCCESS ||
            formats != 1 || offered[0] != format)
            die("the double does not offer the one input format asked for");
        static NV_ENC_PRESET_CONFIG preset{};
        preset.version = NV_ENC_PRESET_CONFIG_VER;
        preset.presetCfg.version = NV_ENC_CONFIG_VER;
        if (driver.nv.nvEncGetEncodePresetConfigEx(session, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID,
                                                   NV_ENC_TUNING_INFO_LOW_LATENCY, &preset) != NV_ENC_SUCCESS)
            die("no preset configuration");
        preset.presetCfg.gopLength = 25;
        preset.presetCfg.frameIntervalP = 1;
        preset.presetCfg.encodeCodecConfig.h264Config.idrPeriod = 25;
        preset.presetCfg.encodeCodecConfig.h264Config.repeatSPSPPS = 1;
        static NV_ENC_INITIALIZE_PARAMS init{};
        init.version = NV_ENC_INITIALIZE_PARAMS_VER;
        init.encodeGUID = NV_ENC_CODEC_H264_GUID;
        init.presetGUID = NV_ENC_PRESET_P4_GUID;
        init.tuningInfo = NV_ENC_TUNING_INFO_LOW_LATENCY;
        init.encodeWidth = kWidth;
        init.encodeHeight = kHeight;
        init.frameRateNum = 25;
        init.frameRateDen = 1;
        init.enablePTD = 1;
        init.encodeConfig = &preset.presetCfg;
        if (driver.nv.nvEncInitializeEncoder(session, &init) != NV_ENC_SUCCESS) die("the double refused 1080p");
        NV_ENC_CREATE_INPUT_BUFFER in{};
        in.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
        in.width = kWidth;
        in.height = kHeight;
        in.bufferFmt = format;
        NV_ENC_CREATE_BITSTREAM_BUFFER out{};
        out.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
        if (driver.nv.nvEncCreateInputBuffer(session, &in) != NV_ENC_SUCCESS ||
            driver.nv.nvEncCreateBitstreamBuffer(session, &out) != NV_ENC_SUCCESS)
            die("no buffers");
        input = in.inputBuffer;
        bitstream = out.bitstreamBuffer;
        CUcontext popped = nullptr;
        cu.cuCtxPopCurrent_v2(&popped);
    }

    // What a PushFrame asks of the driver, without the copies.
    void picture(int32_t stamp) {
        const NV_ENCODE_API_FUNCTION_LIST &nv = driver.nv;
        CUcontext popped = nullptr;
        driver.cu.cuCtxPushCurrent_v2(context);
        NV_ENC_LOCK_INPUT_BUFFER lock{};
        lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
        lock.inputBuffer = input;
        if (nv.nvEncLockInputBuffer(session, &lock) != NV_ENC_SUCCESS) die("lock");
        const uint32_t pitch = lock.pitch;
        nv.nvEncUnlockInputBuffer(session, input);
        static NV_ENC_PIC_PARAMS params;
        params = NV_ENC_PIC_PARAMS{};
        params.version = NV_ENC_PIC_PARAMS_VER;
        params.inputWidth = kWidth;
        params.inputHeight = kHeight;
        params.inputPitch = pitch;
        params.inputBuffer = input;
        params.outputBitstream = bitstream;
        params.bufferFmt = format;
        params.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
        params.inputTimeStamp = static_cast<uint64_t>(stamp);
        if (nv.nvEncEncodePicture(session, &params) != NV_ENC_SUCCESS) die("encode");
        NV_ENC_LOCK_BITSTREAM out{};
        out.version = NV_ENC_LOCK_BITSTREAM_VER;
        out.outputBitstream = bitstream;
        if (nv.nvEncLockBitstream(session, &out) != NV_ENC_SUCCESS) die("lock bitstream");
        nv.nvEncUnlockBitstream(session, bitstream);
        driver.cu.cuCtxPopCurrent_v2(&popped);
    }

    void close() {
        CUcontext popped = nullptr;
        driver.cu.cuCtxPushCurrent_v2(context);
        driver.nv.nvEncDestroyInputBuffer(session, input);
        driver.nv.nvEncDestroyBitstreamBuffer(session, bitstream);
        driver.nv.nvEncDestroyEncoder(session);
        driver.cu.cuCtxPopCurrent_v2(&popped);
        driver.cu.cuCtxDestroy_v2(context);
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
    const test::KernelClient kernel(KernelLibrary::Nvenc, NVENC_KERNEL_DIR);
    if (!kernel.loaded()) die("the NVENC kernel did not load from " NVENC_KERNEL_DIR);
    // The first SupportEncode maps both libraries from disk and keeps them (the driver
    // stays loaded once found); later ones find them there.
    double start = now_us();
    kernel.support();
    const double firstSupport = now_us() - start;
    // The double's control export, through the library the kernel loads.
    nvkernel::os::Library library = nullptr;
    std::string why;
    if ((library = nvkernel::os::load_driver(nvkernel::os::kEncodeLibrary, why)) == nullptr) die(why + ": set LD_LIBRARY_PATH to the driver double's folder");
    auto configure = reinterpret_cast<int (*)(const char *)>(nvkernel::os::symbol(library, "NvDoubleConfigure"));
    if (configure == nullptr || configure("cheap") != 0) die(std::string(nvkernel::os::kEncodeLibrary) + " is not the driver double, or has no cheap mode");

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
        driverOnly.emplace_back(formats[f].format);
        driverOnly.back().open();
    }
    if (configure("cheap,cap=4") != 0) die("the double refused cheap");

    // The hand-over alone: an empty job on a session thread of our own and back.
    nvkernel::SessionThread handOver;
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
