/* libavutil 51 stand-in: the subset of the public header that Velostra and its hosts use. */
#ifndef AVUTIL_AVUTIL_H
#define AVUTIL_AVUTIL_H

#include <errno.h>
#include <stdint.h>

#include "libavutil/mem.h"
#include "libavutil/pixfmt.h"
#include "libavutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AV_VERSION_INT(a, b, c) ((a) << 16 | (b) << 8 | (c))

#define LIBAVUTIL_VERSION_MAJOR 51
#define LIBAVUTIL_VERSION_MINOR 32
#define LIBAVUTIL_VERSION_MICRO 0
#define LIBAVUTIL_VERSION_INT                                                      \
    AV_VERSION_INT(LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO)

#define AVERROR(e) (-(e))

#ifndef INT64_C
#define INT64_C(c) (c##LL)
#endif
#define AV_NOPTS_VALUE INT64_C(0x8000000000000000)

enum AVMediaType {
    AVMEDIA_TYPE_UNKNOWN = -1,
    AVMEDIA_TYPE_VIDEO,
    AVMEDIA_TYPE_AUDIO,
    AVMEDIA_TYPE_DATA,
    AVMEDIA_TYPE_SUBTITLE,
    AVMEDIA_TYPE_ATTACHMENT,
    AVMEDIA_TYPE_NB
};

enum AVPictureType {
    AV_PICTURE_TYPE_NONE = 0,
    AV_PICTURE_TYPE_I,
    AV_PICTURE_TYPE_P,
    AV_PICTURE_TYPE_B,
    AV_PICTURE_TYPE_S,
    AV_PICTURE_TYPE_SI,
    AV_PICTURE_TYPE_SP,
    AV_PICTURE_TYPE_BI
};

unsigned avutil_version(void);

#ifdef __cplusplus
}
#endif

#endif /* AVUTIL_AVUTIL_H */
