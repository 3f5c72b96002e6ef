// One 1920x1080 encode call through each encoder against the two copies the call must
// make (the picture into the staging buffer, the packet into the host's buffer) on the
// same buffers, all in one run, and the ratio of their median times.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encode_rig.h"

namespace {

constexpr double kTarget = 1.10;
const char *const kCodecs[] = {"nvenc264", "cuda264"};

void encode_video(benchmark::State &state, bench::Session *session) {
    for (auto _ : state) {
        if (session->encode_video() != bench::kPacketSize) {
            state.SkipWithError("encode did not deliver the packet");
            break;
        }
        benchmark::ClobberMemory();
    }
}

void encode_callback(benchmark::State &state, bench::Session *session) {
    for (auto _ : state) {
        if (session->encode_callback() != bench::kPacketSize) {
            state.SkipWithError("encode did not deliver the packet");
            break;
        }
        benchmark::ClobberMemory();
    }
}

void two_copies(benchmark::State &state, bench::Session *session) {
    for (auto _ : state) {
        session->copy_as_encode_does();
        benchmark::ClobberMemory();
    }
}

// Console output as usual; keeps every run's real time per benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) iterations_[name].push_back(run.GetAdjustedRealTime());
            else if (run.aggregate_name == "median") medians_[name] = run.GetAdjustedRealTime();
        }
    }

    // The median aggregate when there is one, else the median of the repetitions seen.
    bool median(const std::string &name, double *time) const {
        if (auto found = medians_.find(name); found != medians_.end()) {
            *time = found->second;
            return true;
        }
        auto found = iterations_.find(name);
        if (found == iterations_.end() || found->second.empty()) return false;
        std::vector<double> times = found->second;
        std::sort(times.begin(), times.end());
        size_t n = times.size();
        *time = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        return true;
    }

private:
    std::map<std::string, std::vector<double>> iterations_;
    std::map<std::string, double> medians_;
};

// Copies of this size run at cache speed, and a move to another core costs them up to a
// third: the whole run stays on the core it started on.
void stay_on_this_core() {
    int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (cpu < 0 || sched_setaffinity(0, sizeof set, &set) != 0)
        fprintf(stderr, "could not pin to one core; timings will be noisier\n");
}

}  // namespace

int main(int argc, char **argv) {
    // Many short repetitions in random order, so that a busy neighbour or a drifting clock
    // weighs on every benchmark alike; flags given on the command line win.
    std::vector<char *> args = {argv[0]};
    char repetitions[] = "--benchmark_repetitions=30";
    char minTime[] = "--benchmark_min_time=0.05";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_display_aggregates_only=true";
    args.push_back(repetitions);
    args.push_back(aggregates);
    args.push_back(minTime);
    args.push_back(interleave);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    stay_on_this_core();
    bench::prepare();
    std::vector<std::unique_ptr<bench::Session>> sessions;
    for (const char *codec : kCodecs) {
        sessions.push_back(std::make_unique<bench::Session>());
        if (!sessions.back()->open(codec)) return 1;
        std::string suffix = std::string("/") + codec;
        benchmark::RegisterBenchmark(("encode_video" + suffix).c_str(), encode_video, sessions.back().get());
        benchmark::RegisterBenchmark(("encode_callback" + suffix).c_str(), encode_callback, sessions.back().get());
        benchmark::RegisterBenchmark(("two_copies" + suffix).c_str(), two_copies, sessions.back().get());
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bool within = true;
    printf("\nmedian time per call against two_copies on the same buffers (target <= %.2f):\n", kTarget);
    for (const char *codec : kCodecs) {
        double copies = 0;
        if (!reporter.median(std::string("two_copies/") + codec, &copies) || copies <= 0) continue;
        for (const char *path : {"encode_video", "encode_callback"}) {
            std::string name = std::string(path) + "/" + codec;
            double time = 0;
            if (!reporter.median(name, &time)) continue;
            double ratio = time / copies;
            within = within && ratio <= kTarget;
            printf("  %-25s %9.0f ns / %9.0f ns = ratio %.3f%s\n", name.c_str(), time, copies, ratio,
                   ratio <= kTarget ? "" : "  OVER TARGET");
        }
    }
    printf("%s\n", within ? "all within target" : "some OVER TARGET");
    return 0;
}
