/* libavutil 51 stand-in: rational numbers. */
#ifndef AVUTIL_RATIONAL_H
#define AVUTIL_RATIONAL_H

typedef struct AVRational {
    int num;
    int den;
} AVRational;

#endif /* AVUTIL_RATIONAL_H */
