// One kernel encoder run over the moving pattern, for the pairs' own tests: what it was
// given, what it delivered, and the stream as a file for ffmpeg in the running test's
// scratch folder.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/kernel_client.h"
#include "support/media.h"

namespace test {

struct Delivered {
    int32_t picType;
    int32_t dts;
    std::vector<uint8_t> bytes;
};

struct Encoding {
    std::vector<uint8_t> headers;
    std::vector<media::Picture> input;
    std::vector<Delivered> packets;
};

inline int32_t picture_bytes(const Params &p) { return p.width * p.height * 3 / 2; }

// The time stamp picture index is pushed with: 7, 10, 13, ...
inline int32_t time_stamp(int index) { return 7 + 3 * index; }

// Creates, configures and runs one encoder, one push per picture, each from a copy that is
// cleared right after (the module's staging buffer, not the kernel's to keep); every
// failure, an empty packet included, is reported and leaves the encoding short.
Encoding encode(const KernelClient &kernel, const Params &params, int pictures);

// A handle configured anew with params (after a refusal, say) takes them and encodes its
// first picture as a key picture; each failure is the calling test's.
void expect_encodes_anew(const KernelClient &kernel, void *encoder, const Params &params);

// The running test's scratch folder, created empty and named after the test.
std::string running_test_scratch();

// The packets one after another into folder/name; the file's path.
std::string write_stream(const Encoding &encoding, const std::string &folder, const std::string &name);

}  // namespace test
