#include "options.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kUsage[] =
    "usage: velostra-encode [options] [INPUT]\n"
    "  INPUT                   a Y4M file (8-bit 4:2:0), or - for standard input; with no INPUT a moving test pattern\n"
    "  -o, --output FILE       the Annex-B H.264 output (required)\n"
    "  -e, --encoder NAME      nvenc264 (default) or cuda264\n"
    "  -b, --bitrate BPS       bit rate in bits per second (default: libavcodec's 200000)\n"
    "  -g, --gop N             key interval in pictures, the codec context's gop_size (default 12)\n"
    "  -n, --frames N          encode at most N pictures (the test pattern's length; default 100 for the pattern)\n"
    "  -s, --size WxH          test pattern size (default 1280x720)\n"
    "  -r, --rate NUM/DEN      test pattern frame rate in pictures per second (default 25/1)\n"
    "  --global-header         ask for global headers (CODEC_FLAG_GLOBAL_HEADER); their bytes go in front of the first picture\n"
    "  --trace                 print the module's trace lines to standard error\n"
    "  --quiet                 no progress line and no summary\n"
    "  -h, --help\n"
    "Exit 0 on success; on failure one clear sentence on standard error and exit code 1 (2 for bad usage).\n"
    "The module (Velostra) and the kernels (Brennic for cuda264, Stavrel for nvenc264) are\n"
    "looked for beside this executable.\n"
    "Testing aid: VELOSTRA_ENCODE_STRIDE_PAD=N in the environment hands every picture to the\n"
    "encoder with N bytes of padding after each row of each plane (an input file is then read\n"
    "into a buffer of that layout, not mapped).\n";

// A decimal number from min to max, nothing else.
bool parse_number(const char *text, long long min, long long max, long long &value) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long parsed = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}

int int_option(const std::string &name, const char *text, long long min) {
    long long value = 0;
    if (!parse_number(text, min, INT_MAX, value))
        throw UsageError(name + " takes a whole number from " + std::to_string(min) + " to " +
                         std::to_string(INT_MAX) + ", not \"" + text + "\".");
    return static_cast<int>(value);
}

// "A<sep>B" as two positive ints.
bool parse_pair(const char *text, char separator, long long &a, long long &b) {
    const char *mark = strchr(text, separator);
    if (mark == nullptr) return false;
    std::string first(text, mark);
    return parse_number(first.c_str(), 1, INT_MAX, a) && parse_number(mark + 1, 1, INT_MAX, b);
}

}  // namespace

const char *usage_text() { return kUsage; }

bool picture_size_fits(long long width, long long height) {
    // libavutil's av_image_check_size, which libavcodec applies to every encoder.
    return width > 0 && height > 0 && (width + 128) * (height + 128) < INT_MAX / 8;
}

Options parse_options(int argc, char **argv) {
    Options options;
    bool inputGiven = false, optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            if (inputGiven) throw UsageError("only one INPUT may be given (\"" + arg + "\" is a second one).");
            options.input = arg;
            inputGiven = true;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // --name=value is the same as --name value.
        std::string name = arg, inlineValue;
        bool hasInlineValue = false;
        size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            inlineValue = arg.substr(equals + 1);
            hasInlineValue = true;
        }
        auto flag = [&](const char *shortName, const char *longName) {
            return (shortName != nullptr && name == shortName) || name == longName;
        };
        auto value = [&]() -> const char * {
            if (hasInlineValue) return inlineValue.c_str();
            if (i + 1 >= argc) throw UsageError(name + " needs a value.");
            return argv[++i];
        };
        auto noValue = [&]() {
            if (hasInlineValue) throw UsageError(name + " takes no value.");
        };
        if (flag("-o", "--output")) {
            options.output = value();
            if (options.output.empty()) throw UsageError(name + " needs a file name.");
        } else if (flag("-e", "--encoder")) {
            options.encoder = value();
            if (options.encoder != "nvenc264" && options.encoder != "cuda264")
                throw UsageError("the encoder must be nvenc264 or cuda264, not \"" + options.encoder + "\".");
        } else if (flag("-b", "--bitrate")) {
            options.bitRate = int_option(name, value(), 1);
        } else if (flag("-g", "--gop")) {
            options.gop = int_option(name, value(), 0);
        } else if (flag("-n", "--frames")) {
            options.frames = int_option(name, value(), 1);
        } else if (flag("-s", "--size")) {
            const char *text = value();
            long long w = 0, h = 0;
            if (!parse_pair(text, 'x', w, h))
                throw UsageError(name + " takes WIDTHxHEIGHT with both above zero, not \"" + std::string(text) + "\".");
            if (!picture_size_fits(w, h))
                throw UsageError("the size " + std::string(text) + " is too large for libavcodec.");
            options.width = static_cast<int>(w);
            options.height = static_cast<int>(h);
            options.sizeGiven = true;
        } else if (flag("-r", "--rate")) {
            const char *text = value();
            long long num = 0, den = 1;
            bool ok = strchr(text, '/') ? parse_pair(text, '/', num, den) : parse_number(text, 1, INT_MAX, num);
            if (!ok)
                throw UsageError(name + " takes NUM/DEN (or NUM) with both above zero, not \"" + std::string(text) + "\".");
            options.rate = {static_cast<int>(num), static_cast<int>(den)};
            options.rateGiven = true;
        } else if (flag(nullptr, "--global-header")) {
            noValue();
            options.globalHeader = true;
        } else if (flag(nullptr, "--trace")) {
            noValue();
            options.trace = true;
        } else if (flag(nullptr, "--quiet")) {
            noValue();
            options.quiet = true;
        } else if (flag("-h", "--help")) {
            noValue();
            options.help = true;
            return options;
        } else {
            throw UsageError("unknown option \"" + arg + "\".");
        }
    }
    if (options.output.empty()) throw UsageError("an output file is required (-o FILE).");
    if (inputGiven && (options.sizeGiven || options.rateGiven))
        throw UsageError("-s and -r apply to the test pattern only; a Y4M input brings its own size and rate.");
    return options;
}
