/* Compile-time proof that a libavcodec 53's records are laid out as the module and its
 * hosts expect. Built into the stand-in, which must match FFmpeg 0.9.1 exactly, and on its
 * own against a real tree. Offsets are 32-bit Windows / x86_64. */
#include <stddef.h>
#include <stdint.h>

#include "libavcodec/avcodec.h"

#define LP64 (sizeof(void *) == 8)
#define AT(type, field, ilp32, lp64) \
    _Static_assert(offsetof(type, field) == (LP64 ? (lp64) : (ilp32)), #type "." #field)
#define SIZE(type, ilp32, lp64) \
    _Static_assert(sizeof(type) == (LP64 ? (lp64) : (ilp32)), "sizeof " #type)

#if LIBAVCODEC_VERSION_MAJOR != 53 || LIBAVUTIL_VERSION_MAJOR != 51
#error "libavcodec 53 and libavutil 51 only"
#endif

#if defined(LAVC53_LP64)
/* The stand-in: FFmpeg 0.9.1's libavcodec 53.42.4 and libavutil 51.32.0. */
_Static_assert(LIBAVCODEC_VERSION_INT == AV_VERSION_INT(53, 42, 4), "the stand-in matches FFmpeg 0.9.1's libavcodec");
_Static_assert(LIBAVUTIL_VERSION_INT == AV_VERSION_INT(51, 32, 0), "the stand-in matches FFmpeg 0.9.1's libavutil");
#endif

/* Fields that the module and the hosts use: one offset in every 53 release built here. */
SIZE(AVRational, 8, 8);
_Static_assert(_Alignof(AVCodecContext) == 8 && _Alignof(AVFrame) == 8, "8-byte alignment");

AT(AVCodec, name, 0, 0);
AT(AVCodec, type, 4, 8);
AT(AVCodec, id, 8, 12);
AT(AVCodec, priv_data_size, 12, 16);
AT(AVCodec, init, 16, 24);
AT(AVCodec, encode, 20, 32);
AT(AVCodec, close, 24, 40);
AT(AVCodec, decode, 28, 48);
AT(AVCodec, capabilities, 32, 56);
AT(AVCodec, next, 36, 64);
AT(AVCodec, flush, 40, 72);
AT(AVCodec, supported_framerates, 44, 80);
AT(AVCodec, pix_fmts, 48, 88);
AT(AVCodec, long_name, 52, 96);
AT(AVCodec, supported_samplerates, 56, 104);
AT(AVCodec, sample_fmts, 60, 112);
AT(AVCodec, channel_layouts, 64, 120);
AT(AVCodec, max_lowres, 68, 128);
AT(AVCodec, priv_class, 72, 136);
AT(AVCodec, profiles, 76, 144);
AT(AVCodec, init_thread_copy, 80, 152);
AT(AVCodec, update_thread_context, 84, 160);
AT(AVCodec, defaults, 88, 168);
AT(AVCodec, init_static_data, 92, 176);

AT(AVCodecContext, av_class, 0, 0);
AT(AVCodecContext, bit_rate, 4, 8);
AT(AVCodecContext, flags, 12, 16);
AT(AVCodecContext, extradata, 24, 32);
AT(AVCodecContext, extradata_size, 28, 40);
AT(AVCodecContext, time_base, 32, 44);
AT(AVCodecContext, width, 40, 52);
AT(AVCodecContext, height, 44, 56);
AT(AVCodecContext, gop_size, 48, 60);
AT(AVCodecContext, pix_fmt, 52, 64);
AT(AVCodecContext, frame_number, 76, 96);
AT(AVCodecContext, codec, 120, 144);
AT(AVCodecContext, priv_data, 124, 152);
AT(AVCodecContext, codec_type, 208, 256);
AT(AVCodecContext, codec_id, 212, 260);
AT(AVCodecContext, sample_aspect_ratio, 380, 472);
AT(AVCodecContext, coded_frame, 388, 480);

AT(AVFrame, data, 0, 0);
AT(AVFrame, linesize, 16, 32);
AT(AVFrame, base, 32, 48);
AT(AVFrame, key_frame, 48, 80);
AT(AVFrame, pict_type, 52, 84);
AT(AVFrame, pts, 56, 88);
AT(AVFrame, pkt_pts, 216, 296);
AT(AVFrame, pkt_dts, 224, 304);

_Static_assert(PIX_FMT_YUV420P == 0 && PIX_FMT_NV12 == 25 && PIX_FMT_NV21 == 26, "pixel formats");
_Static_assert(sizeof(enum PixelFormat) == 4 && (enum PixelFormat)-1 < 0, "signed int-sized enum");
_Static_assert(sizeof(enum AVPictureType) == 4 && AV_PICTURE_TYPE_BI == 7, "picture types");
_Static_assert(AVERROR(EINVAL) == -22 && AVERROR(ENOMEM) == -12, "error codes");

#if LIBAVCODEC_VERSION_MINOR == 42
/* FFmpeg 0.9.x: the 24-word codec record. */
SIZE(AVCodec, 96, 184);
SIZE(AVCodecContext, 1016, 1192);
SIZE(AVFrame, 288, 384);
AT(AVFrame, best_effort_timestamp, 248, 344);
AT(AVFrame, pkt_pos, 256, 352);
AT(AVFrame, sample_aspect_ratio, 264, 360);
AT(AVFrame, width, 272, 368);
AT(AVFrame, height, 276, 372);
AT(AVFrame, format, 280, 376);
#elif LIBAVCODEC_VERSION_MINOR == 61
/* FFmpeg 0.10.x: encode2 appended to the codec record, 8 bytes more context, the frame's
 * tail reordered. */
SIZE(AVCodec, 100, 192);
SIZE(AVCodecContext, 1024, 1200);
SIZE(AVFrame, 288, 384);
AT(AVCodec, encode2, 96, 184);
AT(AVFrame, sample_aspect_ratio, 248, 344);
AT(AVFrame, width, 256, 352);
AT(AVFrame, height, 260, 356);
AT(AVFrame, format, 264, 360);
AT(AVFrame, best_effort_timestamp, 272, 368);
AT(AVFrame, pkt_pos, 280, 376);
#endif
