// One kernel folder, in a process of its own started from a scratch folder that holds this
// program, the module, libavcodec and that folder's kernels: both probes with the kernels'
// own lines, then the test pattern through each encoder the probes allow, each stream
// checked. Every line goes to standard output as soon as it is known, so that a crash or a
// hang leaves what came before it.
#include "check.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "encoder.h"
#include "failure.h"
#include "input/pattern.h"
#include "input/picture.h"
#include "module.h"
#include "os/host_os.h"
#include "stream_check.h"

namespace {

// The trace lines since the last take, kept short: a kernel that traces every picture must
// not flood the report.
std::vector<std::string> traceLines;
size_t traceDropped = 0;
constexpr size_t kTraceKept = 12;

void keep_trace_line(const char *text, size_t length) {
    if (traceLines.size() >= kTraceKept) {
        traceDropped++;
        return;
    }
    traceLines.emplace_back(text, length);
}

void print_trace(const char *prefix) {
    for (const auto &line : traceLines) check::print_line(std::string(prefix) + line);
    if (traceDropped > 0) check::print_line(std::string(prefix) + "(" + std::to_string(traceDropped) + " more lines)");
    traceLines.clear();
    traceDropped = 0;
}

void drop_trace() {
    traceLines.clear();
    traceDropped = 0;
}

std::string fixed(double value, int decimals) {
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string seconds_text(double seconds) { return fixed(seconds, 3); }

// One encoder: open, the pattern's pictures, the delayed packets, close.
void encode_with(const std::string &name, const check::RunSettings &settings, bool pcm) {
    SourceFormat format;
    format.width = settings.width;
    format.height = settings.height;
    format.rate = {settings.rate, 1};
    format.aspect = {1, 1};
    EncoderSettings encoderSettings;
    encoderSettings.name = name;
    encoderSettings.format = format;
    encoderSettings.bitRate = settings.bitRate;
    encoderSettings.gop = settings.keyInterval;
    check::StreamCheck stream(settings.width, settings.height, settings.keyInterval);
    std::vector<size_t> sizes;
    double encodeSeconds = 0;
    bool delayed = false;
    auto clock = std::chrono::steady_clock::now;
    try {
        drop_trace();
        auto openStart = clock();
        auto encoder = std::make_unique<Encoder>(encoderSettings);
        double openSeconds = std::chrono::duration<double>(clock() - openStart).count();
        drop_trace();
        PatternSource pattern(settings.width, settings.height, format.rate, settings.pictures);
        Picture picture(settings.width, settings.height, 0);
        auto take = [&](int size, const Picture *pushed) {
            sizes.push_back(static_cast<size_t>(size));
            check::PlanarPicture planar;
            if (pushed != nullptr) {
                planar.width = pushed->width;
                planar.height = pushed->height;
                for (int p = 0; p < 3; p++) {
                    planar.plane[p] = pushed->plane[p];
                    planar.stride[p] = pushed->stride[p];
                }
            }
            stream.add(encoder->packet(), static_cast<size_t>(size), pushed != nullptr ? &planar : nullptr);
        };
        for (int number = 1; number <= settings.pictures && pattern.next(picture); number++) {
            auto start = clock();
            int size = encoder->encode(&picture, number);
            encodeSeconds += std::chrono::duration<double>(clock() - start).count();
            // An I_PCM packet is compared with its own picture: the kernels with no delay
            // hand it back from the same push.
            if (size > 0) take(size, pcm ? &picture : nullptr);
        }
        for (int asked = 0; asked <= settings.pictures; asked++) {
            auto start = clock();
            int size = encoder->encode(nullptr, 0);
            encodeSeconds += std::chrono::duration<double>(clock() - start).count();
            if (size == 0) break;
            if (pcm) delayed = true;  // its picture is gone: it cannot be compared
            take(size, nullptr);
        }
        encoder.reset();
        stream.finish(settings.pictures);
        size_t total = 0;
        for (size_t size : sizes) total += size;
        std::string line = name + ": encoded " + std::to_string(sizes.size()) + " packets for " +
                           std::to_string(settings.pictures) + " pictures in " + seconds_text(encodeSeconds) + " s (";
        line += encodeSeconds > 0 ? fixed(settings.pictures / encodeSeconds, 1) : std::string("-");
        line += " pictures/s), open " + seconds_text(openSeconds) + " s";
        if (!sizes.empty())
            line += "; packets " + std::to_string(*std::min_element(sizes.begin(), sizes.end())) + " to " +
                    std::to_string(*std::max_element(sizes.begin(), sizes.end())) + " bytes, " +
                    std::to_string(total / sizes.size()) + " on average, the first " + std::to_string(sizes[0]);
        check::print_line(line);
        if (delayed)
            check::print_line(name + ": stream bad: a packet came after the last picture, so its samples cannot be "
                              "compared with a picture pushed");
        else if (stream.problem().empty())
            check::print_line(name + ": stream ok: Annex-B, SPS/PPS first, SPS " + std::to_string(stream.sps_width()) +
                              "x" + std::to_string(stream.sps_height()) + ", " + std::to_string(stream.idr_pictures()) +
                              " IDR pictures, one access unit per picture" +
                              (pcm ? ", I_PCM samples equal to the pictures pushed" : ""));
        else
            check::print_line(name + ": stream bad: " + stream.problem());
    } catch (const Failure &failure) {
        check::print_line(name + ": failed: " + failure.what());
        print_trace("  ");
    }
}

}  // namespace

namespace check {

int run_folder(const RunSettings &settings) {
    std::string directory;
    if (!host_os::executable_directory(directory)) {
        print_line("failed: cannot tell this program's folder");
        return 0;
    }
    host_os::capture_trace_lines(keep_trace_line);
    try {
        VelostraModule module(directory);
        print_line("module: loaded");
        int32_t verdicts[2];
        verdicts[0] = module.cuda_encode_support();
        print_trace("cuda probe: ");
        verdicts[1] = module.nvenc_encode_support();
        print_trace("nvenc probe: ");
        print_line("probes: cuda_encode_support " + std::to_string(verdicts[0]) + ", nvenc_encode_support " +
                   std::to_string(verdicts[1]));
        module.register_cuda_codec();
        module.register_nvenc_codec();
        const char *names[2] = {"cuda264", "nvenc264"};
        for (int i = 0; i < 2; i++) {
            if (verdicts[i] > 0)
                encode_with(names[i], settings, settings.pcm);
            else
                print_line(std::string(names[i]) + ": not tried: its probe answered " + std::to_string(verdicts[i]));
        }
    } catch (const Failure &failure) {
        print_line(std::string("failed: ") + failure.what());
        print_trace("  ");
    }
    print_line("done");
    return 0;
}

}  // namespace check
