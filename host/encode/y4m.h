// YUV4MPEG2 input, 8-bit 4:2:0 only.
#pragma once

#include <stdio.h>

#include <string>

#include "source.h"

// The longest stream or frame header line accepted, its line end included.
constexpr size_t kY4mMaxHeaderLine = 4096;

// Parses a stream header line (without its line end) into `format`; an empty result
// means success, otherwise it is the sentence that says what is wrong.
std::string parse_y4m_header(const std::string &line, SourceFormat &format);

class Y4mSource : public PictureSource {
public:
    // Reads and checks the stream header; throws Failure when it is bad. `name` is how
    // messages call the input. The file stays the caller's.
    Y4mSource(FILE *input, std::string name, int64_t inputSize);

    const SourceFormat &format() const override { return format_; }
    int64_t expected_count() const override { return expected_; }
    bool next(Picture &picture) override;

private:
    bool read_frame_header();
    void fail_read(const char *what) const;

    FILE *input_;
    std::string name_;
    SourceFormat format_;
    int64_t expected_ = -1;
    int64_t index_ = 0;  // pictures read so far
};
