// The two encoders' descriptor records and callbacks.
#pragma once

#include "encoder/lavc.h"

extern AVCodec cuda_codec;
extern AVCodec nvenc_codec;

int cuda_encode_init(AVCodecContext *ctx);
int cuda_encode_frame(AVCodecContext *ctx, uint8_t *buf, int buf_size, void *data);
int cuda_encode_close(AVCodecContext *ctx);

int nvenc_encode_init(AVCodecContext *ctx);
int nvenc_encode_frame(AVCodecContext *ctx, uint8_t *buf, int buf_size, void *data);
int nvenc_encode_close(AVCodecContext *ctx);
