// The two descriptor records as libavcodec holds them once registered: walked through the
// registry, every record checked against one table, as libavcodec's own codec test does.
#include <gtest/gtest.h>

#include <string.h>

#include "encoder/encoder_private.h"
#include "registry.h"
#include "support/rig.h"
#include "support/scripts.h"

namespace {

template <typename Codec>
concept HasEncode2 = requires(Codec c) { c.encode2; };

// The 32-bit product declares 312 bytes whatever EncoderPrivate needs; other builds
// declare their own layout's size.
constexpr bool kThirtyTwoBit = sizeof(void *) == 4;
constexpr int kPrivateDataSize = kThirtyTwoBit ? 312 : static_cast<int>(sizeof(EncoderPrivate));
// 24 words under 0.9's headers; 0.10's append encode2.
static_assert(!kThirtyTwoBit || sizeof(AVCodec) == (HasEncode2<AVCodec> ? 25 : 24) * 4,
              "the record spans the headers' words");

struct RecordRow {
    const char *name;
    ScriptedKernel *script;
};
const RecordRow kRecords[] = {
    {"cuda264", &velostra_cuda_script},
    {"nvenc264", &velostra_nvenc_script},
};

const RecordRow *row_named(const char *name) {
    for (const RecordRow &row : kRecords)
        if (name != nullptr && strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

template <typename Codec>
void expect_no_encode2(const Codec &c) {
    if constexpr (HasEncode2<Codec>) {
        EXPECT_EQ(c.encode2, nullptr) << "0.10 calls encode2 instead of encode";
    }
}

// Every field but name and next, which the caller checks against the registry.
void expect_fields(const AVCodec &c, const std::string &moduleFile) {
    EXPECT_EQ(c.type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(c.id, CODEC_ID_H264);
    EXPECT_EQ(c.priv_data_size, kPrivateDataSize);
    const void *callbacks[] = {reinterpret_cast<const void *>(c.init), reinterpret_cast<const void *>(c.encode),
                               reinterpret_cast<const void *>(c.close)};
    for (const void *callback : callbacks) {
        ASSERT_NE(callback, nullptr);
        EXPECT_EQ(os::library_of(callback), moduleFile) << "a callback outside the module";
    }
    EXPECT_EQ(c.decode, nullptr);
    EXPECT_EQ(c.capabilities, CODEC_CAP_DELAY);
    EXPECT_EQ(c.pix_fmts, nullptr);
    EXPECT_EQ(c.long_name, nullptr);
    expect_no_encode2(c);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&c);
    for (size_t at = offsetof(AVCodec, flush); at < sizeof(AVCodec); ++at)
        EXPECT_EQ(bytes[at], 0) << "byte " << at << " of the record, after next";
}

TEST(Descriptors, EveryRegisteredRecordHoldsItsFields) {
    rig::Module module;
    ASSERT_TRUE(module.loaded());
    const std::string moduleFile = os::library_of(reinterpret_cast<const void *>(module.register_cuda_codec));
    ASSERT_FALSE(moduleFile.empty());
    // Registration order is lookup order; nvenc first shows the records follow the calls.
    module.register_nvenc_codec();
    module.register_cuda_codec();

    std::vector<const AVCodec *> records = boundary::registry();
    ASSERT_EQ(records.size(), std::size(kRecords));
    EXPECT_STREQ(records[0]->name, "nvenc264");
    int seen[std::size(kRecords)] = {};
    for (size_t i = 0; i < records.size(); ++i) {
        const AVCodec &c = *records[i];
        const RecordRow *row = row_named(c.name);
        ASSERT_NE(row, nullptr) << "an unknown record " << (c.name ? c.name : "(null)");
        SCOPED_TRACE(row->name);
        seen[row - kRecords]++;
        EXPECT_EQ(c.next, i + 1 < records.size() ? records[i + 1] : nullptr);
        EXPECT_EQ(avcodec_find_encoder_by_name(row->name), &c);
        expect_fields(c, moduleFile);
    }
    for (const RecordRow &row : kRecords) EXPECT_EQ(seen[&row - kRecords], 1) << row.name;
    // Each encoder drives its own kernel, so no callback is shared between them.
    EXPECT_NE(records[0]->init, records[1]->init);
    EXPECT_NE(records[0]->encode, records[1]->encode);
    EXPECT_NE(records[0]->close, records[1]->close);
}

void *created_encoder(const ScriptedKernel &script) {
    for (int i = 0; i < script.callCount && i < kScriptedCallCapacity; ++i)
        if (script.calls[i].entry == kScriptedCreateEncoder) return script.calls[i].encoder;
    return nullptr;
}

// libavcodec allocates the declared size zero-filled; the open fills its EncoderPrivate at
// the start of that block and leaves the rest as it came.
TEST(Descriptors, OpenGetsAZeroFilledPrivateBlockOfTheDeclaredSize) {
    test::reset_scripts();
    rig::Module module;
    ASSERT_TRUE(module.loaded());
    module.register_cuda_codec();
    module.register_nvenc_codec();
    for (const RecordRow &row : kRecords) {
        SCOPED_TRACE(row.name);
        AVCodec *codec = avcodec_find_encoder_by_name(row.name);
        ASSERT_NE(codec, nullptr);
        AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(ctx->priv_data, nullptr);
        ctx->width = 64;
        ctx->height = 48;
        ctx->time_base = AVRational{1, 25};
        ctx->pix_fmt = PIX_FMT_YUV420P;
        ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        ASSERT_NE(ctx->priv_data, nullptr);

        const EncoderPrivate *priv = static_cast<const EncoderPrivate *>(ctx->priv_data);
        ASSERT_EQ(row.script->counts[kScriptedCreateEncoder], 1);
        EXPECT_EQ(priv->encoderHandle, created_encoder(*row.script));
        EXPECT_EQ(priv->frameBufferSize, 64 * 48 * 3 / 2);
        EXPECT_EQ(ctx->coded_frame, &priv->codedPicture);
        // The coded picture is untouched but for its time stamp.
        AVFrame zero;
        memset(&zero, 0, sizeof zero);
        zero.pts = priv->codedPicture.pts;
        EXPECT_EQ(memcmp(&priv->codedPicture, &zero, sizeof zero), 0);
        const unsigned char *block = static_cast<const unsigned char *>(ctx->priv_data);
        for (int at = sizeof(EncoderPrivate); at < codec->priv_data_size; ++at)
            EXPECT_EQ(block[at], 0) << "byte " << at << " of the private block";
        avcodec_close(ctx);
        av_free(ctx);
    }
}

}  // namespace
