#include "fake_codec.h"

#include <string.h>

#include <deque>
#include <vector>

namespace lavc53_test {
namespace {

std::deque<FakeCodec> &pool() {
    static std::deque<FakeCodec> records;
    return records;
}

std::deque<std::string> &names() {
    static std::deque<std::string> held;
    return held;
}

bool all_zero(const void *block, size_t size) {
    const uint8_t *bytes = static_cast<const uint8_t *>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

bool all_equal(const void *block, size_t size, uint8_t value) {
    const uint8_t *bytes = static_cast<const uint8_t *>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != value) return false;
    return true;
}

int fake_init(AVCodecContext *ctx) {
    FakeCodec &self = FakeCodec::of(ctx);
    ++self.initCalls;
    self.codecAtInit = ctx->codec;
    self.privAtInit = ctx->priv_data;
    self.frameNumberAtInit = ctx->frame_number;
    int size = self.codec.priv_data_size;
    self.privZeroAtInit = size > 0 && ctx->priv_data && all_zero(ctx->priv_data, static_cast<size_t>(size));
    if (self.privFill != 0 && size > 0 && ctx->priv_data)
        memset(ctx->priv_data, self.privFill, static_cast<size_t>(size));
    if (self.initPublishes) {
        ctx->extradata = static_cast<uint8_t *>(av_mallocz(8 + FF_INPUT_BUFFER_PADDING_SIZE));
        ctx->extradata_size = 8;
        self.extradataAtInit = ctx->extradata;
        ctx->coded_frame = &self.frame;
    }
    return self.initResult;
}

int fake_encode(AVCodecContext *ctx, uint8_t *buf, int buf_size, void *data) {
    FakeCodec &self = FakeCodec::of(ctx);
    ++self.encodeCalls;
    self.encodeCtx = ctx;
    self.encodeBuf = buf;
    self.encodeBufSize = buf_size;
    self.encodeData = data;
    self.frameNumberAtEncode = ctx->frame_number;
    return self.encodeResult;
}

int fake_close(AVCodecContext *ctx) {
    FakeCodec &self = FakeCodec::of(ctx);
    ++self.closeCalls;
    self.codecAtClose = ctx->codec;
    self.privAtClose = ctx->priv_data;
    self.codedFrameAtClose = ctx->coded_frame;
    int size = self.codec.priv_data_size;
    // Reading the block also lets the sanitizers catch a close after the free.
    self.privIntactAtClose = size > 0 && ctx->priv_data && self.privFill != 0 &&
                             all_equal(ctx->priv_data, static_cast<size_t>(size), self.privFill);
    return self.closeResult;
}

void fake_static_init(AVCodec *codec) {
    FakeCodec &self = *reinterpret_cast<FakeCodec *>(codec);
    ++self.staticInitCalls;
    self.staticInitArg = codec;
}

}  // namespace

FakeCodec &make_codec(const FakeRecipe &recipe) {
    names().push_back(recipe.name);
    FakeCodec &fake = pool().emplace_back();
    memset(&fake.codec, 0, sizeof fake.codec);
    memset(&fake.frame, 0, sizeof fake.frame);
    fake.codec.name = names().back().c_str();
    fake.codec.type = recipe.type;
    fake.codec.id = recipe.id;
    fake.codec.priv_data_size = recipe.privSize;
    fake.codec.capabilities = recipe.capabilities;
    fake.codec.init = fake_init;
    fake.codec.close = fake_close;
    if (recipe.encoder)
        fake.codec.encode = fake_encode;
    else
        // The packet's type is the header's: the stand-in's or a real tree's AVPacket.
        fake.codec.decode = [](AVCodecContext *, void *, int *, auto *) { return -1; };
    fake.initPublishes = recipe.initPublishes;
    if (recipe.staticInit) fake.codec.init_static_data = fake_static_init;
    return fake;
}

AVCodec *registry_tail() {
    AVCodec *tail = nullptr;
    for (AVCodec *c = av_codec_next(nullptr); c; c = av_codec_next(c)) tail = c;
    return tail;
}

void ContextDeleter::operator()(AVCodecContext *ctx) const {
    if (ctx->codec) avcodec_close(ctx);
    av_freep(&ctx->priv_data);
    av_freep(&ctx->extradata);
    av_free(ctx);
}

ContextPtr alloc_context(FakeCodec *codec) {
    return ContextPtr(avcodec_alloc_context3(codec ? &codec->codec : nullptr));
}

void dirty_heap(std::initializer_list<size_t> sizes) {
    std::vector<void *> blocks;
    for (size_t size : sizes) {
        void *block = av_malloc(size);
        if (block) memset(block, 0xA5, size);
        blocks.push_back(block);
    }
    for (void *block : blocks) av_free(block);
}

long first_difference(const void *a, const void *b, size_t size) {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (size_t i = 0; i < size; ++i)
        if (x[i] != y[i]) return static_cast<long>(i);
    return -1;
}

AVCodecContext expected_context(AVMediaType type) {
    AVCodecContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.codec_type = type;
    ctx.bit_rate = 200000;
    ctx.gop_size = 12;
    ctx.time_base = {0, 1};
    ctx.sample_aspect_ratio = {0, 1};
    ctx.pix_fmt = PIX_FMT_NONE;
    return ctx;
}

AVFrame expected_frame() {
    AVFrame frame;
    memset(&frame, 0, sizeof frame);
    frame.pts = frame.best_effort_timestamp = INT64_MIN;  // pkt_pts and pkt_dts stay 0 in 0.9.1
    frame.pkt_pos = -1;
    frame.key_frame = 1;
    frame.sample_aspect_ratio = {0, 1};
    frame.format = -1;
    return frame;
}

}  // namespace lavc53_test
