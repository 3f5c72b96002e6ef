#include "options.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <getopt.h>
#include <string.h>

namespace {

const char kUsage[] =
    "usage: velostra-encode [options] [INPUT]\n"
    "  INPUT                   a Y4M file (8-bit 4:2:0), or - for standard input; with no INPUT a moving test pattern\n"
    "  -o, --output FILE       the output (required), or - for standard output; its extension tells the format:\n"
    "                          .mp4 MP4, .mkv Matroska (both in a build against a real FFmpeg tree),\n"
    "                          .h264, .264 or .avc Annex-B H.264, in any case; other names need -f\n"
    "  -f, --format NAME       h264 (Annex-B), mp4 or matroska, whatever the extension says; standard output\n"
    "                          takes h264 (its default) or matroska, not mp4, which needs a seekable file\n"
    "  -e, --encoder NAME      nvenc264 (default) or cuda264\n"
    "  -b, --bitrate BPS       bit rate in bits per second; 0 (the default) leaves the rate to the kernel:\n"
    "                          constant quality (x264's rate factor 23, NVENC's QP 23)\n"
    "  -g, --gop N             the codec context's gop_size (default 12); the encoders key every gop_size /\n"
    "                          frame rate seconds, whole seconds, at least 1: at 25/1 -g 50 keys every 50\n"
    "                          pictures, and -g 12 and -g 30 both every 25\n"
    "  -n, --frames N          encode at most N pictures (the test pattern's length; default 100 for the pattern)\n"
    "  -s, --size WxH          test pattern size (default 1280x720)\n"
    "  -r, --rate NUM/DEN      test pattern frame rate in pictures per second, at least 1 (default 25/1)\n"
    "  --global-header         ask for global headers (CODEC_FLAG_GLOBAL_HEADER); in Annex-B their bytes go in\n"
    "                          front of the first picture (MP4 and Matroska always ask, for their avcC)\n"
    "  --trace                 print the module's trace lines to standard error\n"
    "  --quiet                 no progress line and no summary (both go to standard error)\n"
    "  -h, --help\n"
    "Exit 0 on success; on failure one clear sentence on standard error and exit code 1 (2 for bad usage).\n"
    "The module (Velostra) and the kernels (Brennic for cuda264, Stavrel for nvenc264) are\n"
    "looked for beside this executable.\n";

// A decimal number from min to max, nothing else.
bool parse_number(const char *text, long long min, long long max, long long &value) {
    // strtoll itself would skip leading blanks and accept a sign, so "-5", "+5", " 5" and the
    // empty string are turned away here by their first character.
    if (*text < '0' || *text > '9') return false;
    // strtoll reports overflow only through errno, which it never clears, so an old error would
    // otherwise be taken for this number's.
    errno = 0;
    char *end = nullptr;
    long long parsed = strtoll(text, &end, 10);
    // The end test refuses trailing text: "12x" stops at the x. On failure the caller's value is
    // left untouched.
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}

// The upper bound is INT_MAX, so the cast at the end cannot lose anything.
int int_option(const std::string &name, const char *text, long long min) {
    long long value = 0;
    if (!parse_number(text, min, INT_MAX, value))
        throw UsageError(name + " takes a whole number from " + std::to_string(min) + " to " +
                         std::to_string(INT_MAX) + ", not \"" + text + "\".");
    return static_cast<int>(value);
}

// "A<sep>B" as two positive ints.
bool parse_pair(const char *text, char separator, long long &a, long long &b) {
    // The split is at the first separator; a further one lands in the second number and fails
    // there, so "1280x720x2" is refused because "720x2" is not a number.
    const char *mark = strchr(text, separator);
    if (mark == nullptr) return false;
    std::string first(text, mark);
    return parse_number(first.c_str(), 1, INT_MAX, a) && parse_number(mark + 1, 1, INT_MAX, b);
}

}  // namespace

const char *usage_text() { return kUsage; }

// The limit INT_MAX / 8 is 268435455. 1280x720 gives 1408 * 848 = 1193984 and passes; 16384x16384
// gives 16512 * 16512 = 272646144 and does not. The long long parameters matter: two sides near
// INT_MAX multiply to about 4.6e18, which still fits in 64 bits but would overflow an int.
bool picture_size_fits(long long width, long long height) {
    // libavutil's av_image_check_size, which libavcodec applies to every encoder.
    return width > 0 && height > 0 && (width + 128) * (height + 128) < INT_MAX / 8;
}

// Comparing num with den avoids a division: 30000/1001 passes, 1/2 does not. The sign tests come
// first, so a zero or negative part fails whatever the other is.
bool rate_at_least_one(Rate rate) { return rate.num > 0 && rate.den > 0 && rate.num >= rate.den; }

bool writes_standard_output(const Options &options) { return options.output == "-"; }

std::string output_name(const Options &options) {
    return writes_standard_output(options) ? "standard output" : options.output;
}

namespace {

// Values from 256 up lie above every character code, so these options cannot be confused with a
// short option's letter in the switch or in option_of.
enum LongOnly { kGlobalHeader = 256, kTrace, kQuiet };

// A long option with a short form carries that letter as its value, so both spellings reach the
// same case. The all-null entry ends the table for getopt_long and for the loops in option_of and
// unknown_long.
const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},  {"format", required_argument, nullptr, 'f'},
    {"encoder", required_argument, nullptr, 'e'}, {"bitrate", required_argument, nullptr, 'b'},
    {"gop", required_argument, nullptr, 'g'},     {"frames", required_argument, nullptr, 'n'},
    {"size", required_argument, nullptr, 's'},    {"rate", required_argument, nullptr, 'r'},
    {"global-header", no_argument, nullptr, kGlobalHeader},
    {"trace", no_argument, nullptr, kTrace},      {"quiet", no_argument, nullptr, kQuiet},
    {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
};
// '-' hands over operands in place, whatever POSIXLY_CORRECT says; ':' reports a missing value.
const char kShortOptions[] = "-:o:f:e:b:g:n:s:r:h";

std::string lower_case(const std::string &text) {
    std::string lower;
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the cast to unsigned char.
    for (char c : text) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The format -f names, as ffmpeg's -f spells them.
bool format_of_name(const std::string &name, OutputKind &kind) {
    if (name == "h264") kind = OutputKind::AnnexB;
    else if (name == "mp4") kind = OutputKind::Mp4;
    else if (name == "matroska") kind = OutputKind::Matroska;
    else return false;
    return true;
}

// The format a file name's extension tells; false for any other name, which would
// otherwise get a stream its players misread (an .avi of raw H.264).
bool format_of_extension(const std::string &path, OutputKind &kind) {
    // Searching for the dot and both slashes at once keeps a dot in a directory name from
    // counting: in "clips.mp4/out" the last match is the slash, so there is no extension.
    size_t dot = path.find_last_of("./\\");
    if (dot == std::string::npos || path[dot] != '.') return false;
    std::string extension = lower_case(path.substr(dot + 1));
    if (extension == "mp4") kind = OutputKind::Mp4;
    else if (extension == "mkv") kind = OutputKind::Matroska;
    else if (extension == "h264" || extension == "264" || extension == "avc") kind = OutputKind::AnnexB;
    else return false;
    return true;
}

const option *option_of(int value) {
    // The loop stops at the null name before comparing its value, so 0, which optopt holds after
    // an unknown long option, finds nothing.
    for (const option *o = kLongOptions; o->name != nullptr; o++)
        if (o->val == value) return o;
    return nullptr;
}

// What the user typed for the option that getopt_long just refused: a long option as
// written up to any '=', else the short letter.
std::string typed_name(int argc, char **argv, int letter) {
    // A refused long option has already been stepped over, so it sits just before optind:
    // "--trace=1" yields "--trace". A short option may stand inside a cluster such as "-qx", where
    // only the letter is certain.
    if (optind > 0 && optind <= argc) {
        std::string token = argv[optind - 1];
        if (token.compare(0, 2, "--") == 0) return token.substr(0, token.find('='));
    }
    return std::string("-") + static_cast<char>(letter);
}

// getopt_long accepts any unique prefix of a long name, so a refused one may simply fit several.
// "--g" fits two entries and is reported as "--gop or --global-header"; with fewer than two
// matches the option is called unknown.
std::string unknown_long(const std::string &typed) {
    std::string name = typed.substr(2), matches;
    int count = 0;
    for (const option *o = kLongOptions; o->name != nullptr; o++) {
        if (!name.empty() && strncmp(o->name, name.c_str(), name.size()) == 0) {
            matches += std::string(count++ ? " or --" : "--") + o->name;
        }
    }
    if (count > 1) return "the option \"" + typed + "\" is ambiguous: it could be " + matches + ".";
    return "unknown option \"" + typed + "\".";
}

}  // namespace

Options parse_options(int argc, char **argv) {
    Options options;
    bool inputGiven = false, formatGiven = false;
    auto take_input = [&](const char *operand) {
        if (inputGiven)
            throw UsageError("only one INPUT may be given (\"" + std::string(operand) + "\" is a second one).");
        options.input = operand;
        inputGiven = true;
    };
    opterr = 0;
    optind = 0;  // a fresh scan, also on a second call
    for (;;) {
        int longIndex = -1;
        int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &longIndex);
        if (c == -1) break;
        // The option as the user meant it, for messages about its value.
        std::string name = longIndex >= 0 ? std::string("--") + kLongOptions[longIndex].name
                                          : std::string("-") + static_cast<char>(c);
        switch (c) {
        case 1: take_input(optarg); break;
        case 'o':
            options.output = optarg;
            if (options.output.empty()) throw UsageError(name + " needs a file name, or - for standard output.");
            break;
        case 'f':
            if (!format_of_name(optarg, options.format))
                throw UsageError("the format must be h264, mp4 or matroska, not \"" + std::string(optarg) + "\".");
            formatGiven = true;
            break;
        case 'e':
            options.encoder = optarg;
            if (options.encoder != "nvenc264" && options.encoder != "cuda264")
                throw UsageError("the encoder must be nvenc264 or cuda264, not \"" + options.encoder + "\".");
            break;
        case 'b': options.bitRate = int_option(name, optarg, 0); break;
        case 'g': options.gop = int_option(name, optarg, 0); break;
        case 'n': options.frames = int_option(name, optarg, 1); break;
        case 's': {
            long long w = 0, h = 0;
            if (!parse_pair(optarg, 'x', w, h))
                throw UsageError(name + " takes WIDTHxHEIGHT with both above zero, not \"" + std::string(optarg) +
                                 "\".");
            if (!picture_size_fits(w, h))
                throw UsageError("the size " + std::string(optarg) + " is too large for libavcodec.");
            if (w % 2 != 0 || h % 2 != 0)
                throw UsageError("the size " + std::string(optarg) +
                                 " is not one the encoders take: width and height must be even.");
            options.width = static_cast<int>(w);
            options.height = static_cast<int>(h);
            options.sizeGiven = true;
            break;
        }
        case 'r': {
            long long num = 0, den = 1;
            bool ok = strchr(optarg, '/') ? parse_pair(optarg, '/', num, den) : parse_number(optarg, 1, INT_MAX, num);
            if (!ok)
                throw UsageError(name + " takes NUM/DEN (or NUM) with both above zero, not \"" + std::string(optarg) +
                                 "\".");
            options.rate = {static_cast<int>(num), static_cast<int>(den)};
            if (!rate_at_least_one(options.rate))
                throw UsageError("the frame rate " + std::string(optarg) +
                                 " is below one picture per second, which the encoders cannot take.");
            options.rateGiven = true;
            break;
        }
        case kGlobalHeader: options.globalHeader = true; break;
        case kTrace: options.trace = true; break;
        case kQuiet: options.quiet = true; break;
        case 'h': options.help = true; return options;
        default: {
            // ':' is a missing value; '?' an unknown option or, with optopt set to a known
            // option, a value given to one that takes none (getopt implementations differ
            // in which of the two they return for that).
            const option *known = option_of(optopt);
            std::string typed = typed_name(argc, argv, optopt);
            if (known != nullptr && known->has_arg == no_argument) throw UsageError(typed + " takes no value.");
            if (known != nullptr && c == ':') throw UsageError(typed + " needs a value.");
            if (optopt != 0) throw UsageError("unknown option \"-" + std::string(1, static_cast<char>(optopt)) + "\".");
            throw UsageError(unknown_long(typed));
        }
        }
    }
    for (; optind < argc; optind++) take_input(argv[optind]);  // operands after "--"
    if (options.output.empty()) throw UsageError("an output is required (-o FILE, or -o - for standard output).");
    if (writes_standard_output(options)) {
        // A file named "-" is still reachable as ./- with -f.
        if (options.format == OutputKind::Mp4)
            throw UsageError("MP4 cannot go to standard output, since its muxer seeks back into the file: "
                             "give a file name, or -f matroska or -f h264 for a pipe.");
    } else if (!formatGiven && !format_of_extension(options.output, options.format)) {
        throw UsageError("the output name \"" + options.output +
                         "\" tells no format: name it .mp4, .mkv, .h264, .264 or .avc (any case), "
                         "or give -f h264, mp4 or matroska.");
    }
    if (inputGiven && (options.sizeGiven || options.rateGiven))
        throw UsageError("-s and -r apply to the test pattern only; a Y4M input brings its own size and rate.");
    return options;
}
