// Where the packets go: an Annex-B file in every build; MP4 or Matroska through
// libavformat 53 in a build against a real FFmpeg tree. The path "-" is standard output
// (Annex-B or Matroska), whose bytes go out unchanged on every system.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "input/source.h"
#include "options.h"

const char *output_kind_name(OutputKind kind);

class PacketSink {
public:
    virtual ~PacketSink() = default;
    // One packet: its time stamp counts pictures of the stream's frame rate.
    virtual void write(const uint8_t *data, size_t size, int64_t pts, bool key) = 0;
    virtual void close() = 0;  // throws Failure
};

// The Annex-B file or standard output, written as packets come; stream headers, when
// written, go in front.
class OutputFile : public PacketSink {
public:
    explicit OutputFile(const std::string &path);  // throws Failure; "-": standard output
    ~OutputFile() override;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const uint8_t *data, size_t size);  // throws Failure
    void write(const uint8_t *data, size_t size, int64_t, bool) override { write(data, size); }
    void close() override;

private:
    void fail();
    std::string path_;
    FILE *file_ = nullptr;
    bool toStandardOutput_ = false;
};

// Bytes to standard output, all of them or a Failure that says why.
void write_to_standard_output(const uint8_t *data, size_t size);

struct StreamInfo {
    SourceFormat format;               // size, frame rate and sample aspect ratio of the input
    const uint8_t *headers = nullptr;  // the encoder's Annex-B SPS and PPS
    int headerSize = 0;
};

// Whether this build writes containers (it links libavformat).
bool containers_built();
// A container file of `kind`, or on standard output for "-" (Matroska: written as a
// stream, without the seek index and duration it would go back for); throws Failure. A
// sink destroyed before close() still ends the file, so that the packets written so far
// stay readable.
std::unique_ptr<PacketSink> open_container(OutputKind kind, const std::string &path, const StreamInfo &stream);
