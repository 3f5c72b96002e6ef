/* A minimal libavcodec 53 host for Velostra: what a real host does, and no more.
 *
 *   minimal_host MODULE OUTPUT.h264 [PICTURES]
 *
 * Loads the module (Velostra.dll, or libVelostra.so natively) by path, asks both probes,
 * registers both encoders and a lock manager, opens "nvenc264", encodes PICTURES (default
 * 25) synthetic 320x240 pictures and writes the packets as they come: Annex-B H.264 that
 * any player reads. The kernels (Brennic.dll, Stavrel.dll) must lie beside this program's
 * executable: the module looks for them there only. Exit status 0 on success, 1 with a
 * message on standard error for any failure, 2 for bad usage. */
#include <stdio.h>
#include <stdlib.h>

#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>

#include "velostra/velostra.h"

#ifdef _WIN32
#include <windows.h>
typedef CRITICAL_SECTION host_mutex;
#define mutex_init(m) (InitializeCriticalSection(m), 0)
#define mutex_lock(m) (EnterCriticalSection(m), 0)
#define mutex_unlock(m) (LeaveCriticalSection(m), 0)
#define mutex_destroy(m) DeleteCriticalSection(m)
#define open_module(path) ((void *)LoadLibraryA(path))
#define module_symbol(module, name) ((void *)GetProcAddress((HMODULE)(module), name))
#else
#include <dlfcn.h>
#include <pthread.h>
typedef pthread_mutex_t host_mutex;
#define mutex_init(m) pthread_mutex_init(m, NULL)
#define mutex_lock(m) pthread_mutex_lock(m)
#define mutex_unlock(m) pthread_mutex_unlock(m)
#define mutex_destroy(m) pthread_mutex_destroy(m)
#define open_module(path) dlopen(path, RTLD_NOW)
#define module_symbol(module, name) dlsym(module, name)
#endif

enum { WIDTH = 320, HEIGHT = 240, RATE = 25 };

static int fail(const char *what) {
    fprintf(stderr, "minimal_host: %s\n", what);
    return 1;
}

/* libavcodec serialises its opens and closes with the locks this hands it. */
static int lock_manager(void **mutex, enum AVLockOp op) {
    switch (op) {
    case AV_LOCK_CREATE:
        *mutex = malloc(sizeof(host_mutex));
        if (!*mutex || mutex_init((host_mutex *)*mutex) != 0) return 1;
        return 0;
    case AV_LOCK_OBTAIN: return mutex_lock((host_mutex *)*mutex) != 0;
    case AV_LOCK_RELEASE: return mutex_unlock((host_mutex *)*mutex) != 0;
    case AV_LOCK_DESTROY:
        mutex_destroy((host_mutex *)*mutex);
        free(*mutex);
        *mutex = NULL;
        return 0;
    }
    return 1;
}

/* A moving gradient: luma by position and picture number, flat chroma. */
static void paint(AVFrame *frame, int n) {
    int x, y;
    for (y = 0; y < HEIGHT; y++)
        for (x = 0; x < WIDTH; x++) frame->data[0][y * frame->linesize[0] + x] = (uint8_t)(x + y + 3 * n);
    for (y = 0; y < HEIGHT / 2; y++)
        for (x = 0; x < WIDTH / 2; x++) {
            frame->data[1][y * frame->linesize[1] + x] = (uint8_t)(128 + n);
            frame->data[2][y * frame->linesize[2] + x] = (uint8_t)(128 - n);
        }
}

int main(int argc, char **argv) {
    velostra_support_fn cuda_support, nvenc_support;
    velostra_register_fn register_cuda, register_nvenc;
    AVCodec *codec;
    AVCodecContext *ctx;
    AVFrame *frame;
    AVPicture picture;
    uint8_t *packet;
    const int packet_size = WIDTH * HEIGHT * 4 + 10000;
    int pictures = argc > 3 ? atoi(argv[3]) : 25, written = 0, n, size, status = 1;
    void *module;
    FILE *out;

    if (argc < 3 || argc > 4 || pictures < 1) {
        fprintf(stderr, "usage: minimal_host MODULE OUTPUT.h264 [PICTURES]\n");
        return 2;
    }
    if (!(module = open_module(argv[1]))) return fail("cannot load the module");
    cuda_support = (velostra_support_fn)module_symbol(module, "cuda_encode_support");
    nvenc_support = (velostra_support_fn)module_symbol(module, "nvenc_encode_support");
    register_cuda = (velostra_register_fn)module_symbol(module, "register_cuda_codec");
    register_nvenc = (velostra_register_fn)module_symbol(module, "register_nvenc_codec");
    if (!cuda_support || !nvenc_support || !register_cuda || !register_nvenc)
        return fail("the module lacks one of its four exports");

    printf("probes: cuda_encode_support %d, nvenc_encode_support %d\n", (int)cuda_support(), (int)nvenc_support());
    if (av_lockmgr_register(lock_manager) != 0) return fail("av_lockmgr_register failed");
    avcodec_register_all();
    register_cuda();
    register_nvenc();

    if (!(codec = avcodec_find_encoder_by_name("nvenc264"))) return fail("libavcodec has no encoder \"nvenc264\"");
    if (!(ctx = avcodec_alloc_context3(codec))) return fail("no memory for a codec context");
    ctx->width = WIDTH;
    ctx->height = HEIGHT;
    ctx->pix_fmt = PIX_FMT_YUV420P;
    ctx->time_base.num = 1;
    ctx->time_base.den = RATE;
    ctx->gop_size = RATE;
    ctx->bit_rate = 1000000;
    if (avcodec_open2(ctx, codec, NULL) < 0) {
        av_free(ctx);
        return fail("\"nvenc264\" did not open: is Stavrel.dll beside this program, and does it support encoding here?");
    }

    frame = avcodec_alloc_frame();
    packet = av_malloc(packet_size);
    out = fopen(argv[2], "wb");
    if (!frame || !packet || avpicture_alloc(&picture, PIX_FMT_YUV420P, WIDTH, HEIGHT) < 0) {
        fail("no memory for the picture or the packet");
    } else if (!out) {
        fail("cannot create the output file");
    } else {
        for (n = 0; n < 4; n++) {
            frame->data[n] = picture.data[n];
            frame->linesize[n] = picture.linesize[n];
        }
        for (n = 0; n < pictures; n++) {
            paint(frame, n);
            frame->pts = n;
            if ((size = avcodec_encode_video(ctx, packet, packet_size, frame)) < 0) {
                fprintf(stderr, "minimal_host: picture %d: the encoder failed (%d)\n", n, size);
                break;
            }
            if (size > 0 && fwrite(packet, 1, size, out) != (size_t)size) {
                fprintf(stderr, "minimal_host: picture %d: cannot write the packet\n", n);
                break;
            }
            written += size > 0;
        }
        /* A host drains a delaying encoder (CODEC_CAP_DELAY) with null pictures. */
        if (n == pictures) {
            while ((size = avcodec_encode_video(ctx, packet, packet_size, NULL)) > 0 &&
                   fwrite(packet, 1, size, out) == (size_t)size)
                written++;
            if (size < 0)
                fail("draining the encoder failed");
            else if (size > 0)
                fail("cannot write a drained packet");
            else
                status = 0;
        }
        avpicture_free(&picture);
    }
    if (out && fclose(out) != 0 && status == 0) status = fail("cannot finish the output file");
    avcodec_close(ctx);
    av_free(ctx);
    av_free(frame);
    av_free(packet);
    av_lockmgr_register(NULL);
    if (status == 0) printf("%d pictures in, %d packets written to %s\n", pictures, written, argv[2]);
    return status;
}
