// The module boundary: the registration exports. Each hands its own record to libavcodec
// once per process, since registering a record twice corrupts libavcodec's list.
#include "encoder/codecs.h"
#include "velostra/velostra.h"

namespace {
int32_t cuda_codec_registered = 0;
int32_t nvenc_codec_registered = 0;

void register_once(AVCodec *codec, int32_t &registered) {
    if (registered != 0) return;
    avcodec_register(codec);
    registered = 1;
}
}  // namespace

void register_cuda_codec(void) { register_once(&cuda_codec.codec, cuda_codec_registered); }

void register_nvenc_codec(void) { register_once(&nvenc_codec.codec, nvenc_codec_registered); }
