// N encoders in one process, each on a thread of its own: the host side of bench/threads.
//
//   threads_bench N CLIP.y4m BITRATE GOP [OUT.264]
//
// Loads the module from its own folder (the x264 kernels beside it) into the real
// libavcodec, registers a lock manager, opens N "nvenc264" instances of the clip's size,
// rate and aspect, and lets each thread read the clip from its own file handle, as a separate
// x264 process would, and encode every picture. The first instance's stream goes to OUT
// when given. Prints the pictures, the bytes and the wall time of the encoding threads.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

int fail(const std::string &message) {
    fprintf(stderr, "threads_bench: %s\n", message.c_str());
    return 1;
}

// The module beside the program, loaded once.
void *module_symbol(const char *name) {
    static void *module = [] {
        const std::string exe = os::executable_path();
        const std::string folder = exe.substr(0, exe.find_last_of(os::kSeparator) + 1);
        return os::load_library(folder + os::library_file_name("Velostra"));
    }();
    return module ? os::library_symbol(module, name) : nullptr;
}

// The header of an 8-bit 4:2:0 Y4M clip: size, rate and sample aspect ratio.
struct Clip {
    int width = 0, height = 0;
    AVRational rate = {25, 1}, aspect = {0, 1};
};
bool read_header(FILE *file, Clip &clip) {
    char line[256];
    if (!fgets(line, sizeof line, file) || strncmp(line, "YUV4MPEG2 ", 10) != 0) return false;
    for (char *tag = strtok(line + 10, " \n"); tag; tag = strtok(nullptr, " \n")) {
        if (tag[0] == 'W') clip.width = atoi(tag + 1);
        if (tag[0] == 'H') clip.height = atoi(tag + 1);
        if (tag[0] == 'F') sscanf(tag + 1, "%d:%d", &clip.rate.num, &clip.rate.den);
        if (tag[0] == 'A') sscanf(tag + 1, "%d:%d", &clip.aspect.num, &clip.aspect.den);
    }
    return clip.width > 0 && clip.height > 0 && clip.rate.num > 0 && clip.rate.den > 0;
}

struct Result {
    long pictures = 0;
    long bytes = 0;
    std::string error;
};

void encode_clip(AVCodecContext *ctx, const char *clip, FILE *out, std::atomic<int> *ready, int n, Result *result) {
    const int w = ctx->width, h = ctx->height, pictureSize = w * h * 3 / 2;
    std::vector<uint8_t> picture(pictureSize), packet(pictureSize + 100000);
    FILE *file = fopen(clip, "rb");
    Clip header;
    ready->fetch_add(1);
    while (ready->load() < n) std::this_thread::yield();  // all threads start together
    if (!file || !read_header(file, header)) {
        result->error = "cannot read the clip";
        if (file) fclose(file);
        return;
    }
    AVFrame frame;
    avcodec_get_frame_defaults(&frame);
    frame.data[0] = picture.data();
    frame.data[1] = picture.data() + w * h;
    frame.data[2] = picture.data() + w * h + (w / 2) * (h / 2);
    frame.linesize[0] = w;
    frame.linesize[1] = frame.linesize[2] = w / 2;
    char marker[64];
    for (int64_t pts = 0; fgets(marker, sizeof marker, file) && strncmp(marker, "FRAME", 5) == 0; ++pts) {
        if (fread(picture.data(), 1, pictureSize, file) != static_cast<size_t>(pictureSize)) break;
        frame.pts = pts;
        const int size = avcodec_encode_video(ctx, packet.data(), static_cast<int>(packet.size()), &frame);
        if (size < 0) {
            result->error = "picture " + std::to_string(pts) + " failed: " + std::to_string(size);
            break;
        }
        if (out && size > 0) fwrite(packet.data(), 1, size, out);
        result->pictures += 1;
        result->bytes += size;
    }
    fclose(file);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: threads_bench N CLIP.y4m BITRATE GOP [OUT.264]\n");
        return 2;
    }
    const int n = atoi(argv[1]);
    const char *clip = argv[2];
    if (n < 1) return fail("N must be at least 1");
    auto registerNvenc = reinterpret_cast<void (*)()>(module_symbol("register_nvenc_codec"));
    auto nvencSupport = reinterpret_cast<int (*)()>(module_symbol("nvenc_encode_support"));
    if (!registerNvenc || !nvencSupport) return fail("cannot load the module beside the program");
    if (nvencSupport() != 1) return fail("nvenc_encode_support gave no 1: is Stavrel.dll beside the program?");
    if (av_lockmgr_register(lavc_lock_manager) != 0) return fail("av_lockmgr_register failed");
    avcodec_register_all();
    registerNvenc();

    Clip header;
    FILE *file = fopen(clip, "rb");
    if (!file || !read_header(file, header)) return fail(std::string("cannot read ") + clip);
    fclose(file);
    AVCodec *codec = avcodec_find_encoder_by_name("nvenc264");
    std::vector<AVCodecContext *> contexts;
    for (int i = 0; i < n; ++i) {
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        ctx->width = header.width;
        ctx->height = header.height;
        ctx->pix_fmt = PIX_FMT_YUV420P;
        ctx->time_base = AVRational{header.rate.den, header.rate.num};
        ctx->sample_aspect_ratio = header.aspect;
        ctx->bit_rate = atoi(argv[3]);
        ctx->gop_size = atoi(argv[4]);
        if (avcodec_open2(ctx, codec, nullptr) < 0) return fail("open " + std::to_string(i) + " failed");
        contexts.push_back(ctx);
    }
    FILE *out = argc > 5 ? fopen(argv[5], "wb") : nullptr;
    if (argc > 5 && !out) return fail(std::string("cannot write ") + argv[5]);

    std::vector<Result> results(n);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        threads.emplace_back(encode_clip, contexts[i], clip, i == 0 ? out : nullptr, &ready, n, &results[i]);
    for (std::thread &t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long pictures = 0, bytes = 0;
    for (int i = 0; i < n; ++i) {
        if (!results[i].error.empty()) return fail("instance " + std::to_string(i) + ": " + results[i].error);
        pictures += results[i].pictures;
        bytes += results[i].bytes;
        avcodec_close(contexts[i]);
        av_free(contexts[i]);
    }
    if (out) fclose(out);
    printf("%d encoders: %ld pictures, %ld bytes in %.3f s\n", n, pictures, bytes, seconds);
    return 0;
}
