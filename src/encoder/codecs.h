// The two encoders' descriptor records and callbacks.
#pragma once

#include <stddef.h>

#include "encoder/lavc.h"

// A host built against a later libavcodec 53 minor reads the fields its own AVCodec
// appends (0.10 adds encode2, which it calls instead of encode) beyond the record this
// module was built with. Zero words after each record make every such field null: one
// word covers 0.10, the rest is headroom.
constexpr int kCodecTrailingZeroWords = 8;

struct CodecRecord {
    AVCodec codec;
    void *trailingZeros[kCodecTrailingZeroWords];
};
static_assert(offsetof(CodecRecord, trailingZeros) == sizeof(AVCodec), "the zero words follow the record");

extern CodecRecord cuda_codec;
extern CodecRecord nvenc_codec;

int cuda_encode_init(AVCodecContext *ctx);
int cuda_encode_frame(AVCodecContext *ctx, uint8_t *buf, int buf_size, void *data);
int cuda_encode_close(AVCodecContext *ctx);

int nvenc_encode_init(AVCodecContext *ctx);
int nvenc_encode_frame(AVCodecContext *ctx, uint8_t *buf, int buf_size, void *data);
int nvenc_encode_close(AVCodecContext *ctx);
