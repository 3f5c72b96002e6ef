// The module boundary: the registration exports. Each hands its own record to libavcodec
// once per process, since registering a record twice corrupts libavcodec's list.
#include <atomic>

#include "encoder/codecs.h"
#include "velostra/velostra.h"

namespace {
// Hosts whose threads each register before opening read a flag that another may be
// setting. A call that sees it set returns at once and then looks the encoder up, so the
// release and acquire order that registration before the flag. Two first calls at once
// still both register: libavcodec's own list is not safe for that, so the host makes the
// first call before its threads start.
std::atomic<int32_t> cuda_codec_registered{0};
std::atomic<int32_t> nvenc_codec_registered{0};

void register_once(AVCodec *codec, std::atomic<int32_t> &registered) {
    if (registered.load(std::memory_order_acquire) != 0) return;
    avcodec_register(codec);
    registered.store(1, std::memory_order_release);
}
}  // namespace

void register_cuda_codec(void) { register_once(&cuda_codec.codec, cuda_codec_registered); }

void register_nvenc_codec(void) { register_once(&nvenc_codec.codec, nvenc_codec_registered); }
