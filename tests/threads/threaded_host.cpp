// A threaded host on the real libavcodec 53, as transcoders run: it loads the module by
// path from its own folder (the lossless kernels beside it), registers a lock manager and
// runs THREADS threads (default 6). Each opens an "nvenc264" and a "cuda264" instance,
// encodes PICTURES pictures through them in turn, closes them and probes both kernels,
// ROUNDS times, while the other threads do the same at their own pace: opens, closes and
// probes overlap the others' encodes. libavcodec's lock serialises opens and closes; the
// host keeps probes apart from them with a lock of its own (opens and closes share it,
// probes take it alone), which the module asks of a host because a probe empties the
// binding's handle.
//
// Every picture must encode, every packet must carry its own picture (the lossless kernel
// stores each macroblock raw, so a picture painted in one value shows as a run of 256
// bytes of it) and its own time stamp. Exit status 0 when all did, 1 with the first
// failures on standard error otherwise. Usage: threaded_host [THREADS [ROUNDS [PICTURES]]]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "support/lock_manager.h"
#include "support/os.h"

namespace {

constexpr int kWidth = 176;
constexpr int kHeight = 144;
constexpr int kOutputSize = kWidth * kHeight * 2 + 4096;  // I_PCM: about 1.5 bytes per pixel

struct Exports {
    int (*cuda_encode_support)();
    int (*nvenc_encode_support)();
    void (*register_cuda_codec)();
    void (*register_nvenc_codec)();
};

bool load_module(Exports &e) {
    const std::string exe = os::executable_path();
    const std::string path = exe.substr(0, exe.find_last_of(os::kSeparator) + 1) + os::library_file_name("Velostra");
    void *module = os::load_library(path);
    if (!module) {
        fprintf(stderr, "threaded_host: cannot load %s: %s\n", path.c_str(), os::load_error().c_str());
        return false;
    }
    auto symbol = [&](const char *name) { return os::library_symbol(module, name); };
    e.cuda_encode_support = reinterpret_cast<int (*)()>(symbol("cuda_encode_support"));
    e.nvenc_encode_support = reinterpret_cast<int (*)()>(symbol("nvenc_encode_support"));
    e.register_cuda_codec = reinterpret_cast<void (*)()>(symbol("register_cuda_codec"));
    e.register_nvenc_codec = reinterpret_cast<void (*)()>(symbol("register_nvenc_codec"));
    if (!e.cuda_encode_support || !e.nvenc_encode_support || !e.register_cuda_codec || !e.register_nvenc_codec) {
        fprintf(stderr, "threaded_host: %s lacks an export\n", path.c_str());
        return false;
    }
    return true;
}

Exports exports;
std::shared_mutex probesApart;  // opens and closes share it; a probe holds it alone
std::mutex reportLock;
std::atomic<int> failures{0};
std::atomic<long> picturesEncoded{0};

void fail(const std::string &message) {
    std::lock_guard<std::mutex> hold(reportLock);
    if (failures.fetch_add(1) < 20) fprintf(stderr, "threaded_host: %s\n", message.c_str());
}

// The longest run of value in bytes.
int longest_run(const uint8_t *bytes, int size, uint8_t value) {
    int best = 0, run = 0;
    for (int i = 0; i < size; ++i) {
        run = bytes[i] == value ? run + 1 : 0;
        if (run > best) best = run;
    }
    return best;
}

class Instance {
public:
    Instance(const char *name) : name_(name), output_(kOutputSize) {
        avcodec_get_frame_defaults(&frame_);
        avpicture_alloc(&picture_, PIX_FMT_YUV420P, kWidth, kHeight);
        for (int p = 0; p < 3; ++p) {
            frame_.data[p] = picture_.data[p];
            frame_.linesize[p] = picture_.linesize[p];
        }
        AVCodec *codec = avcodec_find_encoder_by_name(name);
        if (!codec) return;
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->width = kWidth;
        ctx_->height = kHeight;
        ctx_->pix_fmt = PIX_FMT_YUV420P;
        ctx_->time_base = AVRational{1, 25};
        ctx_->gop_size = 25;
        std::shared_lock<std::shared_mutex> hold(probesApart);
        opened_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    }
    ~Instance() {
        if (opened_) {
            std::shared_lock<std::shared_mutex> hold(probesApart);
            avcodec_close(ctx_);
        }
        av_free(ctx_);
        avpicture_free(&picture_);
    }
    bool opened() const { return opened_; }

    // Encodes one picture painted in value with time stamp pts, and checks what comes back.
    void encode(uint8_t value, int64_t pts, const std::string &where) {
        memset(picture_.data[0], value, kWidth * kHeight);
        memset(picture_.data[1], 128, kWidth * kHeight / 4);
        memset(picture_.data[2], 128, kWidth * kHeight / 4);
        frame_.pts = pts;
        const int size = avcodec_encode_video(ctx_, output_.data(), kOutputSize, &frame_);
        if (size <= 0) return fail(where + ": " + name_ + " encode gave " + std::to_string(size));
        picturesEncoded.fetch_add(1, std::memory_order_relaxed);
        if (ctx_->coded_frame->pts != pts)
            fail(where + ": " + name_ + " packet has pts " + std::to_string(ctx_->coded_frame->pts) +
                 ", pushed " + std::to_string(pts));
        if (longest_run(output_.data(), size, value) < 256)
            fail(where + ": " + name_ + " packet does not hold the picture painted " + std::to_string(value));
    }

private:
    std::string name_;
    AVCodecContext *ctx_ = nullptr;
    AVFrame frame_;
    AVPicture picture_ = {};
    std::vector<uint8_t> output_;
    bool opened_ = false;
};

void probe_both(const std::string &where) {
    std::unique_lock<std::shared_mutex> hold(probesApart);
    const int cuda = exports.cuda_encode_support(), nvenc = exports.nvenc_encode_support();
    if (cuda != 1 || nvenc != 1)
        fail(where + ": probes gave cuda " + std::to_string(cuda) + ", nvenc " + std::to_string(nvenc));
}

void run_thread(int thread, int rounds, int pictures) {
    // Hosts that register from each worker find the encoders already there.
    exports.register_nvenc_codec();
    exports.register_cuda_codec();
    for (int round = 0; round < rounds; ++round) {
        const std::string where = "thread " + std::to_string(thread) + " round " + std::to_string(round);
        {
            Instance nvenc("nvenc264"), cuda("cuda264");
            if (!nvenc.opened() || !cuda.opened()) {
                fail(where + ": open failed");
                continue;
            }
            // Threads are out of step by a few pictures each, so that every open and close
            // lands among the others' encodes.
            const int count = pictures + thread * 3;
            for (int i = 0; i < count; ++i) {
                const int64_t pts = (int64_t)thread * 1000000 + round * 1000 + i;
                // 16..235, different for each thread, round, picture and instance.
                const uint8_t value = static_cast<uint8_t>(16 + (thread * 37 + round * 11 + i * 2) % 218);
                nvenc.encode(value, pts, where);
                cuda.encode(static_cast<uint8_t>(value + 1), pts, where);
            }
        }
        probe_both(where);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 6;
    const int rounds = argc > 2 ? atoi(argv[2]) : 6;
    const int pictures = argc > 3 ? atoi(argv[3]) : 20;
    if (threads < 1 || rounds < 1 || pictures < 1) {
        fprintf(stderr, "usage: threaded_host [THREADS [ROUNDS [PICTURES]]]\n");
        return 2;
    }
    if (!load_module(exports)) return 1;
    if (av_lockmgr_register(lavc_lock_manager) != 0) {
        fprintf(stderr, "threaded_host: av_lockmgr_register failed\n");
        return 1;
    }
    avcodec_register_all();
    probe_both("before the threads");
    exports.register_cuda_codec();
    exports.register_nvenc_codec();

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(run_thread, t, rounds, pictures);
    for (std::thread &w : workers) w.join();

    long expected = 0;
    for (int t = 0; t < threads; ++t) expected += 2L * rounds * (pictures + t * 3);
    const unsigned version = avcodec_version();
    printf("threaded_host: %d threads, %d rounds: %ld of %ld pictures encoded, %d failures (libavcodec %u.%u.%u)\n",
           threads, rounds, picturesEncoded.load(), expected, failures.load(), version >> 16, (version >> 8) & 255,
           version & 255);
    av_lockmgr_register(nullptr);
    return failures.load() == 0 && picturesEncoded.load() == expected ? 0 : 1;
}
