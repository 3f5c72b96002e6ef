// Every driver call the NVENC kernels make, failing at each step where they make it, as a
// host meets it through the module and libavcodec: the kernel refuses that step and says
// why, the module gives that step's failure result and trace line, and the driver double
// is left with nothing alive and no broken rule. The calls and the steps they belong to
// come from a run of the kernel itself, so the table follows the kernels as they change.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "double_fixture.h"
#include "nvidia_test.h"
#include "support/host_encoder.h"
#include "support/kernels.h"
#include "support/rig.h"
#include "support/trace_capture.h"
#include "support/trace_texts.h"

namespace nvidia_test {
namespace {

constexpr int kDriverFunctionCount = sizeof kDriverFunctions / sizeof kDriverFunctions[0];

enum Step { kSupport, kSetParams, kHeaders, kPush1, kPush2, kClose, kSteps };
const char *const kStepNames[kSteps] = {"SupportEncode", "SetParams", "GetExtensionData", "first push",
                                        "second push", "CloseEncoder"};
constexpr Params kSize{96, 64, 25, 1, 500000, 0.0f};

using Counts = std::map<std::string, int>;
Counts snapshot(DriverDouble &driver) {
    Counts counts;
    for (int i = 0; i < kDriverFunctionCount; ++i) counts[kDriverFunctions[i]] = driver.calls(kDriverFunctions[i]);
    return counts;
}

// The calls of each step of one encoder's life, driven through the kernel's entry points in
// the order the module makes them.
std::array<Counts, kSteps> calls_by_step(const test::KernelClient &kernel, DriverDouble &driver) {
    std::array<Counts, kSteps> after;
    configure(driver, "");
    EXPECT_EQ(kernel.support(), 1);
    after[kSupport] = snapshot(driver);
    void *encoder = kernel.create();
    EXPECT_EQ(kernel.set_params(encoder, kSize), 1);
    after[kSetParams] = snapshot(driver);
    const uint8_t *headers = nullptr;
    int32_t size = 0;
    EXPECT_EQ(kernel.headers(encoder, &headers, &size), 1);
    after[kHeaders] = snapshot(driver);
    for (int i = 0; i < 2; ++i) {
        Picture picture = moving_pattern(kSize.width, kSize.height, i);
        Packet packet;
        EXPECT_EQ(kernel.push(encoder, picture.data(), static_cast<int32_t>(picture.size()), i, &packet), 1);
        after[kPush1 + i] = snapshot(driver);
    }
    kernel.close(encoder);
    after[kClose] = snapshot(driver);
    EXPECT_EQ(leftovers(driver), "") << "the reference run";
    return after;
}

struct Row {
    std::string function;
    Step step;
    int call;  // the first call of the function within the step, counted from the start
};

// The driver's own words for an injected failure, as the kernel's line must carry them:
// NVENC's text for that very call (there is none without a session, and none after the
// session's destruction), CUDA's description of the code.
std::string driver_words(const Row &row) {
    if (row.function.rfind("cu", 0) == 0) return "(999): unknown error";
    if (row.function.rfind("NvEncodeAPI", 0) == 0 || row.function == "nvEncDestroyEncoder") return "";
    return "; the driver says \"" + row.function + ": failure injected by VELOSTRA_NVDOUBLE (fail=" + row.function + ":" +
           std::to_string(row.call) + ")\"";
}

bool releases(const std::string &function) {
    return function.find("Destroy") != std::string::npos || function.find("Unlock") != std::string::npos ||
           function == "cuCtxPopCurrent_v2";
}

struct Host {
    explicit Host(KernelLibrary kernel) : kernel(kernel) {}
    const char *codec_name() const { return test::codec_name(kernel); }
    std::string refused_line(Step step) const {
        const bool nvenc = kernel == KernelLibrary::Nvenc;
        switch (step) {
            case kSetParams: return nvenc ? test::nvenc_init_failed_line(505) : test::cuda_init_line(158);
            case kHeaders: return nvenc ? test::nvenc_init_failed_line(516) : test::cuda_init_line(169);
            default: return test::frame_refused_line(kernel);
        }
    }
    std::string entry_name(Step step) const {
        const char *const *names = kernel == KernelLibrary::Cuda ? cuda::kEntryNames : nvenc::kEntryNames;
        switch (step) {
            case kSupport: return names[0];
            case kSetParams: return names[2];
            case kHeaders: return names[3];
            default: return names[4];
        }
    }
    KernelLibrary kernel;
};

// The probe, an open, up to two pictures and the close, as a host makes them; the results.
struct HostRun {
    int probe = 0;
    int open = 0;
    std::vector<int> pushes;
};
// A host's encoder at kSize; its picture is set from the test pattern before each encode.
std::unique_ptr<test::HostEncoder> host_encoder(const Host &host) {
    auto encoder = std::make_unique<test::HostEncoder>(host.codec_name(), kSize.width, kSize.height, 1 << 20);
    encoder->ctx()->time_base = AVRational{1, kSize.frameRate};
    return encoder;
}
int encode_pattern(test::HostEncoder &encoder, int index) {
    const Picture pattern = moving_pattern(kSize.width, kSize.height, index);
    memcpy(encoder.picture(), pattern.data(), static_cast<size_t>(encoder.picture_size()));
    return encoder.encode(index);
}

HostRun run_host(rig::Module &module, const Host &host, int pictures) {
    HostRun run;
    run.probe = host.kernel == KernelLibrary::Cuda ? module.cuda_encode_support() : module.nvenc_encode_support();
    const std::unique_ptr<test::HostEncoder> encoder = host_encoder(host);
    AVCodecContext *ctx = encoder->ctx();
    ctx->gop_size = kSize.frameRate;
    ctx->bit_rate = kSize.bitRate;
    ctx->flags |= CODEC_FLAG_GLOBAL_HEADER;
    run.open = encoder->open();
    if (run.open == 0) {
        for (int i = 0; i < pictures; ++i) {
            run.pushes.push_back(encode_pattern(*encoder, i));
            if (run.pushes.back() <= 0) break;
        }
        encoder->close();
    }
    av_freep(&ctx->extradata);
    return run;
}

// A host directory with the NVENC kernels as built.
rig::Layout built_kernels() {
    const std::string kernels = NVIDIA_KERNEL_DIR;
    return {.cuda = rig::file(kernels + rig::kernel_file_name(KernelLibrary::Cuda)),
            .nvenc = rig::file(kernels + rig::kernel_file_name(KernelLibrary::Nvenc))};
}

class NvencThroughTheModule : public ::testing::TestWithParam<KernelLibrary> {};

TEST_P(NvencThroughTheModule, EveryFailingDriverCallIsThatStepsRefusal) {
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        DriverDouble driver;
        ASSERT_TRUE(driver.loaded());
        const Host host(GetParam());
        std::array<Counts, kSteps> after;
        {
            test::KernelClient kernel{GetParam(), NVIDIA_KERNEL_DIR};
            ASSERT_TRUE(kernel.loaded());
            after = calls_by_step(kernel, driver);
        }
        std::vector<Row> rows;
        for (int step = kSupport; step < kSteps; ++step) {
            for (int i = 0; i < kDriverFunctionCount; ++i) {
                const std::string function = kDriverFunctions[i];
                const int before = step == kSupport ? 0 : after[step - 1][function];
                if (after[step][function] > before) rows.push_back({function, static_cast<Step>(step), before + 1});
            }
        }
        // The table covers what the kernels are known to call, at least.
        ASSERT_GE(rows.size(), 40u);
        printf("%zu rows: driver calls x the steps that make them\n", rows.size());

        static rig::Module *module = new rig::Module;  // kept: libavcodec's registry points into it
        ASSERT_TRUE(module->loaded());
        module->register_cuda_codec();
        module->register_nvenc_codec();
        test::TraceCapture trace;
        for (const Row &row : rows) {
            SCOPED_TRACE(row.function + " failing at " + kStepNames[row.step] + " (call " + std::to_string(row.call) + ")");
            std::map<std::string, int> liveBefore;
            for (const char *what : {"contexts", "sessions", "input_buffers", "bitstream_buffers", "locks"})
                liveBefore[what] = driver.live(what);
            // A cap far away: a session the driver would not destroy must not block the next rows.
            configure(driver, "cap=1000,fail=" + row.function + ":" + std::to_string(row.call));
            trace.clear();
            const HostRun run = run_host(*module, host, 2);
            const std::vector<std::string> lines = trace.lines();

            EXPECT_EQ(run.probe, row.step == kSupport ? 0 : 1);
            EXPECT_EQ(run.open, row.step == kSetParams ? -2 : row.step == kHeaders ? -3 : 0);
            if (row.step == kPush1) {
                EXPECT_EQ(run.pushes, std::vector<int>{-5});
            }
            if (row.step == kPush2) {
                ASSERT_EQ(run.pushes.size(), 2u);
                EXPECT_GT(run.pushes[0], 0);
                EXPECT_EQ(run.pushes[1], -5);
            }
            if (row.step == kClose || row.step == kSupport) {
                ASSERT_EQ(run.pushes.size(), 2u);
                EXPECT_GT(run.pushes[0], 0);
                EXPECT_GT(run.pushes[1], 0);
            }
            if (row.step != kClose) {
                // The kernel's one line names the call; the module's follows for an encoder's steps.
                const std::string prefix = host.entry_name(row.step) + ": ";
                int kernelLines = 0;
                for (const std::string &line : lines) {
                    if (line.rfind(prefix, 0) != 0) continue;
                    ++kernelLines;
                    EXPECT_NE(line.find(row.function), std::string::npos) << line;
                    EXPECT_NE(line.find(driver_words(row)), std::string::npos) << line;
                }
                EXPECT_EQ(kernelLines, 1) << "lines of " << prefix;
                // The NVENC probe's own line carries the verdict; the CUDA probe writes none.
                const std::string moduleLine = row.step != kSupport                ? host.refused_line(row.step)
                                               : host.kernel == KernelLibrary::Nvenc ? test::nvenc_support_line(0)
                                                                                     : "";
                if (!moduleLine.empty()) {
                    EXPECT_NE(std::find(lines.begin(), lines.end(), moduleLine), lines.end())
                        << "no \"" << moduleLine << "\"";
                }
            }
            EXPECT_EQ(driver.violation(), "");
            if (!releases(row.function)) {
                for (const auto &[what, count] : liveBefore) EXPECT_EQ(driver.live(what.c_str()), count) << what << " left alive";
            }
            // A release the driver refused: every release was still asked for, as often as in
            // the reference run.
            const Counts made = snapshot(driver);
            for (int i = 0; releases(row.function) && i < kDriverFunctionCount; ++i) {
                const std::string function = kDriverFunctions[i];
                if (function.find("Destroy") != std::string::npos) {
                    EXPECT_EQ(made.at(function), after[kClose].at(function)) << "calls of " << function;
                }
            }
        }
    }
}

// With the device's cap of 3 sessions taken, a fourth open fails as any refused parameters
// do, keeping nothing; after one close a fifth opens and encodes.
TEST_P(NvencThroughTheModule, AnOpenBeyondTheSessionCapFailsCleanly) {
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        DriverDouble driver;
        ASSERT_TRUE(driver.loaded());
        configure(driver, "cap=3");
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        module.register_cuda_codec();
        module.register_nvenc_codec();
        const Host host(GetParam());
        std::vector<std::unique_ptr<test::HostEncoder>> open;
        for (int i = 0; i < 3; ++i) {
            open.push_back(host_encoder(host));
            ASSERT_EQ(open.back()->open(), 0) << "open " << i + 1;
        }
        test::TraceCapture trace;
        std::unique_ptr<test::HostEncoder> fourth = host_encoder(host);
        EXPECT_EQ(fourth->open(), -2);
        const std::vector<std::string> lines = trace.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), host.refused_line(kSetParams)), lines.end());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
                      return line.rfind(host.entry_name(kSetParams) + ": nvEncOpenEncodeSessionEx failed with "
                                                                      "NV_ENC_ERR_OUT_OF_MEMORY (10)", 0) == 0;
                  }), 1);
        EXPECT_EQ(driver.live("sessions"), 3);
        EXPECT_EQ(driver.live("contexts"), 3);
        fourth.reset();

        open.erase(open.begin());  // closes the first
        std::unique_ptr<test::HostEncoder> fifth = host_encoder(host);
        ASSERT_EQ(fifth->open(), 0);
        EXPECT_GT(encode_pattern(*fifth, 0), 0);
        open.push_back(std::move(fifth));
        open.clear();
        EXPECT_EQ(leftovers(driver), "");
    }
}

// A threaded host opens on one thread and encodes on another; the session's headers and
// encodes must still share one thread (the double records a mismatch as a violation).
TEST_P(NvencThroughTheModule, OpenedOnOneThreadEncodedOnAnother) {
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        DriverDouble driver;
        ASSERT_TRUE(driver.loaded());
        configure(driver, "");
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        module.register_cuda_codec();
        module.register_nvenc_codec();
        const Host host(GetParam());
        std::unique_ptr<test::HostEncoder> encoder = host_encoder(host);
        encoder->ctx()->flags |= CODEC_FLAG_GLOBAL_HEADER;
        ASSERT_EQ(encoder->open(), 0);
        std::vector<int> results;
        std::thread([&] {
            for (int i = 0; i < 3; ++i) results.push_back(encode_pattern(*encoder, i));
        }).join();
        for (int result : results) EXPECT_GT(result, 0);
        EXPECT_EQ(results.size(), 3u);
        encoder->close();
        av_freep(&encoder->ctx()->extradata);
        encoder.reset();
        EXPECT_EQ(driver.calls("nvEncGetSequenceParams"), 1);
        EXPECT_EQ(leftovers(driver), "");
    }
}

// Once the kernels have found the driver, no probe or close unloads it (CUDA has no
// de-initialisation): across 100 probes and 100 opens, the double is mapped once and never
// unmapped. The test holds it only to read its counts, between the runs.
TEST_P(NvencThroughTheModule, TheDriverStaysLoadedAcrossProbesAndOpens) {
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        static rig::Module *module = new rig::Module;  // kept: libavcodec's registry points into it
        ASSERT_TRUE(module->loaded());
        module->register_cuda_codec();
        module->register_nvenc_codec();
        const Host host(GetParam());
        EXPECT_EQ(run_host(*module, host, 1).open, 0);  // the first finds and loads the driver
        auto counts = [] {
            DriverDouble driver;
            EXPECT_TRUE(driver.loaded());
            EXPECT_EQ(leftovers(driver), "");
            return std::vector<int>{driver.mappings("cuda_loads"), driver.mappings("cuda_unloads"),
                                    driver.mappings("encode_loads"), driver.mappings("encode_unloads")};
        };
        const std::vector<int> before = counts();
        EXPECT_EQ(before, (std::vector<int>{1, 0, 1, 0})) << "cuda loads, unloads, encode loads, unloads";
        for (int i = 0; i < 100; ++i) {
            const HostRun run = run_host(*module, host, 1);  // a probe, then an open, a picture and the close
            ASSERT_EQ(run.probe, 1);
            ASSERT_EQ(run.open, 0);
        }
        EXPECT_EQ(counts(), before) << "cuda loads, unloads, encode loads, unloads";
    }
}

INSTANTIATE_TEST_SUITE_P(Both, NvencThroughTheModule, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace nvidia_test
