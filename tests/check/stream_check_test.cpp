// The field check's stream check: a good I_PCM stream passes and its samples compare equal;
// each fault a decoder would meet is named at the packet where it shows.
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "pcm_stream.h"
#include "stream_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pictures of a size that is no whole number of macroblocks, so that cropping counts.
constexpr int kWidth = 50, kHeight = 34, kPictures = 4;

struct Stream {
    std::vector<Bytes> pictures, packets;
};

Stream lossless_stream() {
    Stream stream;
    lossless::PcmStream writer;
    EXPECT_TRUE(writer.configure(kWidth, kHeight, 25));
    const size_t size = kWidth * kHeight + 2 * ((kWidth / 2) * (kHeight / 2));
    for (int n = 0; n < kPictures; n++) {
        Bytes picture(size);
        // Runs of zeros make the writer insert emulation prevention bytes.
        for (size_t i = 0; i < size; i++) picture[i] = (i / 7 + n) % 3 == 0 ? 0 : uint8_t(i * 31 + n);
        const uint8_t *out = nullptr;
        int32_t outSize = 0;
        EXPECT_TRUE(writer.encode(picture.data(), int32_t(size), &out, &outSize));
        stream.pictures.push_back(picture);
        stream.packets.emplace_back(out, out + outSize);
    }
    return stream;
}

check::PlanarPicture planar(const Bytes &picture) {
    check::PlanarPicture p;
    p.width = kWidth;
    p.height = kHeight;
    p.plane[0] = picture.data();
    p.plane[1] = p.plane[0] + kWidth * kHeight;
    p.plane[2] = p.plane[1] + (kWidth / 2) * (kHeight / 2);
    p.stride[0] = kWidth;
    p.stride[1] = p.stride[2] = kWidth / 2;
    return p;
}

// The offset of the first NAL unit of `type` in a packet (at its header byte).
size_t nal_at(const Bytes &packet, int type) {
    for (size_t i = 0; i + 3 < packet.size(); i++)
        if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1 && (packet[i + 3] & 0x1f) == type) return i + 3;
    ADD_FAILURE() << "no NAL unit of type " << type;
    return 0;
}

// Runs the check over the stream; the problem, empty when it passed.
std::string run(const Stream &stream, bool compare, int keyInterval = 25, int width = kWidth, int height = kHeight,
                int pictures = kPictures) {
    check::StreamCheck check(width, height, keyInterval);
    for (size_t i = 0; i < stream.packets.size(); i++) {
        check::PlanarPicture p = planar(stream.pictures[i < stream.pictures.size() ? i : 0]);
        if (!check.add(stream.packets[i].data(), stream.packets[i].size(), compare ? &p : nullptr)) break;
    }
    check.finish(pictures);
    return check.problem();
}

TEST(StreamCheck, TheLosslessStreamPassesAndItsSamplesAreThePictures) {
    Stream stream = lossless_stream();
    check::StreamCheck check(kWidth, kHeight, 1);
    for (int i = 0; i < kPictures; i++) {
        check::PlanarPicture p = planar(stream.pictures[i]);
        ASSERT_TRUE(check.add(stream.packets[i].data(), stream.packets[i].size(), &p)) << check.problem();
    }
    EXPECT_TRUE(check.finish(kPictures));
    EXPECT_EQ(check.sps_width(), kWidth);
    EXPECT_EQ(check.sps_height(), kHeight);
    EXPECT_EQ(check.idr_pictures(), kPictures);
}

struct FaultCase {
    const char *what;
    std::function<void(Stream &)> spoil;
    bool compare;
    const char *problem;  // a part of the sentence
};

TEST(StreamCheck, EachFaultIsNamedWhereItShows) {
    const FaultCase cases[] = {
        {"no start code", [](Stream &s) { s.packets[1].erase(s.packets[1].begin(), s.packets[1].begin() + 3); }, false,
         "picture 2: the packet does not begin with an Annex-B start code"},
        {"no SPS in front", [](Stream &s) {
             Bytes &p = s.packets[0];
             p.erase(p.begin(), p.begin() + long(nal_at(p, 8)) - 3);
         }, false, "picture 1: a PPS (id 0) before its SPS"},
        {"no PPS in front", [](Stream &s) {
             Bytes &p = s.packets[0];
             size_t sps = nal_at(p, 7) - 3, pps = nal_at(p, 8) - 3, slice = nal_at(p, 5) - 3;
             p.erase(p.begin() + long(pps), p.begin() + long(slice));
             (void)sps;
         }, false, "picture 1: a slice before its PPS (id 0)"},
        {"two pictures in one packet", [](Stream &s) {
             s.packets[2].insert(s.packets[2].end(), s.packets[3].begin(), s.packets[3].end());
             s.packets.pop_back();
         }, false, "picture 3: the packet holds 2 pictures, not one"},
        {"a packet of headers only", [](Stream &s) { s.packets[1].resize(nal_at(s.packets[1], 5) - 3); }, false,
         "picture 2: the packet holds no picture"},
        {"a packet missing", [](Stream &s) { s.packets.pop_back(); }, false, "3 packets for 4 pictures"},
        {"first picture not IDR", [](Stream &s) { s.packets[0][nal_at(s.packets[0], 5)] = 0x41; }, false,
         "picture 1: the stream begins with a picture that is not IDR"},
        {"a sample changed", [](Stream &s) { s.packets[2][nal_at(s.packets[2], 5) + 60] ^= 0x40; }, true,
         "picture 3: the I_PCM samples of macroblock"},
        {"a packet cut short", [](Stream &s) { s.packets[1].resize(s.packets[1].size() - 500); }, true,
         "picture 2: NAL unit type 5 ends inside a syntax element"},
        {"a forbidden bit", [](Stream &s) { s.packets[1][nal_at(s.packets[1], 5)] |= 0x80; }, false,
         "picture 2: a NAL unit with its forbidden bit set"},
    };
    for (const auto &c : cases) {
        Stream stream = lossless_stream();
        ASSERT_EQ(run(stream, c.compare), "") << c.what;
        c.spoil(stream);
        std::string problem = run(stream, c.compare);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
    }
}

TEST(StreamCheck, TheSizeAndTheKeyIntervalAreThoseAsked) {
    Stream stream = lossless_stream();
    EXPECT_EQ(run(stream, false, 25, 52, kHeight), "picture 1: the SPS gives 50x34, not the 52x34 pushed");
    // Pictures 2 and up made non-IDR: with an IDR due every 2 pictures, picture 3 lacks one.
    for (int i = 1; i < kPictures; i++) stream.packets[i][nal_at(stream.packets[i], 5)] = 0x21;
    EXPECT_EQ(run(stream, false, 4), "");
    EXPECT_EQ(run(stream, false, 3), "picture 4: no IDR picture in the 3 pictures up to it");
    EXPECT_EQ(run(stream, false, 2), "picture 3: no IDR picture in the 2 pictures up to it");
}

}  // namespace
