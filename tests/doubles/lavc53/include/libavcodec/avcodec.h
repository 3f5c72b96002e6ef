/*
 * libavcodec 53 stand-in: the subset of the FFmpeg 0.9 public header that Velostra
 * and its hosts use. Every declared field sits at the offset the real library gives
 * it on each supported target; the bytes in between are reserved and opaque, so a
 * module built here works in a host built on the real library and the reverse.
 */
#ifndef AVCODEC_AVCODEC_H
#define AVCODEC_AVCODEC_H

#include <stdint.h>

#include "libavutil/avutil.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LIBAVCODEC_VERSION_MAJOR 53
#define LIBAVCODEC_VERSION_MINOR 42
#define LIBAVCODEC_VERSION_MICRO 4
#define LIBAVCODEC_VERSION_INT                                                     \
    AV_VERSION_INT(LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO)

/* Only the ids in use are named; the rest of the real enum lies between them. */
enum CodecID {
    CODEC_ID_NONE = 0,
    CODEC_ID_H264 = 28
};

#define CODEC_CAP_DELAY 0x0020
#define CODEC_FLAG_GLOBAL_HEADER 0x00400000
#define FF_MIN_BUFFER_SIZE 16384
#define FF_INPUT_BUFFER_PADDING_SIZE 16

#if defined(__x86_64__)
#define LAVC53_LP64 1
#elif defined(__i386__) && defined(_WIN32)
#define LAVC53_LP64 0
#else
#error "the libavcodec 53 stand-in knows the layouts of i686 Windows and x86_64 only"
#endif

#define LAVC53_RESERVED(n, ilp32, lp64) uint8_t reserved##n[LAVC53_LP64 ? (lp64) : (ilp32)]

typedef struct AVFrame {
    uint8_t *data[4];
    int linesize[4];
    uint8_t *base[4];
    int key_frame;
    enum AVPictureType pict_type;
    int64_t pts;
    LAVC53_RESERVED(0, 152, 200);
    int64_t pkt_pts;
    int64_t pkt_dts;
    LAVC53_RESERVED(1, 16, 32);
    int64_t best_effort_timestamp;
    int64_t pkt_pos;
    AVRational sample_aspect_ratio;
    int width;
    int height;
    int format;
    LAVC53_RESERVED(2, 4, 4);
} __attribute__((aligned(8))) AVFrame;

typedef struct AVPicture {
    uint8_t *data[4];
    int linesize[4];
} AVPicture;

struct AVCodec;
struct AVClass;
struct AVProfile;
struct AVCodecDefault;
struct AVDictionary;
typedef struct AVDictionary AVDictionary;

typedef struct AVCodecContext {
    const struct AVClass *av_class;
    int bit_rate;
    LAVC53_RESERVED(0, 4, 4);
    int flags;
    LAVC53_RESERVED(1, 8, 12);
    uint8_t *extradata;
    int extradata_size;
    AVRational time_base;
    int width;
    int height;
    int gop_size;
    enum PixelFormat pix_fmt;
    LAVC53_RESERVED(2, 20, 28);
    int frame_number;
    LAVC53_RESERVED(3, 40, 44);
    struct AVCodec *codec;
    void *priv_data;
    LAVC53_RESERVED(4, 80, 96);
    enum AVMediaType codec_type;
    enum CodecID codec_id;
    LAVC53_RESERVED(5, 164, 208);
    AVRational sample_aspect_ratio;
    AVFrame *coded_frame;
    LAVC53_RESERVED(6, 624, 704);
} __attribute__((aligned(8))) AVCodecContext;

typedef struct AVCodec {
    const char *name;
    enum AVMediaType type;
    enum CodecID id;
    int priv_data_size;
    int (*init)(AVCodecContext *);
    int (*encode)(AVCodecContext *, uint8_t *buf, int buf_size, void *data);
    int (*close)(AVCodecContext *);
    int (*decode)(AVCodecContext *, void *outdata, int *outdata_size, void *avpkt);
    int capabilities;
    struct AVCodec *next;
    void (*flush)(AVCodecContext *);
    const AVRational *supported_framerates;
    const enum PixelFormat *pix_fmts;
    const char *long_name;
    const int *supported_samplerates;
    const int *sample_fmts;
    const uint64_t *channel_layouts;
    uint8_t max_lowres;
    const struct AVClass *priv_class;
    const struct AVProfile *profiles;
    int (*init_thread_copy)(AVCodecContext *);
    int (*update_thread_context)(AVCodecContext *dst, const AVCodecContext *src);
    const struct AVCodecDefault *defaults;
    void (*init_static_data)(struct AVCodec *codec);
} AVCodec;

/* Registry. */
unsigned avcodec_version(void);
void avcodec_register(AVCodec *codec);
AVCodec *av_codec_next(AVCodec *c);
AVCodec *avcodec_find_encoder_by_name(const char *name);

/* Contexts. */
AVCodecContext *avcodec_alloc_context3(AVCodec *codec);
int avcodec_open(AVCodecContext *avctx, AVCodec *codec);
int avcodec_open2(AVCodecContext *avctx, AVCodec *codec, AVDictionary **options);
int avcodec_encode_video(AVCodecContext *avctx, uint8_t *buf, int buf_size, const AVFrame *pict);
int avcodec_close(AVCodecContext *avctx);

/* Pictures. */
AVFrame *avcodec_alloc_frame(void);
void avcodec_get_frame_defaults(AVFrame *pic);
int avpicture_alloc(AVPicture *picture, enum PixelFormat pix_fmt, int width, int height);
void avpicture_free(AVPicture *picture);

#ifdef __cplusplus
}
#endif

#endif /* AVCODEC_AVCODEC_H */
