#include <gtest/gtest.h>

#include "encoder/packer.h"
#include "fixture.h"

namespace {

using enc::Picture;
using enc::pixel;
using Strides = std::array<int, 3>;

// The placement table written out byte by byte: what the buffer holds after packing.
std::vector<uint8_t> reference_pack(int w, int h, const AVFrame &pic, std::vector<uint8_t> buffer) {
    const int luma = w * h;
    if (enc::tight(w, {pic.linesize[0], pic.linesize[1], pic.linesize[2]})) {
        const int q = luma / 4;
        for (int i = 0; i < luma; ++i) buffer[i] = pic.data[0][i];
        for (int i = 0; i < q; ++i) buffer[luma + i] = pic.data[1][i];
        for (int i = 0; i < q; ++i) buffer[luma + q + i] = pic.data[2][i];
        return buffer;
    }
    size_t at = 0;
    for (int p = 0; p < 3; ++p) {
        const int cols = p == 0 ? w : w / 2;
        const int rows = p == 0 ? h : h / 2;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                buffer[at++] = pic.data[p][static_cast<ptrdiff_t>(r) * pic.linesize[p] + c];
    }
    return buffer;
}

// An instance's staging buffer, filled with a pattern so that bytes a copy leaves show.
struct Staging {
    AVCodecContext ctx = {};
    EncoderPrivate priv = {};
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> initial;

    Staging(int w, int h) {
        ctx.width = w;
        ctx.height = h;
        ctx.pix_fmt = PIX_FMT_YUV420P;
        bytes.resize(static_cast<size_t>(w * h * 3 / 2));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x5A + 7 * i);
        initial = bytes;
        priv.frameBuffer = bytes.data();
        priv.frameBufferSize = static_cast<int32_t>(bytes.size());
    }
};

std::string describe(int w, int h, Strides s) {
    return std::to_string(w) + "x" + std::to_string(h) + " strides " + std::to_string(s[0]) + "," +
           std::to_string(s[1]) + "," + std::to_string(s[2]);
}

struct Layout {
    const char *name;
    Strides (*strides)(int w);
};

const Layout kLayouts[] = {
    {"tight", [](int w) { return Strides{w, w / 2, w / 2}; }},
    {"padded", [](int w) { return Strides{w + 3, w / 2 + 5, w / 2 + 5}; }},
    {"luma one off", [](int w) { return Strides{w + 1, w / 2, w / 2}; }},
    {"U one off", [](int w) { return Strides{w, w / 2 + 1, w / 2}; }},
    {"V one off", [](int w) { return Strides{w, w / 2, w / 2 + 1}; }},
    {"bottom-up", [](int w) { return Strides{-w, -(w / 2), -(w / 2)}; }},
    {"bottom-up padded", [](int w) { return Strides{-(w + 4), -(w / 2 + 2), -(w / 2 + 2)}; }},
    {"mixed", [](int w) { return Strides{w + 2, -(w / 2), w / 2 + 1}; }},
};

// Every layout in turn into one instance's buffer, so that each picture also lands on what
// the previous way of copying left there (a row copy after an odd block copy included).
TEST(Packer, MatchesReferenceAcrossSizesAndStrides) {
    const int sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 16, 17, 33};
    for (int w : sizes) {
        for (int h : sizes) {
            Staging staging(w, h);
            int seed = 0;
            for (int round = 0; round < 2; ++round) {
                for (const Layout &layout : kLayouts) {
                    Strides strides = layout.strides(w);
                    Picture picture(w, h, strides, ++seed);
                    std::vector<uint8_t> expected = reference_pack(w, h, *picture.frame(), staging.bytes);
                    ASSERT_TRUE(pack_picture(&staging.ctx, &staging.priv, picture.frame()));
                    ASSERT_EQ(staging.bytes, expected) << layout.name << " " << describe(w, h, strides);
                }
            }
        }
    }
}

struct Placement {
    int w, h;
    Strides strides;
    int uAt, vAt, written;
};

// Where the planes start and how far a copy reaches; the rest keeps what the buffer held.
TEST(Packer, PlacesPlanesAsTabled) {
    const Placement cases[] = {
        {3, 3, {3, 1, 1}, 9, 11, 13},
        {3, 3, {4, 2, 2}, 9, 10, 11},
        {5, 4, {8, 4, 4}, 20, 24, 28},
        {5, 4, {5, 2, 2}, 20, 25, 30},
        {6, 3, {6, 3, 3}, 18, 22, 26},
        {3, 2, {3, 1, 1}, 6, 7, 8},
        {3, 2, {4, 2, 2}, 6, 7, 8},
        {5, 4, {-5, -2, -2}, 20, 24, 28},
        {1920, 1080, {1920, 960, 960}, 2073600, 2592000, 3110400},
        {1920, 1080, {2048, 1024, 1024}, 2073600, 2592000, 3110400},
        {1920, 1080, {1920, 960, 1024}, 2073600, 2592000, 3110400},
        {1920, 1080, {-1920, -960, -960}, 2073600, 2592000, 3110400},
        {1920, 1080, {-2048, -1024, -1024}, 2073600, 2592000, 3110400},
    };
    for (const Placement &c : cases) {
        SCOPED_TRACE(describe(c.w, c.h, c.strides));
        Staging staging(c.w, c.h);
        Picture picture(c.w, c.h, c.strides);
        std::vector<uint8_t> expected = reference_pack(c.w, c.h, *picture.frame(), staging.bytes);
        ASSERT_TRUE(pack_picture(&staging.ctx, &staging.priv, picture.frame()));
        const std::vector<uint8_t> &out = staging.bytes;
        EXPECT_EQ(out[0], pixel(0, 0, 0));
        EXPECT_EQ(out[c.uAt], pixel(1, 0, 0));
        EXPECT_EQ(out[c.vAt], pixel(2, 0, 0));
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + c.written, out.end()),
                  std::vector<uint8_t>(staging.initial.begin() + c.written, staging.initial.end()));
        EXPECT_TRUE(out == expected);
    }
}

// A padded, a one-off and a bottom-up picture of the same pixels pack byte for byte like
// the tightly packed one.
TEST(Packer, FullHdLayoutsPackAlike) {
    Staging tightStaging(1920, 1080);
    Picture tightPicture(1920, 1080, {1920, 960, 960});
    ASSERT_TRUE(pack_picture(&tightStaging.ctx, &tightStaging.priv, tightPicture.frame()));
    for (Strides strides : {Strides{2048, 1024, 1024}, Strides{1920, 960, 1024}, Strides{-1920, -960, -960}}) {
        Staging staging(1920, 1080);
        Picture picture(1920, 1080, strides);
        ASSERT_TRUE(pack_picture(&staging.ctx, &staging.priv, picture.frame()));
        EXPECT_TRUE(staging.bytes == tightStaging.bytes) << describe(1920, 1080, strides);
    }
}

TEST(Packer, RefusesOtherFormatsLeavingTheBuffer) {
    Staging staging(16, 8);
    Picture first(16, 8, {16, 8, 8}, 1);
    ASSERT_TRUE(pack_picture(&staging.ctx, &staging.priv, first.frame()));
    const std::vector<uint8_t> packed = staging.bytes;
    ASSERT_NE(packed, staging.initial);
    Picture second(16, 8, {16, 8, 8}, 2);
    for (PixelFormat format : {PIX_FMT_NV12, PIX_FMT_NV21, PIX_FMT_NONE, PIX_FMT_YUVJ420P, PIX_FMT_YUV422P}) {
        staging.ctx.pix_fmt = format;
        EXPECT_FALSE(pack_picture(&staging.ctx, &staging.priv, second.frame())) << "pix_fmt " << format;
        EXPECT_EQ(staging.bytes, packed) << "pix_fmt " << format;
    }
}

// A context resized after the open no longer matches the staging buffer: packing it would
// write past the buffer's end, so the picture is refused and the buffer left as it was.
TEST(Packer, RefusesAContextResizedAfterTheOpen) {
    Staging staging(16, 8);
    Picture first(16, 8, {16, 8, 8}, 1);
    ASSERT_TRUE(pack_picture(&staging.ctx, &staging.priv, first.frame()));
    const std::vector<uint8_t> packed = staging.bytes;
    struct Size {
        int w, h;
    } sizes[] = {{32, 8}, {16, 10}, {8, 8}, {-16, -8}, {65536, 65536}};
    Picture second(16, 8, {16, 8, 8}, 2);  // refused before a byte of it is read
    for (const Size &size : sizes) {
        staging.ctx.width = size.w;
        staging.ctx.height = size.h;
        EXPECT_FALSE(pack_picture(&staging.ctx, &staging.priv, second.frame())) << size.w << "x" << size.h;
        EXPECT_EQ(staging.bytes, packed) << size.w << "x" << size.h;
    }
}

}  // namespace
