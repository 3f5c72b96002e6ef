// The stand-in's own accounting, which the real libraries cannot show: live blocks, block
// sizes and failed allocations (lavc53_testing.h) around the opens, closes and defaults.
// These run on the stand-in only; the cases beside them need no hook and also run on
// FFmpeg 0.9.1 itself.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

extern "C" {
#include "lavc53_testing.h"
}

#include "fake_codec.h"

namespace lavc53_test {
namespace {

TEST(Lavc53AllocContext, ZeroFilledWithTheDefaults) {
    struct Row {
        const char *label;
        FakeCodec *codec;
        AVMediaType expectedType;
    } rows[] = {
        {"no codec", nullptr, AVMEDIA_TYPE_UNKNOWN},
        {"video, no private data", &make_codec({.name = "ctx-video"}), AVMEDIA_TYPE_VIDEO},
        {"video, 40 private bytes", &make_codec({.name = "ctx-priv", .privSize = 40}), AVMEDIA_TYPE_VIDEO},
        {"audio, 1 private byte",
         &make_codec({.name = "ctx-audio", .privSize = 1, .type = AVMEDIA_TYPE_AUDIO}), AVMEDIA_TYPE_AUDIO},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        int privSize = row.codec ? row.codec->codec.priv_data_size : 0;
        dirty_heap({sizeof(AVCodecContext), static_cast<size_t>(privSize)});
        long blocksBefore = lavc53_live_blocks();
        ContextPtr ctx = alloc_context(row.codec);
        ASSERT_NE(ctx, nullptr);

        if (privSize > 0) {
            ASSERT_NE(ctx->priv_data, nullptr);
            EXPECT_EQ(lavc53_block_size(ctx->priv_data), static_cast<size_t>(privSize));
            std::string zeros(static_cast<size_t>(privSize), '\0');
            EXPECT_EQ(memcmp(ctx->priv_data, zeros.data(), zeros.size()), 0);
            EXPECT_EQ(lavc53_live_blocks(), blocksBefore + 2);
        } else {
            EXPECT_EQ(ctx->priv_data, nullptr);
            EXPECT_EQ(lavc53_live_blocks(), blocksBefore + 1);
        }
        EXPECT_EQ(lavc53_block_size(ctx.get()), sizeof(AVCodecContext));

        // Everything else, byte for byte: codec and codec_id stay unset until the open.
        AVCodecContext expected = expected_context(row.expectedType);
        expected.priv_data = ctx->priv_data;
        long at = first_difference(ctx.get(), &expected, sizeof expected);
        EXPECT_EQ(at, -1) << "first differing byte at offset " << at;
        EXPECT_EQ(ctx->codec, nullptr);
        EXPECT_EQ(ctx->codec_id, CODEC_ID_NONE);
    }
}

TEST(Lavc53AllocContext, AllocationFailuresLeakNothing) {
    FakeCodec &codec = make_codec({.name = "ctx-fail", .privSize = 16});
    long blocksBefore = lavc53_live_blocks();
    for (int fail : {0, 1}) {  // the context itself, then its private block
        lavc53_fail_allocation_after(fail);
        EXPECT_EQ(avcodec_alloc_context3(&codec.codec), nullptr) << "failing allocation " << fail;
        lavc53_fail_allocation_after(-1);
        EXPECT_EQ(lavc53_live_blocks(), blocksBefore) << "failing allocation " << fail;
    }
}

TEST(Lavc53Frame, AllocFrameGivesTheDefaults) {
    static_assert(static_cast<int64_t>(AV_NOPTS_VALUE) == INT64_MIN);
    AVFrame expected = expected_frame();
    dirty_heap({sizeof(AVFrame)});
    AVFrame *frame = avcodec_alloc_frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(lavc53_block_size(frame), sizeof(AVFrame));
    long at = first_difference(frame, &expected, sizeof expected);
    EXPECT_EQ(at, -1) << "first differing byte at offset " << at;
    av_free(frame);

    lavc53_fail_allocation_after(0);
    EXPECT_EQ(avcodec_alloc_frame(), nullptr);
    lavc53_fail_allocation_after(-1);
}

TEST(Lavc53Open, PrivateBlockAllocatedOnlyWhenMissing) {
    enum class Block { None, FromAllocContext, FromHost };
    struct Row {
        const char *label;
        int privSize;
        Block existing;
    } rows[] = {
        {"no private size", 0, Block::None},
        {"missing block of 1 byte", 1, Block::None},
        {"missing block of 312 bytes", 312, Block::None},
        {"block from alloc_context3", 312, Block::FromAllocContext},
        {"host's own block", 312, Block::FromHost},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FakeCodec &codec = make_codec({.name = "open-priv", .privSize = row.privSize});
        long blocksBefore = lavc53_live_blocks();
        {
            ContextPtr ctx = alloc_context(row.existing == Block::FromAllocContext ? &codec : nullptr);
            if (row.existing == Block::FromHost) ctx->priv_data = av_malloc(static_cast<size_t>(row.privSize));
            void *existing = ctx->priv_data;
            if (existing) memset(existing, 0x5A, lavc53_block_size(existing));
            dirty_heap({static_cast<size_t>(row.privSize)});

            ASSERT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), 0);
            ASSERT_EQ(codec.initCalls, 1);
            if (row.existing != Block::None) {
                EXPECT_EQ(codec.privAtInit, existing) << "an existing block is kept";
                EXPECT_EQ(static_cast<uint8_t *>(ctx->priv_data)[0], 0x5A) << "and not cleared";
            } else if (row.privSize == 0) {
                EXPECT_EQ(codec.privAtInit, nullptr);
            } else {
                ASSERT_NE(codec.privAtInit, nullptr);
                EXPECT_EQ(lavc53_block_size(codec.privAtInit), static_cast<size_t>(row.privSize));
                EXPECT_TRUE(codec.privZeroAtInit) << "the new block is zero-filled";
            }
            EXPECT_EQ(ctx->priv_data, codec.privAtInit);
        }
        EXPECT_EQ(lavc53_live_blocks(), blocksBefore);
    }
}

// As FFmpeg 0.9.1 does; 0.10 returns 0 here.
TEST(Lavc53Open, AlreadyOpenIsRefusedAndLeftAlone) {
    FakeCodec &codec = make_codec({.name = "open-twice", .privSize = 16, .initPublishes = true});
    ContextPtr ctx = alloc_context(&codec);
    ASSERT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), 0);
    void *priv = ctx->priv_data;
    ctx->frame_number = 5;
    long blocks = lavc53_live_blocks();

    EXPECT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), AVERROR(EINVAL));
    EXPECT_EQ(avcodec_open(ctx.get(), &codec.codec), AVERROR(EINVAL));
    EXPECT_EQ(codec.initCalls, 1);
    EXPECT_EQ(ctx->codec, &codec.codec) << "the open context stays open";
    EXPECT_EQ(ctx->priv_data, priv);
    EXPECT_EQ(ctx->frame_number, 5) << "a second open is not a reset";
    EXPECT_EQ(lavc53_live_blocks(), blocks);
}

TEST(Lavc53Open, Refusals) {
    enum class Setup { NoCodec, OpenWithOther, IdMismatch, TypeMismatch, IdWithoutType, PrivateAllocFails };
    struct Row {
        const char *label;
        Setup setup;
        int expected;
    } rows[] = {
        {"no codec", Setup::NoCodec, AVERROR(EINVAL)},
        {"open with a different codec", Setup::OpenWithOther, AVERROR(EINVAL)},
        {"context set for another codec id", Setup::IdMismatch, AVERROR(EINVAL)},
        {"context for another media type", Setup::TypeMismatch, AVERROR(EINVAL)},
        // The type is adopted only together with the id.
        {"codec id set, media type unknown", Setup::IdWithoutType, AVERROR(EINVAL)},
        {"private block allocation fails", Setup::PrivateAllocFails, AVERROR(ENOMEM)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FakeCodec &codec = make_codec({.name = "open-refused", .privSize = 24});
        FakeCodec &other = make_codec({.name = "open-other", .privSize = 8});
        FakeCodec &audio = make_codec({.name = "open-audio", .privSize = 8, .type = AVMEDIA_TYPE_AUDIO});
        long blocksBefore = lavc53_live_blocks();
        {
            ContextPtr ctx = alloc_context(row.setup == Setup::TypeMismatch ? &audio : nullptr);
            AVCodec *openedWith = nullptr;
            if (row.setup == Setup::OpenWithOther) {
                ASSERT_EQ(avcodec_open2(ctx.get(), &other.codec, nullptr), 0);
                openedWith = &other.codec;
            }
            if (row.setup == Setup::IdMismatch) ctx->codec_id = static_cast<CodecID>(13);
            if (row.setup == Setup::IdWithoutType) ctx->codec_id = CODEC_ID_H264;
            void *privBefore = ctx->priv_data;
            if (row.setup == Setup::PrivateAllocFails) lavc53_fail_allocation_after(0);

            int result = avcodec_open2(ctx.get(), row.setup == Setup::NoCodec ? nullptr : &codec.codec, nullptr);
            lavc53_fail_allocation_after(-1);

            EXPECT_EQ(result, row.expected);
            EXPECT_EQ(codec.initCalls, 0);
            EXPECT_EQ(ctx->codec, openedWith);
            if (row.setup == Setup::OpenWithOther) {
                EXPECT_EQ(ctx->priv_data, privBefore) << "the open context is left alone";
            }
            if (row.setup == Setup::IdMismatch || row.setup == Setup::TypeMismatch ||
                row.setup == Setup::IdWithoutType) {
                EXPECT_EQ(ctx->priv_data, nullptr) << "the private block is given back";
            }
        }
        EXPECT_EQ(lavc53_live_blocks(), blocksBefore);
    }
}

TEST(Lavc53Open, InitResult) {
    using OpenFn = int (*)(AVCodecContext *, AVCodec *);
    struct Entry {
        const char *label;
        OpenFn open;
    } entries[] = {
        {"avcodec_open2", [](AVCodecContext *c, AVCodec *k) { return avcodec_open2(c, k, nullptr); }},
        {"avcodec_open", avcodec_open},
    };
    struct Row {
        int initResult;
        int expected;
    } rows[] = {{-1, -1}, {AVERROR(EINVAL), AVERROR(EINVAL)}, {INT_MIN, INT_MIN}, {0, 0}, {1, 0}, {INT_MAX, 0}};
    for (const Entry &entry : entries) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << entry.label << ", init returns " << row.initResult);
            FakeCodec &codec = make_codec({.name = "open-init", .privSize = 32, .initPublishes = true});
            codec.initResult = row.initResult;
            long blocksBefore = lavc53_live_blocks();
            ContextPtr ctx = alloc_context(nullptr);

            EXPECT_EQ(entry.open(ctx.get(), &codec.codec), row.expected);
            EXPECT_EQ(codec.initCalls, 1);
            if (row.initResult < 0) {
                EXPECT_EQ(ctx->codec, nullptr);
                EXPECT_EQ(ctx->priv_data, nullptr);
                EXPECT_EQ(codec.closeCalls, 0) << "a failed init is not followed by close";
                EXPECT_EQ(ctx->extradata, codec.extradataAtInit) << "extradata is left for the caller";
                EXPECT_EQ(ctx->coded_frame, &codec.frame);
                // Only the context and the extradata init left behind are still held.
                EXPECT_EQ(lavc53_live_blocks(), blocksBefore + 2);

                // The context can be opened again once init succeeds.
                av_freep(&ctx->extradata);
                codec.initResult = 0;
                EXPECT_EQ(entry.open(ctx.get(), &codec.codec), 0);
                EXPECT_EQ(ctx->codec, &codec.codec);
            } else {
                EXPECT_EQ(ctx->codec, &codec.codec);
                EXPECT_EQ(ctx->priv_data, codec.privAtInit);
                EXPECT_NE(ctx->priv_data, nullptr);
            }
        }
    }
}

TEST(Lavc53Close, ReleasesWhatTheLibraryOwns) {
    struct Row {
        const char *label;
        bool encoder;
        bool closeCallback;
        int closeResult;
    } rows[] = {
        {"encoder", true, true, 0},
        {"encoder whose close fails", true, true, -5},
        {"encoder without a close callback", true, false, 0},
        {"decoder", false, true, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FakeCodec &codec = make_codec({.name = "close", .privSize = 48, .encoder = row.encoder, .initPublishes = true});
        codec.privFill = 0x3C;
        codec.closeResult = row.closeResult;
        if (!row.closeCallback) codec.codec.close = nullptr;
        long blocksBefore = lavc53_live_blocks();
        ContextPtr ctx = alloc_context(&codec);
        ASSERT_EQ(avcodec_open2(ctx.get(), &codec.codec, nullptr), 0);
        void *priv = ctx->priv_data;
        uint8_t *extradata = ctx->extradata;
        // The coded frame belongs to the codec: the close only forgets it.
        AVFrame *codedFrame = avcodec_alloc_frame();
        ctx->coded_frame = codedFrame;

        EXPECT_EQ(avcodec_close(ctx.get()), 0);
        EXPECT_EQ(codec.closeCalls, row.closeCallback ? 1 : 0);
        if (row.closeCallback) {
            EXPECT_EQ(codec.privAtClose, priv);
            EXPECT_TRUE(codec.privIntactAtClose) << "close runs before the private block is freed";
            EXPECT_EQ(codec.codecAtClose, &codec.codec);
            EXPECT_EQ(codec.codedFrameAtClose, codedFrame);
        }
        EXPECT_EQ(ctx->coded_frame, nullptr);
        EXPECT_EQ(ctx->priv_data, nullptr);
        EXPECT_EQ(ctx->codec, nullptr);
        EXPECT_EQ(lavc53_block_size(codedFrame), sizeof(AVFrame)) << "the coded frame is not freed";
        if (row.encoder) {
            EXPECT_EQ(ctx->extradata, nullptr) << "an encoder's extradata is the library's to free";
            EXPECT_EQ(lavc53_live_blocks(), blocksBefore + 2);  // the context and the coded frame
        } else {
            EXPECT_EQ(ctx->extradata, extradata) << "a decoder's extradata stays the host's";
            EXPECT_EQ(lavc53_live_blocks(), blocksBefore + 3);
        }
        av_free(codedFrame);
    }
}

}  // namespace
}  // namespace lavc53_test
