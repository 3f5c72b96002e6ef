// The Y4M reader: which headers are taken and what they give, and how bad input is told.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>

#include "failure.h"
#include "input/y4m.h"

namespace {

struct HeaderCase {
    const char *line;
    const char *problem;  // a part of the sentence; null when the header is good
    int width, height, rateNum, rateDen, aspectNum, aspectDen;
};

const HeaderCase kHeaders[] = {
    {"YUV4MPEG2 W64 H48 F30000:1001 Ip A0:0 C420jpeg", nullptr, 64, 48, 30000, 1001, 0, 1},
    {"YUV4MPEG2 W64 H48", nullptr, 64, 48, 25, 1, 0, 1},  // no F: 25 pictures/s, no A: unspecified
    {"YUV4MPEG2 W1920 H1080 F0:0 A10:11 C420paldv XYSCSS=420PALDV", nullptr, 1920, 1080, 25, 1, 10, 11},
    {"YUV4MPEG2 C420 W2 H2 F1:1 A1:1", nullptr, 2, 2, 1, 1, 1, 1},
    {"YUV4MPEG2 W100 H58 C420mpeg2 Ib  Xcomment", nullptr, 100, 58, 25, 1, 0, 1},
    {"YUV4MPEG2 W8 H8 C422", "unsupported chroma format \"C422\"", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 C444", "unsupported chroma format \"C444\"", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 C420p10 XYSCSS=420P10", "unsupported chroma format \"C420p10\"", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 Cmono", "unsupported chroma format \"Cmono\"", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 C", "unsupported chroma format \"C\"", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG W8 H8", "not a Y4M stream", 0, 0, 0, 0, 0, 0},
    {"yuv4mpeg2 W8 H8", "not a Y4M stream", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 H8", "no width", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8", "no height", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W-8 H8", "bad width \"W-8\"", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8x H8", "bad width", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W99999999999 H8", "bad width", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H", "bad height", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W0 H48", "unsupported size 0x48: width and height must be above zero", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W64 H47", "unsupported size 64x47: width and height must be even", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W63 H48", "must be even", 0, 0, 0, 0, 0, 0},
    // 46342 x 46342 x 3 leaves the 32-bit range; 65536 x 65536 is far beyond libavcodec.
    {"YUV4MPEG2 W46342 H46342", "unsupported size 46342x46342: it is too large", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W2147483646 H2", "too large", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 F30", "bad frame rate \"F30\"", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 F25:0", "bad frame rate", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 F-25:1", "bad frame rate", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 A1:0", "bad sample aspect ratio", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 A4", "bad sample aspect ratio", 0, 0, 0, 0, 0, 0},
    {"YUV4MPEG2 W8 H8 Ix", "bad interlacing", 0, 0, 0, 0, 0, 0},
};

TEST(Y4mHeader, Table) {
    for (const HeaderCase &c : kHeaders) {
        SCOPED_TRACE(c.line);
        SourceFormat format;
        std::string problem = parse_y4m_header(c.line, format);
        if (c.problem != nullptr) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            continue;
        }
        ASSERT_EQ(problem, "");
        EXPECT_EQ(format.width, c.width);
        EXPECT_EQ(format.height, c.height);
        EXPECT_EQ(format.rate.num, c.rateNum);
        EXPECT_EQ(format.rate.den, c.rateDen);
        EXPECT_EQ(format.aspect.num, c.aspectNum);
        EXPECT_EQ(format.aspect.den, c.aspectDen);
    }
}

// A mapped stream over a heap block of exactly the stream's size, so that a read past the
// end shows under ASan.
class TestMapping : public MappedStream {
public:
    TestMapping(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override { return size_; }

protected:
    const uint8_t *bytes(uint64_t position, size_t length) const {
        EXPECT_LE(position + length, size_);
        return data_ + position;
    }

private:
    const uint8_t *data_;
    size_t size_;
};

// As the native build maps: whole.
class WholeMapping : public TestMapping {
public:
    using TestMapping::TestMapping;
    const uint8_t *view(uint64_t position, size_t length) override { return bytes(position, length); }
};

// As the Windows build maps: a view per request, here copied into a heap block of exactly
// its length, of which the last three are kept; a read outside the view it belongs to, or
// of a view given up, shows under ASan.
class ViewMapping : public TestMapping {
public:
    using TestMapping::TestMapping;
    const uint8_t *view(uint64_t position, size_t length) override {
        views_.push_back(std::make_unique<uint8_t[]>(length));
        memcpy(views_.back().get(), bytes(position, length), length);
        if (views_.size() > 3) views_.pop_front();
        return views_.back().get();
    }
    const uint8_t *latest() const { return views_.back().get(); }

private:
    std::deque<std::unique_ptr<uint8_t[]>> views_;
};

// A stream in a file of the test's own, read as the program reads its input: through
// stdio, mapped whole, or mapped a view at a time.
enum class Reader { Stdio, Whole, Views };
const Reader kReaders[] = {Reader::Stdio, Reader::Whole, Reader::Views};
const char *reader_name(Reader reader) {
    return reader == Reader::Stdio ? "stdio" : reader == Reader::Whole ? "mapped whole" : "mapped in views";
}

class Stream {
public:
    explicit Stream(const std::string &bytes)
        : memory_(new uint8_t[bytes.size()]), whole_(memory_.get(), bytes.size()), views_(memory_.get(), bytes.size()) {
        memcpy(memory_.get(), bytes.data(), bytes.size());
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::string("y4m_test_") + test->name() + ".y4m";
        FILE *out = fopen(path_.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
        file_ = fopen(path_.c_str(), "rb");
    }
    ~Stream() {
        fclose(file_);
        remove(path_.c_str());
    }
    FILE *file() { return file_; }
    const uint8_t *memory() const { return memory_.get(); }
    const ViewMapping &views() const { return views_; }
    std::unique_ptr<Y4mSource> open(Reader reader, int64_t fileSize) {
        switch (reader) {
        case Reader::Stdio: return std::make_unique<Y4mSource>(file_, "in.y4m", fileSize);
        case Reader::Whole: return std::make_unique<Y4mSource>(whole_, "in.y4m");
        case Reader::Views: break;
        }
        return std::make_unique<Y4mSource>(views_, "in.y4m");
    }

private:
    std::unique_ptr<uint8_t[]> memory_;
    WholeMapping whole_;
    ViewMapping views_;
    std::string path_;
    FILE *file_;
};

// The sentence a stream fails with ("" for none): at the header, or at a picture after
// `expectedGood` pictures.
std::string failure_of(Reader reader, const std::string &bytes, int expectedGood = 0) {
    Stream stream(bytes);
    try {
        std::unique_ptr<Y4mSource> source = stream.open(reader, static_cast<int64_t>(bytes.size()));
        Picture picture(source->format().width, source->format().height, 0);
        int good = 0;
        while (source->next(picture)) good++;
        EXPECT_EQ(good, expectedGood);
    } catch (const Failure &failure) {
        return failure.what();
    }
    return "";
}

const std::string kHeader = "YUV4MPEG2 W4 H2 F25:1 C420\n";  // 8 + 2 + 2 bytes a picture
const std::string kPicture = "FRAME\nYYYYYYYYUUVV";

// A stream header line of exactly `length` bytes before its line end.
std::string header_of_length(size_t length) {
    std::string line = "YUV4MPEG2 W4 H2 X";
    return line + std::string(length - line.size(), 'x') + "\n";
}

TEST(Y4mStream, BadInputIsOneSentence) {
    struct Case {
        std::string bytes;
        int good;
        const char *problem;  // a part of the sentence; "" when the stream is good
    } cases[] = {
        {"", 0, "the input in.y4m is empty"},
        {"YUV4MPEG2 W4 H2", 0, "the Y4M header of in.y4m is truncated"},
        {"YUV4", 0, "truncated"},
        {std::string(5000, 'a'), 0, "not a Y4M stream"},
        {"RIFF\n", 0, "not a Y4M stream"},
        {"YUV4MPEG2 " + std::string(5000, 'X'), 0, "has no line end within its first 4096 bytes"},
        // The longest header line is 4096 bytes with its line end; one more is too long.
        {header_of_length(4095) + kPicture, 1, ""},
        {header_of_length(4096) + kPicture, 0, "has no line end within its first 4096 bytes"},
        {kHeader, 0, ""},
        {kHeader + kPicture + kPicture, 2, ""},
        {kHeader + kPicture + "FRAME\nYYYYY", 1, "the last picture (picture 2) of in.y4m is truncated: it has 5 of its 12 bytes"},
        {kHeader + "FRAME\n", 0, "the last picture (picture 1) of in.y4m is truncated: it has 0 of its 12 bytes"},
        {kHeader + kPicture + "FRAME\nYYYYYYYYU", 1, "has 9 of its 12 bytes"},
        {kHeader + kPicture + "FRAME\nYYYYYYYYUUV", 1, "has 11 of its 12 bytes"},
        {kHeader + kPicture + "FRA", 1, "picture 2 of in.y4m is truncated inside its FRAME header (3 bytes)"},
        {kHeader + kPicture + "FRAME", 1, "picture 2 of in.y4m is truncated inside its FRAME header (5 bytes)"},
        {kHeader + "JUNK\nYYYYYYYYUV", 0, "picture 1 of in.y4m does not begin with a FRAME header but with \"JUNK\""},
        {kHeader + "FRAMES\nYYYYYYYYUV", 0, "does not begin with a FRAME header"},
        {kHeader + "FRAM\nYYYYYYYYUVUV", 0, "does not begin with a FRAME header but with \"FRAM\""},
        {kHeader + "FRAME" + std::string(5000, ' '), 0, "has no line end within 4096 bytes"},
        {kHeader + kPicture + "FRAME " + std::string(4089, 'x') + "\nYYYYYYYYUUVV", 2, ""},
        {kHeader + kPicture + "FRAME " + std::string(4090, 'x') + "\nYYYYYYYYUUVV", 1,
         "the FRAME header of picture 2 of in.y4m has no line end within 4096 bytes"},
    };
    for (Reader reader : kReaders) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(reader_name(reader)) + ": " + c.bytes.substr(0, 60));
            std::string problem = failure_of(reader, c.bytes, c.good);
            if (*c.problem == '\0')
                EXPECT_EQ(problem, "");
            else
                EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

// The planes as a picture shows them, padding left out.
std::string planes_of(const Picture &picture, int p) {
    std::string bytes;
    for (int row = 0; row < picture.plane_height(p); row++)
        bytes.append(reinterpret_cast<const char *>(picture.plane[p] + row * picture.stride[p]),
                     static_cast<size_t>(picture.plane_width(p)));
    return bytes;
}

TEST(Y4mStream, PicturesLandInPaddedPlanes) {
    // Frame parameters are allowed and skipped; a clean end after whole pictures is no error.
    Stream stream(kHeader + "FRAME Ixyz\nabcdefgh1234" + "FRAME\nABCDEFGH5678");
    Y4mSource source(stream.file(), "in.y4m", -1);
    EXPECT_EQ(source.expected_count(), -1);
    Picture picture(4, 2, 3);
    const char *expected[2][3] = {{"abcdefgh", "12", "34"}, {"ABCDEFGH", "56", "78"}};
    for (auto &planes : expected) {
        ASSERT_TRUE(source.next(picture));
        for (int p = 0; p < 3; p++) {
            EXPECT_EQ(planes_of(picture, p), planes[p]);
            for (int row = 0; row < picture.plane_height(p); row++) {
                const uint8_t *line = picture.plane[p] + row * picture.stride[p];
                for (int x = picture.plane_width(p); x < picture.stride[p]; x++)
                    EXPECT_EQ(line[x], 0xA5) << "padding written";
            }
        }
    }
    EXPECT_FALSE(source.next(picture));
}

TEST(Y4mStream, MappedPicturesAreReadWhereTheyLie) {
    // 6x4: chroma rows of 3 bytes; the second picture carries frame parameters.
    const std::string first = "FRAME\nabcdefghijklmnopqrstuvwx123456ABCDEF";
    const std::string second = "FRAME Ixyz\nABCDEFGHIJKLMNOPQRSTUVWX789012GHIJKL";
    const std::string header = "YUV4MPEG2 W6 H4 C420\n";
    const char *expected[2][3] = {{"abcdefghijklmnopqrstuvwx", "123456", "ABCDEF"},
                                  {"ABCDEFGHIJKLMNOPQRSTUVWX", "789012", "GHIJKL"}};
    for (Reader reader : {Reader::Whole, Reader::Views}) {
        SCOPED_TRACE(reader_name(reader));
        Stream stream(header + first + second);
        std::unique_ptr<Y4mSource> source = stream.open(reader, -1);
        EXPECT_EQ(source->expected_count(), 2);
        // The own buffer is padded; a mapped picture leaves it and points into the stream:
        // into the whole at the picture's place, or into its view just after its FRAME line.
        Picture picture(6, 4, 5);
        const size_t inWhole[2] = {header.size() + 6, header.size() + first.size() + 11};
        const size_t inView[2] = {6, 11};
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(source->next(picture));
            EXPECT_EQ(picture.plane[0], reader == Reader::Whole ? stream.memory() + inWhole[i]
                                                                : stream.views().latest() + inView[i]);
            for (int p = 0; p < 3; p++) {
                EXPECT_EQ(picture.stride[p], picture.plane_width(p));
                EXPECT_EQ(planes_of(picture, p), expected[i][p]);
            }
        }
        EXPECT_FALSE(source->next(picture));
        // A source that fills the own buffer gets its padded planes back.
        uint8_t *own = picture.own_plane(1);
        EXPECT_EQ(picture.plane[1], own);
        EXPECT_EQ(picture.stride[0], 11);
    }
}

TEST(Y4mStream, ExpectedCountFromTheFileSize) {
    std::string bytes = kHeader + kPicture + kPicture + kPicture;
    Stream stream(bytes);
    for (Reader reader : kReaders)
        EXPECT_EQ(stream.open(reader, static_cast<int64_t>(bytes.size()))->expected_count(), 3) << reader_name(reader);
}

}  // namespace
