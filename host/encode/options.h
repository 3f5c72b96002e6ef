// velostra-encode's command line.
#pragma once

#include <stdexcept>
#include <string>

struct Rate {
    int num;
    int den;
};

// What the output is written as: named by -f, else told by the output's extension.
enum class OutputKind { AnnexB, Mp4, Matroska };

struct Options {
    std::string input;   // empty: the test pattern; "-": standard input
    std::string output;  // "-": standard output
    OutputKind format = OutputKind::AnnexB;
    std::string encoder = "nvenc264";
    int bitRate = 0;  // the kernel's constant quality, not libavcodec's 200000 (a smear at 1080p)
    int gop = 12;
    long long frames = -1;  // at most this many pictures; -1: all (the pattern: 100)
    int width = 1280, height = 720;
    Rate rate = {25, 1};
    bool sizeGiven = false, rateGiven = false;
    bool globalHeader = false;
    bool trace = false;
    bool quiet = false;
    bool help = false;
};

// Bad usage: the message is one sentence; the program exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Options parse_options(int argc, char **argv);
const char *usage_text();

bool writes_standard_output(const Options &options);
// The output as messages name it: the file name, or "standard output".
std::string output_name(const Options &options);

// Whether a picture of w x h is one libavcodec takes (its image size check).
bool picture_size_fits(long long width, long long height);

// Whether a frame rate gives the encoders a whole number of pictures per second, at least 1:
// below that the module refuses the time base at open.
bool rate_at_least_one(Rate rate);
