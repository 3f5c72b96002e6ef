// velostra-encode: loads Velostra beside itself, probes and registers its encoders, and
// encodes a Y4M stream or the test pattern through libavcodec into an Annex-B file, MP4 or
// Matroska, or onto standard output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <new>

#include "encoder.h"
#include "failure.h"
#include "input/pattern.h"
#include "input/picture_feed.h"
#include "input/y4m.h"
#include "module.h"
#include "options.h"
#include "os/host_os.h"
#include "output/output.h"
#include "report.h"

namespace {

bool printTrace = false;
// While a probe runs: the first line it writes other than the module's own verdict, which is
// its kernel's reason (or the module's, when the kernel did not load).
std::string *probeReason = nullptr;

void on_trace_line(const char *text, size_t length) {
    static const char kModuleVerdict[] = "nvenc_encode_support ret:";
    if (probeReason != nullptr && probeReason->empty() &&
        !(length >= sizeof kModuleVerdict - 1 && memcmp(text, kModuleVerdict, sizeof kModuleVerdict - 1) == 0)) {
        probeReason->assign(text, length);
        while (!probeReason->empty() && (probeReason->back() == '\n' || probeReason->back() == '\r'))
            probeReason->pop_back();
    }
    if (printTrace) {
        fwrite(text, 1, length, stderr);
        fputc('\n', stderr);
    }
}

// A probe with its reason caught from the trace lines.
int32_t ask_probe(velostra_support_fn probe, std::string &reason) {
    probeReason = &reason;
    if (!printTrace) host_os::capture_trace_lines(on_trace_line);
    int32_t verdict = probe();
    if (!printTrace) host_os::capture_trace_lines(nullptr);
    probeReason = nullptr;
    return verdict;
}

// The testing aids are built only into the tests' copies of the program
// (VELOSTRA_ENCODE_TESTING_AIDS); the shipped one reads no such variable.
#if VELOSTRA_ENCODE_TESTING_AIDS
const char kTestingAids[] =
    "Testing aid: VELOSTRA_ENCODE_STRIDE_PAD=N in the environment hands every picture to the\n"
    "encoder with N bytes of padding after each row of each plane (an input file is then read\n"
    "into a buffer of that layout, not mapped). VELOSTRA_ENCODE_RESIZE_AT=N makes the codec context\n"
    "2 pixels wider before picture N, as a host that resizes after the open does.\n";

// Testing aid: padded row strides make the module take its row-by-row copy.
int stride_padding() {
    const char *text = getenv("VELOSTRA_ENCODE_STRIDE_PAD");
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    long pad = strtol(text, &end, 10);
    if (*end != '\0' || pad < 0 || pad > 4096)
        throw UsageError("VELOSTRA_ENCODE_STRIDE_PAD must be a number of bytes from 0 to 4096.");
    return static_cast<int>(pad);
}

// Testing aid: before picture N the context is made 2 pixels wider, as by a host that
// resizes after the open. 0: never.
int64_t resize_at() {
    const char *text = getenv("VELOSTRA_ENCODE_RESIZE_AT");
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    long long at = strtoll(text, &end, 10);
    if (*end != '\0' || at < 1)
        throw UsageError("VELOSTRA_ENCODE_RESIZE_AT must be the number of a picture, from 1.");
    return at;
}
#else
const char kTestingAids[] = "";
int stride_padding() { return 0; }
int64_t resize_at() { return 0; }
#endif

struct Input {
    FILE *file = nullptr;
    bool owned = false;
    std::unique_ptr<MappedStream> mapping;
    std::unique_ptr<PictureSource> source;
    // Reading ahead pays where a picture costs work to get: a copy out of a regular file,
    // drawing the pattern, or mapping a view and faulting its pages in. A pipe's reader is
    // left alone, since a read there may wait for its writer without end.
    bool pays_to_read_ahead() const {
        if (mapping != nullptr) return host_os::kMappingTakesAViewPerPicture;
        return file == nullptr || host_os::file_size(file) >= 0;
    }
    ~Input() {
        source.reset();
        mapping.reset();
        if (owned) fclose(file);
    }
};

// A regular file is mapped and its pictures handed on where they lie, which saves a copy
// of each; standard input, pipes and padded strides go through stdio.
void open_input(const Options &options, int pad, Input &input) {
    if (options.input.empty()) {
        input.source = std::make_unique<PatternSource>(options.width, options.height, options.rate,
                                                       options.frames > 0 ? options.frames : 100);
        return;
    }
    std::string name = options.input == "-" ? "standard input" : options.input;
    if (options.input == "-") {
        input.file = stdin;
        host_os::set_binary_mode(stdin);
    } else {
        input.file = fopen(options.input.c_str(), "rb");
        if (input.file == nullptr)
            throw Failure("cannot open the input " + options.input + ": " + strerror(errno) + ".");
        input.owned = true;
        if (pad == 0) {
            input.mapping = host_os::map_file(input.file);
            if (input.mapping != nullptr) {
                input.source = std::make_unique<Y4mSource>(*input.mapping, name);
                return;
            }
        }
    }
    setvbuf(input.file, nullptr, _IOFBF, 1 << 20);
    input.source = std::make_unique<Y4mSource>(input.file, name, host_os::file_size(input.file));
}

// The kernel an encoder hands its work to, as the messages name it.
struct KernelNames {
    const char *kind;         // "CUDA" or "NVENC"
    const char *libraryName;  // the file name without the platform's prefix and suffix
};

KernelNames kernel_of(const std::string &encoder) {
    return encoder == "cuda264" ? KernelNames{"CUDA", "Brennic"} : KernelNames{"NVENC", "Stavrel"};
}

void count_packet(Tally &tally, int size, int type) {
    tally.packetsOut++;
    tally.bytesOut += size;
    switch (type) {
    case AV_PICTURE_TYPE_I: tally.intra++; break;
    case AV_PICTURE_TYPE_P: tally.predicted++; break;
    case AV_PICTURE_TYPE_B: tally.bidirectional++; break;
    default: tally.otherTypes++; break;
    }
}

std::string version_text(unsigned version) {
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xff) + "." +
           std::to_string(version & 0xff);
}

// What this run really loaded: a module or libavcodec other than the intended one is the
// first suspect when a host misbehaves.
void print_libraries(const std::string &modulePath) {
    std::string moduleVersion = host_os::file_version(modulePath);
    fprintf(stderr, "module: %s%s\n", modulePath.c_str(),
            moduleVersion.empty() ? "" : (" (version " + moduleVersion + ")").c_str());
    std::string avcodec = host_os::loaded_library_path(host_os::kAvcodecFileName);
    fprintf(stderr, "libavcodec: %s %s, libavutil %s\n", avcodec.empty() ? host_os::kAvcodecFileName : avcodec.c_str(),
            version_text(avcodec_version()).c_str(), version_text(avutil_version()).c_str());
}

// Both probes, as a host asks before it offers the encoders; the chosen one must say yes.
void probe_kernels(const VelostraModule &module, const Options &options, const std::string &directory) {
    std::string cudaReason, nvencReason;
    int32_t cudaVerdict = ask_probe(module.cuda_encode_support, cudaReason);
    int32_t nvencVerdict = ask_probe(module.nvenc_encode_support, nvencReason);
    if (!options.quiet)
        fprintf(stderr, "probes: cuda_encode_support %d, nvenc_encode_support %d\n", cudaVerdict, nvencVerdict);
    KernelNames kernel = kernel_of(options.encoder);
    std::string kernelFile = host_os::kernel_file_name(kernel.libraryName);
    if (!host_os::file_exists(directory + kernelFile))
        throw Failure("the " + std::string(kernel.kind) + " kernel " + kernelFile + " that " + options.encoder +
                      " needs is missing from " + directory +
                      " (the module looks for it only there, beside velostra-encode).");
    bool cuda = options.encoder == "cuda264";
    int32_t verdict = cuda ? cudaVerdict : nvencVerdict;
    const std::string &reason = cuda ? cudaReason : nvencReason;
    if (verdict <= 0)
        throw Failure("the " + std::string(kernel.kind) + " kernel " + directory + kernelFile +
                      " says it cannot encode on this machine (verdict " + std::to_string(verdict) + ")" +
                      (reason.empty() ? "" : ": " + reason) + (reason.empty() || reason.back() != '.' ? "." : ""));
}

int run(const Options &options) {
    OutputKind kind = options.format;
    std::string outputName = output_name(options);
    if (kind != OutputKind::AnnexB && !containers_built())
        throw UsageError(std::string("writing ") + output_kind_name(kind) + " (" + outputName +
                         ") needs velostra-encode built against a real FFmpeg tree (the default, or "
                         "-DVELOSTRA_FFMPEG_ROOT); this one is built on the libavcodec stand-in and writes "
                         "Annex-B H.264 only (.h264, .264, .avc or -f h264).");
    int pad = stride_padding();
    int64_t resizeAt = resize_at();
    std::string directory;
    if (!host_os::executable_directory(directory))
        throw Failure("cannot tell the directory of velostra-encode, where the module and kernels lie.");
    printTrace = options.trace;
    if (printTrace) host_os::capture_trace_lines(on_trace_line);

    Input input;
    open_input(options, pad, input);
    const SourceFormat &format = input.source->format();
    if (!rate_at_least_one(format.rate))
        throw Failure("the frame rate of " + (options.input == "-" ? std::string("standard input") : options.input) +
                      " (F" + std::to_string(format.rate.num) + ":" + std::to_string(format.rate.den) +
                      ") is below one picture per second, which the encoders cannot take.");

    VelostraModule module(directory);
    if (!options.quiet) print_libraries(directory + host_os::kModuleFileName);
    probe_kernels(module, options, directory);
    module.register_cuda_codec();
    module.register_nvenc_codec();

    EncoderSettings settings;
    settings.name = options.encoder;
    settings.format = format;
    settings.bitRate = options.bitRate;
    settings.gop = options.gop;
    // A container carries SPS/PPS in its stream description (avcC), not in front of the stream.
    settings.globalHeader = options.globalHeader || kind != OutputKind::AnnexB;
    auto encoder = std::make_unique<Encoder>(settings);

    std::unique_ptr<PacketSink> output;
    Tally tally;
    if (kind == OutputKind::AnnexB) {
        auto file = std::make_unique<OutputFile>(options.output);
        if (options.globalHeader && encoder->header_size() > 0) {
            file->write(encoder->headers(), static_cast<size_t>(encoder->header_size()));
            tally.headerBytes = encoder->header_size();
        }
        output = std::move(file);
    } else {
        if (encoder->header_size() <= 0)
            throw Failure(options.encoder + " gave no stream headers, which " + output_kind_name(kind) +
                          " needs for its stream description; write an Annex-B file (.h264) instead.");
        StreamInfo stream;
        stream.format = format;
        stream.headers = encoder->headers();
        stream.headerSize = encoder->header_size();
        output = open_container(kind, options.output, stream);
    }
    auto deliver = [&](int size) {
        output->write(encoder->packet(), static_cast<size_t>(size), encoder->coded_pts(), encoder->key_frame());
        count_packet(tally, size, encoder->picture_type());
    };

    int64_t expected = input.source->expected_count();
    if (options.frames > 0 && (expected < 0 || expected > options.frames)) expected = options.frames;
    Progress progress(!options.quiet && !options.trace && host_os::is_terminal(stderr), expected);
    PictureFeed feed(*input.source, format.width, format.height, pad, options.frames, input.pays_to_read_ahead());
    std::string inputProblem;
    auto start = std::chrono::steady_clock::now();
    while (options.frames < 0 || tally.picturesIn < options.frames) {
        const Picture *picture;
        try {
            picture = feed.next();
        } catch (const InputError &error) {
            inputProblem = error.what();
            break;
        }
        if (picture == nullptr) break;
        tally.picturesIn++;
        tally.rawBytesIn += picture->size();
        if (tally.picturesIn == resizeAt) encoder->resize_context(format.width + 2, format.height);
        int size = encoder->encode(picture, tally.picturesIn);
        if (size > 0) deliver(size);
        progress.update(tally.picturesIn);
    }
    // A host asks for delayed packets at the end; at most one per picture can be owed.
    for (int64_t asked = 0; asked <= tally.picturesIn; asked++) {
        int size = encoder->encode(nullptr, 0);
        if (size == 0) break;
        deliver(size);
    }
    encoder.reset();  // closed before the summary, as a host closes at the end of a stream
    output->close();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.finish();

    if (!inputProblem.empty()) {
        bool piped = writes_standard_output(options);
        std::string one = piped ? " went to standard output" : " is in " + outputName;
        std::string more = piped ? " went to standard output" : " are in " + outputName;
        std::string kept = tally.picturesIn == 0   ? "nothing was encoded"
                           : tally.picturesIn == 1 ? "the picture before it" + one
                                                   : "the " + std::to_string(tally.picturesIn) +
                                                         " pictures before it" + more;
        throw Failure(inputProblem + "; " + kept + ".");
    }
    if (!options.quiet) print_summary(tally, seconds, outputName);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        Options options = parse_options(argc, argv);
        if (options.help) {
            fputs(usage_text(), stdout);
            fputs(kTestingAids, stdout);
            return 0;
        }
        return run(options);
    } catch (const UsageError &error) {
        fprintf(stderr, "velostra-encode: %s\nTry velostra-encode --help.\n", error.what());
        return 2;
    } catch (const Failure &error) {
        fprintf(stderr, "velostra-encode: %s\n", error.what());
        return 1;
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "velostra-encode: out of memory.\n");
        return 1;
    } catch (const std::exception &error) {
        fprintf(stderr, "velostra-encode: %s.\n", error.what());
        return 1;
    }
}
