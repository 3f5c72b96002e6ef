// YUV4MPEG2 input, 8-bit 4:2:0 only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "input/source.h"

// The longest stream or frame header line accepted, its line end included.
constexpr size_t kY4mMaxHeaderLine = 4096;

// Parses a stream header line (without its line end) into `format`; an empty result
// means success, otherwise it is the sentence that says what is wrong.
std::string parse_y4m_header(const std::string &line, SourceFormat &format);

class Y4mSource : public PictureSource {
public:
    // Reads and checks the stream header; throws Failure when it is bad. `name` is how
    // messages call the input.
    // Through stdio into the picture's own buffer; the file stays the caller's, and
    // `inputSize` (-1 when unknown) only feeds expected_count().
    Y4mSource(FILE *input, std::string name, int64_t inputSize);
    // From a mapped stream, without a copy: each picture points into a view of its own,
    // so the stream must outlive the source and the pictures' use.
    Y4mSource(MappedStream &stream, std::string name);

    const SourceFormat &format() const override { return format_; }
    int64_t expected_count() const override { return expected_; }
    bool next(Picture &picture) override;

private:
    enum class Line { Ok, End, Truncated, TooLong };
    // The next line without its line end, in `text` and `length`, valid until the next call.
    Line next_line(const char *&text, size_t &length);
    void read_stream_header(int64_t inputSize);
    bool read_frame_header();
    void read_planes(Picture &picture);
    [[noreturn]] void fail_truncated(int64_t got, const Picture &picture) const;
    void fail_read(const char *what) const;
    std::string picture_name() const;

    // The view of the mapped stream that the next line and picture are read from; `what`
    // names them should the system refuse it (null: the next picture).
    void take_view(uint64_t length, const char *what);

    FILE *input_ = nullptr;
    MappedStream *stream_ = nullptr;
    uint64_t position_ = 0;  // in the mapped stream
    const uint8_t *view_ = nullptr;
    uint64_t viewStart_ = 0, viewEnd_ = 0;
    std::string line_;  // stdio's line, kept for its capacity
    std::string name_;
    SourceFormat format_;
    int64_t expected_ = -1;
    int64_t index_ = 0;  // pictures read so far
};
