// Packs a host picture into the instance's planar 4:2:0 staging buffer.
#pragma once

#include "encoder/encoder_private.h"

// False, with nothing written, for any pixel format but PIX_FMT_YUV420P and for a context
// whose size no longer matches the staging buffer.
bool pack_picture(const AVCodecContext *ctx, EncoderPrivate *priv, const AVFrame *picture);
