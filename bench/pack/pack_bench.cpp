// pack_picture on a 1920x1080 picture, tightly packed, padded (strides 2048, 1024, 1024)
// and bottom-up, against one memcpy of the same 3,110,400 bytes into the same staging
// buffer, all in one run. Repetitions are interleaved at random so that drift of the
// machine hits every benchmark alike; the summary gives each layout's throughput as a
// share of memcpy's (the ratio of median times) and fails when one misses its target.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "encoder/packer.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Layout {
    const char *name;
    int strides[3];
    double target;
};

const Layout kLayouts[] = {
    {"tight", {1920, 960, 960}, 0.95},
    {"padded", {2048, 1024, 1024}, 0.90},
    {"bottom-up", {-1920, -960, -960}, 0.85},
};

// The same pixels in every layout; a negative stride stores the rows bottom-up, with the
// plane pointer at the row stored first.
class Picture {
public:
    explicit Picture(const Layout &layout) {
        for (int p = 0; p < 3; ++p) {
            const int cols = p == 0 ? kWidth : kWidth / 2;
            const int rows = p == 0 ? kHeight : kHeight / 2;
            const int stride = layout.strides[p];
            const int step = stride < 0 ? -stride : stride;
            blocks_[p] = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(step) * rows));
            uint8_t *first = stride < 0 ? blocks_[p] + static_cast<ptrdiff_t>(rows - 1) * step : blocks_[p];
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    first[static_cast<ptrdiff_t>(r) * stride + c] = static_cast<uint8_t>(p * 85 + r * 3 + c);
            frame_.data[p] = first;
            frame_.linesize[p] = stride;
        }
    }
    ~Picture() {
        for (uint8_t *block : blocks_) av_free(block);
    }
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
    const AVFrame *frame() const { return &frame_; }

private:
    uint8_t *blocks_[3] = {};
    AVFrame frame_ = {};
};

// One instance's staging buffer, the pictures, and the packed bytes as one block for memcpy.
struct Bench {
    AVCodecContext ctx = {};
    EncoderPrivate priv = {};
    std::vector<Picture *> pictures;
    uint8_t *packed = nullptr;

    Bench() {
        ctx.width = kWidth;
        ctx.height = kHeight;
        ctx.pix_fmt = PIX_FMT_YUV420P;
        alloc_frame_buffer(&ctx, &priv);
        packed = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(priv.frameBufferSize)));
        for (const Layout &layout : kLayouts) pictures.push_back(new Picture(layout));
    }

    // Every layout must pack to the same bytes, or the timings measure the wrong work.
    bool verify() {
        if (priv.frameBuffer == nullptr || packed == nullptr) return false;
        for (size_t i = 0; i < pictures.size(); ++i) {
            memset(priv.frameBuffer, 0, static_cast<size_t>(priv.frameBufferSize));
            if (!pack_picture(&ctx, &priv, pictures[i]->frame())) return false;
            if (i == 0) memcpy(packed, priv.frameBuffer, static_cast<size_t>(priv.frameBufferSize));
            if (memcmp(packed, priv.frameBuffer, static_cast<size_t>(priv.frameBufferSize)) != 0) return false;
        }
        return true;
    }
};

Bench *bench;

void copy_memcpy(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(bench->priv.frameBufferSize);
    for (auto _ : state) {
        memcpy(bench->priv.frameBuffer, bench->packed, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void copy_pack(benchmark::State &state, size_t layout) {
    const AVFrame *picture = bench->pictures[layout]->frame();
    for (auto _ : state) {
        if (!pack_picture(&bench->ctx, &bench->priv, picture)) {
            state.SkipWithError("pack_picture refused the picture");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bench->priv.frameBufferSize);
}

// The console output as usual, keeping each benchmark's median time for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char **argv) {
    // Unless told otherwise: enough interleaved repetitions for a stable median.
    std::vector<char *> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=15";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_display_aggregates_only=true";
    char minTime[] = "--benchmark_min_time=0.2";
    for (char *flag : {repetitions, interleave, aggregates, minTime}) {
        std::string name(flag, strchr(flag, '=') - flag);
        bool given = false;
        for (int i = 1; i < argc; ++i) given = given || strncmp(argv[i], name.c_str(), name.size()) == 0;
        if (!given) args.insert(args.begin() + 1, flag);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    // One core for the whole run: no migration between the copies compared.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(sched_getcpu(), &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);

    bench = new Bench;
    if (!bench->verify()) {
        fprintf(stderr, "pack_picture does not give the same bytes for every layout\n");
        return 1;
    }
    benchmark::RegisterBenchmark("memcpy", copy_memcpy)->Unit(benchmark::kMicrosecond);
    for (size_t i = 0; i < std::size(kLayouts); ++i)
        benchmark::RegisterBenchmark((std::string("pack/") + kLayouts[i].name).c_str(), copy_pack, i)
            ->Unit(benchmark::kMicrosecond);

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto memcpyTime = reporter.medians.find("memcpy");
    if (memcpyTime == reporter.medians.end()) return 0;  // filtered out: nothing to compare with
    printf("\npack_picture throughput as a share of memcpy's, %d bytes (median times):\n",
           bench->priv.frameBufferSize);
    bool missed = false;
    for (const Layout &layout : kLayouts) {
        auto packTime = reporter.medians.find(std::string("pack/") + layout.name);
        if (packTime == reporter.medians.end()) continue;
        double ratio = memcpyTime->second / packTime->second;
        bool ok = ratio >= layout.target;
        missed = missed || !ok;
        printf("  %-10s %.3f  (target %.2f)  %s\n", layout.name, ratio, layout.target, ok ? "ok" : "MISSED");
    }
    return missed ? 1 : 0;
}
