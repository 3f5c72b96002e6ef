// Fake codec records whose callbacks count their calls and note what libavcodec handed
// them, found again through ctx->codec (the record is the first member).
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>

extern "C" {
#include "libavcodec/avcodec.h"
}

namespace lavc53_test {

struct FakeCodec {
    AVCodec codec;

    int initResult = 0;
    int encodeResult = 0;
    int closeResult = 0;
    // init fills priv_data with this byte, so close can tell the block is still the same
    // and intact; 0 leaves it untouched.
    uint8_t privFill = 0;
    // init allocates extradata (av_malloc) and points coded_frame at `frame`, as an
    // encoder's open does.
    bool initPublishes = false;
    AVFrame frame;
    uint8_t *extradataAtInit = nullptr;

    int initCalls = 0, encodeCalls = 0, closeCalls = 0, staticInitCalls = 0;

    // What init saw.
    void *privAtInit = nullptr;
    bool privZeroAtInit = false;
    int frameNumberAtInit = -1;
    AVCodec *codecAtInit = nullptr;
    // What the last encode saw.
    AVCodecContext *encodeCtx = nullptr;
    uint8_t *encodeBuf = nullptr;
    int encodeBufSize = -1;
    void *encodeData = nullptr;
    int frameNumberAtEncode = -1;
    // What close saw.
    void *privAtClose = nullptr;
    bool privIntactAtClose = false;
    AVCodec *codecAtClose = nullptr;
    AVFrame *codedFrameAtClose = nullptr;
    AVCodec *staticInitArg = nullptr;

    static FakeCodec &of(AVCodecContext *ctx) { return *reinterpret_cast<FakeCodec *>(ctx->codec); }
};
static_assert(std::is_standard_layout_v<FakeCodec>, "ctx->codec leads back to its FakeCodec");

struct FakeRecipe {
    std::string name;
    int privSize = 0;
    int capabilities = 0;
    bool encoder = true;  // false: a decoder-only record (decode set, encode null)
    bool staticInit = false;
    bool initPublishes = false;
    AVMediaType type = AVMEDIA_TYPE_VIDEO;
    CodecID id = CODEC_ID_H264;
};

// Records live for the rest of the process, as a host's do: the registry keeps pointing
// at them.
FakeCodec &make_codec(const FakeRecipe &recipe);

// The last record of the registry (null when empty).
AVCodec *registry_tail();

// A context as alloc_context3 gives it for `codec`, freed with everything it still holds.
struct ContextDeleter {
    void operator()(AVCodecContext *ctx) const;
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
ContextPtr alloc_context(FakeCodec *codec);

// Allocates blocks of these sizes filled with 0xA5 and frees them, so that a later
// allocation of the same sizes likely reuses dirty memory.
void dirty_heap(std::initializer_list<size_t> sizes);

// First differing byte offset between two images of `size` bytes, -1 when equal.
long first_difference(const void *a, const void *b, size_t size);

// A context and a frame as libavcodec 53's defaults leave them: all zero but these fields.
AVCodecContext expected_context(AVMediaType type);
AVFrame expected_frame();

}  // namespace lavc53_test
