/*
 * Turns a YUV4MPEG2 byte stream into pictures, either copied through stdio into the picture's own
 * buffer or borrowed in place from a mapped view. Both constructors take the stream header through
 * next_line and parse_y4m_header, so a constructed source has a checked format_. After that,
 * next() reads one FRAME line and the planes behind it. A null input_ selects the mapped stream,
 * where take_view must place a view at position_ before next_line looks for a line.
 */
#include "input/y4m.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "failure.h"

namespace {

const char kMagic[] = "YUV4MPEG2 ";
const char *const kChromaTags[] = {"420", "420jpeg", "420paldv", "420mpeg2"};

// Digits only, so signs and blanks fail. Ten digits cannot overflow strtoll but can exceed an int:
// 2147483648 passes the first test and fails the last, with value already written.
bool parse_int(const std::string &text, long long &value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = strtoll(text.c_str(), nullptr, 10);
    return value <= INT_MAX;
}

// Splits at the first colon: "30000:1001" gives 30000 and 1001. A second colon lands in the
// denominator's text and fails there as a non-digit.
bool parse_ratio(const std::string &text, long long &num, long long &den) {
    size_t colon = text.find(':');
    return colon != std::string::npos && parse_int(text.substr(0, colon), num) &&
           parse_int(text.substr(colon + 1), den);
}

// Input bytes end up in messages, so control and non-ASCII bytes become '?' and a token over 40
// characters is cut and marked with dots.
std::string quoted(const std::string &token) {
    std::string shown;
    for (char c : token.substr(0, 40)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    return "\"" + shown + (token.size() > 40 ? "...\"" : "\"");
}

}  // namespace

std::string parse_y4m_header(const std::string &line, SourceFormat &format) {
    if (line.compare(0, sizeof kMagic - 1, kMagic) != 0)
        return "the input is not a Y4M stream: it does not begin with \"YUV4MPEG2 \".";
    // -1 marks a tag that never came, a value parse_int cannot produce, so a missing width and W0
    // get different messages.
    long long width = -1, height = -1;
    SourceFormat parsed;
    size_t position = sizeof kMagic - 1;
    while (position < line.size()) {
        size_t end = line.find(' ', position);
        if (end == std::string::npos) end = line.size();
        std::string token = line.substr(position, end - position), value = token.substr(token.empty() ? 0 : 1);
        position = end + 1;
        if (token.empty()) continue;
        long long a = 0, b = 0;
        switch (token[0]) {
        case 'W':
            if (!parse_int(value, width)) return "the Y4M header has a bad width " + quoted(token) + ".";
            break;
        case 'H':
            if (!parse_int(value, height)) return "the Y4M header has a bad height " + quoted(token) + ".";
            break;
        case 'F':
            // 0:0 means unknown; then the usual default of 25 pictures per second holds.
            if (!parse_ratio(value, a, b) || (a == 0) != (b == 0))
                return "the Y4M header has a bad frame rate " + quoted(token) + ".";
            if (a != 0) parsed.rate = {static_cast<int>(a), static_cast<int>(b)};
            break;
        case 'A':
            if (!parse_ratio(value, a, b) || (b == 0 && a != 0))
                return "the Y4M header has a bad sample aspect ratio " + quoted(token) + ".";
            parsed.aspect = a == 0 ? Rate{0, 1} : Rate{static_cast<int>(a), static_cast<int>(b)};
            break;
        case 'I':
            if (value.size() != 1 || strchr("ptbm?", value[0]) == nullptr)
                return "the Y4M header has a bad interlacing tag " + quoted(token) + ".";
            break;
        case 'C': {
            bool known = false;
            // The whole value must match, so 420p10 is refused rather than read as 8-bit. A header
            // without a C tag skips this check and is taken as 4:2:0.
            for (const char *tag : kChromaTags) known = known || value == tag;
            if (!known)
                return "the Y4M input has the unsupported chroma format " + quoted(token) +
                       ": only 8-bit 4:2:0 (C420, C420jpeg, C420paldv, C420mpeg2) is read.";
            break;
        }
        default:  // X comments and tags of later versions carry nothing we need
            break;
        }
    }
    if (width < 0) return "the Y4M header gives no width (W).";
    if (height < 0) return "the Y4M header gives no height (H).";
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width == 0 || height == 0)
        return "the Y4M input has the unsupported size " + size + ": width and height must be above zero.";
    if (width % 2 != 0 || height % 2 != 0)
        return "the Y4M input has the unsupported size " + size + ": width and height must be even.";
    if (!picture_size_fits(width, height))
        return "the Y4M input has the unsupported size " + size + ": it is too large for libavcodec.";
    parsed.width = static_cast<int>(width);
    parsed.height = static_cast<int>(height);
    // Written only now, so a refused header leaves the caller's format as it was.
    format = parsed;
    return "";
}

Y4mSource::Y4mSource(FILE *input, std::string name, int64_t inputSize)
    : input_(input), name_(std::move(name)) {
    read_stream_header(inputSize);
}

Y4mSource::Y4mSource(MappedStream &stream, std::string name) : stream_(&stream), name_(std::move(name)) {
    take_view(kY4mMaxHeaderLine, "the Y4M header");
    read_stream_header(static_cast<int64_t>(stream.size()));
}

// `length` bytes from the current position, or what is left of the stream.
void Y4mSource::take_view(uint64_t length, const char *what) {
    uint64_t left = stream_->size() - position_;
    if (length > left) length = left;
    // At the end of the stream no view is requested; viewEnd_ then equals position_ and next_line
    // reports End.
    view_ = length == 0 ? nullptr : stream_->view(position_, static_cast<size_t>(length));
    if (length != 0 && view_ == nullptr)
        throw Failure("cannot map " + (what != nullptr ? std::string(what) : picture_name()) + " of " + name_ +
                      " into memory: the system refused the view.");
    viewStart_ = position_;
    viewEnd_ = position_ + length;
}

// A line is at most kY4mMaxHeaderLine bytes, its line end included. A view reaches at
// least that far from its start, or to the end of the stream.
Y4mSource::Line Y4mSource::next_line(const char *&text, size_t &length) {
    if (input_ == nullptr) {
        size_t left = static_cast<size_t>(viewEnd_ - position_);
        text = "";
        length = 0;
        if (left == 0) return Line::End;
        text = reinterpret_cast<const char *>(view_ + (position_ - viewStart_));
        size_t window = left < kY4mMaxHeaderLine ? left : kY4mMaxHeaderLine;
        const void *end = memchr(text, '\n', window);
        if (end != nullptr) {
            length = static_cast<size_t>(static_cast<const char *>(end) - text);
            position_ += length + 1;
            return Line::Ok;
        }
        // A full window without a line end. position_ stays put, since both callers go on to
        // throw.
        if (left >= kY4mMaxHeaderLine) {
            length = kY4mMaxHeaderLine - 1;
            return Line::TooLong;
        }
        length = left;
        position_ += left;
        return Line::Truncated;
    }
    line_.clear();
    Line status = Line::Ok;
    for (;;) {
        int c = getc(input_);
        if (c == EOF) {
            // getc gives EOF for a read error too, so callers run fail_read before they believe
            // End or Truncated.
            status = line_.empty() ? Line::End : Line::Truncated;
            break;
        }
        if (c == '\n') break;
        // The line end is tested first: 4095 characters and a line end make exactly 4096 bytes and
        // pass, while any other 4096th character gives TooLong, as in the mapped branch.
        if (line_.size() + 1 >= kY4mMaxHeaderLine) {
            status = Line::TooLong;
            break;
        }
        line_ += static_cast<char>(c);
    }
    text = line_.data();
    length = line_.size();
    return status;
}

void Y4mSource::read_stream_header(int64_t inputSize) {
    const char *text;
    size_t length;
    Line status = next_line(text, length);
    std::string line(text, length);
    // Comes before the End test, or an unreadable input would be reported as empty.
    fail_read("the Y4M header");
    if (status == Line::End) throw Failure("the input " + name_ + " is empty: it has no Y4M header.");
    // Whatever does not begin like a Y4M stream is called so, however it ends.
    size_t compared = line.size() < sizeof kMagic - 1 ? line.size() : sizeof kMagic - 1;
    // Compares only as many bytes as the line has: "YUV4" cut short still counts as a truncated
    // header, while "RIFF" leaves the switch and parse_y4m_header says it is no Y4M stream.
    bool magicSoFar = line.compare(0, compared, kMagic, compared) == 0;
    switch (status) {
    case Line::End:
        break;
    case Line::Truncated:
        if (!magicSoFar) break;
        throw Failure("the Y4M header of " + name_ + " is truncated: the input ends before its line end.");
    case Line::TooLong:
        if (!magicSoFar) break;
        throw Failure("the Y4M header of " + name_ + " has no line end within its first " +
                      std::to_string(kY4mMaxHeaderLine) + " bytes.");
    case Line::Ok:
        break;
    }
    std::string problem = parse_y4m_header(line, format_);
    if (!problem.empty()) throw Failure(problem);
    if (inputSize > 0) {
        // Most streams carry bare "FRAME" lines; the estimate only feeds the progress line.
        int64_t body = inputSize - static_cast<int64_t>(line.size()) - 1;
        // The 6 is "FRAME" and its line end. At 320x240 a picture takes 115200 + 6 bytes, so a
        // body of 1152060 gives 10. Even sizes, already checked, make the 3/2 exact.
        int64_t perPicture = static_cast<int64_t>(format_.width) * format_.height * 3 / 2 + 6;
        expected_ = body > 0 ? body / perPicture : 0;
    }
}

// Returns quietly for a mapped stream or when stdio has no error set; the caller then treats the
// short read as the end of the input.
void Y4mSource::fail_read(const char *what) const {
    if (input_ != nullptr && ferror(input_))
        throw Failure("cannot read " + std::string(what) + " from " + name_ + ": " + strerror(errno) + ".");
}

// index_ counts finished pictures and grows only once next() has succeeded, so the one being read
// is index_ + 1.
std::string Y4mSource::picture_name() const { return "picture " + std::to_string(index_ + 1); }

bool Y4mSource::read_frame_header() {
    const char *text;
    size_t length;
    switch (next_line(text, length)) {
    case Line::End:
        // Without this a read error between pictures would pass for a normal end.
        fail_read("a picture");
        return false;
    case Line::Truncated:
        fail_read("a picture");
        throw InputError(picture_name() + " of " + name_ + " is truncated inside its FRAME header (" +
                         std::to_string(length) + " bytes)");
    case Line::TooLong:
        throw InputError("the FRAME header of " + picture_name() + " of " + name_ + " has no line end within " +
                         std::to_string(kY4mMaxHeaderLine) + " bytes");
    case Line::Ok:
        break;
    }
    // Accepts "FRAME" alone or followed by a space and parameters, which are ignored; "FRAMES" is
    // refused. The length tests keep memcmp and text[5] inside the line.
    if (length < 5 || memcmp(text, "FRAME", 5) != 0 || (length > 5 && text[5] != ' '))
        throw InputError(picture_name() + " of " + name_ + " does not begin with a FRAME header but with " +
                         quoted(std::string(text, length)));
    return true;
}

void Y4mSource::fail_truncated(int64_t got, const Picture &picture) const {
    throw InputError("the last picture (" + picture_name() + ") of " + name_ + " is truncated: it has " +
                     std::to_string(got) + " of its " + std::to_string(picture.size()) + " bytes");
}

void Y4mSource::read_planes(Picture &picture) {
    int64_t got = 0;
    for (int p = 0; p < 3; p++) {
        uint8_t *plane = picture.own_plane(p);
        size_t stride = static_cast<size_t>(picture.stride[p]);
        size_t w = static_cast<size_t>(picture.plane_width(p)), h = static_cast<size_t>(picture.plane_height(p));
        size_t want = w * h, read = 0;
        // Tight rows take one fread; padded ones go row by row so that the bytes between rows stay
        // untouched.
        if (stride == w) {
            read = fread(plane, 1, want, input_);
        } else {
            for (size_t row = 0; row < h; row++) {
                size_t n = fread(plane + row * stride, 1, w, input_);
                read += n;
                if (n < w) break;
            }
        }
        got += static_cast<int64_t>(read);
        if (read < want) {
            // A read error must win over truncation: it throws a plain Failure, whereas the
            // InputError from fail_truncated means that the earlier pictures still count.
            fail_read("a picture");
            fail_truncated(got, picture);
        }
    }
}

bool Y4mSource::next(Picture &picture) {
    // One view holds the FRAME header and the picture after it.
    const uint64_t size = static_cast<uint64_t>(picture.size());
    if (stream_ != nullptr) take_view(kY4mMaxHeaderLine + size, nullptr);
    if (!read_frame_header()) return false;
    if (input_ != nullptr) {
        read_planes(picture);
    } else {
        // The view covers the longest header line plus a picture, so only the stream's end can
        // leave the picture short, and the borrowed planes stay inside the view.
        uint64_t left = stream_->size() - position_;
        if (left < size) fail_truncated(static_cast<int64_t>(left), picture);
        picture.borrow(view_ + (position_ - viewStart_));
        position_ += size;
    }
    index_++;
    return true;
}
