/* libavcodec 53 stand-in: the registry and the generic encoder calls, behaving as the
 * FFmpeg 0.9 library does for the calls hosts make. */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "libavcodec/avcodec.h"

static AVCodec *firstCodec = NULL;
static AVCodec **lastCodec = &firstCodec;

unsigned avcodec_version(void) { return LIBAVCODEC_VERSION_INT; }

void avcodec_register(AVCodec *codec) {
    /* Appended at the tail, unlocked and unchecked, as the real registry does. */
    *lastCodec = codec;
    codec->next = NULL;
    lastCodec = &codec->next;
    if (codec->init_static_data) codec->init_static_data(codec);
}

AVCodec *av_codec_next(AVCodec *c) { return c ? c->next : firstCodec; }

AVCodec *avcodec_find_encoder_by_name(const char *name) {
    if (name == NULL) return NULL;
    for (AVCodec *p = firstCodec; p; p = p->next)
        if (p->encode != NULL && strcmp(name, p->name) == 0) return p;
    return NULL;
}

/* libavutil's av_image_check_size: every byte of the picture addressable with an int. */
static int image_size_ok(int w, int h) {
    return w > 0 && h > 0 && ((unsigned)w + 128) * (uint64_t)((unsigned)h + 128) < INT_MAX / 8;
}

AVCodecContext *avcodec_alloc_context3(AVCodec *codec) {
    AVCodecContext *ctx = av_mallocz(sizeof *ctx);
    if (ctx == NULL) return NULL;
    ctx->codec_type = codec ? codec->type : AVMEDIA_TYPE_UNKNOWN;
    ctx->bit_rate = 200 * 1000;
    ctx->gop_size = 12;
    ctx->time_base.num = 0;
    ctx->time_base.den = 1;
    ctx->sample_aspect_ratio.num = 0;
    ctx->sample_aspect_ratio.den = 1;
    ctx->pix_fmt = PIX_FMT_NONE;
    if (codec && codec->priv_data_size) {
        ctx->priv_data = av_mallocz(codec->priv_data_size);
        if (ctx->priv_data == NULL) {
            av_free(ctx);
            return NULL;
        }
    }
    return ctx;
}

int avcodec_open2(AVCodecContext *avctx, AVCodec *codec, AVDictionary **options) {
    (void)options;
    /* 0.9.1 refuses an open context whatever codec it is given; 0.10 returns 0. */
    if (codec == NULL || avctx->codec != NULL) return AVERROR(EINVAL);

    if (codec->priv_data_size > 0 && avctx->priv_data == NULL) {
        avctx->priv_data = av_mallocz(codec->priv_data_size);
        if (avctx->priv_data == NULL) return AVERROR(ENOMEM);
    }
    if ((avctx->width || avctx->height) && !image_size_ok(avctx->width, avctx->height)) {
        fprintf(stderr, "[lavc53] ignoring invalid width/height values %dx%d\n", avctx->width,
                avctx->height);
        avctx->width = avctx->height = 0;
    }
    avctx->codec = codec;
    if ((avctx->codec_type == AVMEDIA_TYPE_UNKNOWN || avctx->codec_type == codec->type) &&
        avctx->codec_id == CODEC_ID_NONE) {
        avctx->codec_type = codec->type;
        avctx->codec_id = codec->id;
    }
    if (avctx->codec_id != codec->id || avctx->codec_type != codec->type) {
        fprintf(stderr, "[lavc53] codec type or id mismatches\n");
        av_freep(&avctx->priv_data);
        avctx->codec = NULL;
        return AVERROR(EINVAL);
    }
    avctx->frame_number = 0;
    if (codec->init) {
        int ret = codec->init(avctx);
        if (ret < 0) {
            /* The real library frees the private block without calling close. */
            av_freep(&avctx->priv_data);
            avctx->codec = NULL;
            return ret;
        }
    }
    return 0;
}

int avcodec_open(AVCodecContext *avctx, AVCodec *codec) { return avcodec_open2(avctx, codec, NULL); }

int avcodec_encode_video(AVCodecContext *avctx, uint8_t *buf, int buf_size, const AVFrame *pict) {
    if (buf_size < FF_MIN_BUFFER_SIZE) {
        fprintf(stderr, "[lavc53] buffer smaller than minimum size\n");
        return -1;
    }
    if (!image_size_ok(avctx->width, avctx->height)) return -1;
    if ((avctx->codec->capabilities & CODEC_CAP_DELAY) || pict) {
        int ret = avctx->codec->encode(avctx, buf, buf_size, (void *)pict);
        avctx->frame_number++;
        return ret;
    }
    return 0;
}

int avcodec_close(AVCodecContext *avctx) {
    if (avctx->codec && avctx->codec->close) avctx->codec->close(avctx);
    avctx->coded_frame = NULL;
    av_freep(&avctx->priv_data);
    if (avctx->codec && avctx->codec->encode) av_freep(&avctx->extradata);
    avctx->codec = NULL;
    return 0;
}

void avcodec_get_frame_defaults(AVFrame *pic) {
    memset(pic, 0, sizeof *pic);
    /* 0.9.1 leaves pkt_pts and pkt_dts 0; 0.10 sets them unknown too. */
    pic->pts = pic->best_effort_timestamp = AV_NOPTS_VALUE;
    pic->pkt_pos = -1;
    pic->key_frame = 1;
    pic->sample_aspect_ratio.num = 0;
    pic->sample_aspect_ratio.den = 1;
    pic->format = -1;
}

AVFrame *avcodec_alloc_frame(void) {
    AVFrame *pic = av_malloc(sizeof *pic);
    if (pic) avcodec_get_frame_defaults(pic);
    return pic;
}

/* Planar 4:2:0 layouts only: the formats this stand-in's hosts hand to encoders. */
int avpicture_alloc(AVPicture *picture, enum PixelFormat pix_fmt, int width, int height) {
    memset(picture, 0, sizeof *picture);
    if (!image_size_ok(width, height)) return AVERROR(EINVAL);
    int chromaW = (width + 1) >> 1, chromaH = (height + 1) >> 1;
    size_t luma = (size_t)width * height, chroma = (size_t)chromaW * chromaH;
    uint8_t *block;
    switch (pix_fmt) {
    case PIX_FMT_YUV420P:
        if ((block = av_malloc(luma + 2 * chroma)) == NULL) return AVERROR(ENOMEM);
        picture->data[0] = block;
        picture->data[1] = block + luma;
        picture->data[2] = block + luma + chroma;
        picture->linesize[0] = width;
        picture->linesize[1] = picture->linesize[2] = chromaW;
        return 0;
    case PIX_FMT_NV12:
    case PIX_FMT_NV21:
        if ((block = av_malloc(luma + 2 * chroma)) == NULL) return AVERROR(ENOMEM);
        picture->data[0] = block;
        picture->data[1] = block + luma;
        picture->linesize[0] = width;
        picture->linesize[1] = 2 * chromaW;
        return 0;
    default:
        return AVERROR(EINVAL);
    }
}

void avpicture_free(AVPicture *picture) { av_freep(&picture->data[0]); }
