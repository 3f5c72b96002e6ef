#include "failure_table.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

extern "C" {
#include <libavutil/mem.h>
}

#include "support/kernels.h"
#include "support/trace_capture.h"
#include "support/trace_texts.h"

namespace nvidia_test {

const char *const kStepNames[kSteps] = {"SupportEncode", "SetParams", "GetExtensionData", "first push",
                                        "second push", "CloseEncoder"};

namespace {

constexpr int kDriverFunctionCount = sizeof kDriverFunctions / sizeof kDriverFunctions[0];

Counts snapshot(DriverDouble &driver) {
    Counts counts;
    for (int i = 0; i < kDriverFunctionCount; ++i) counts[kDriverFunctions[i]] = driver.calls(kDriverFunctions[i]);
    return counts;
}

// The calls of each step of one encoder's life, driven through the kernel's entry points in
// the order the module makes them.
CallsByStep calls_by_step(const test::KernelClient &kernel, DriverDouble &driver) {
    CallsByStep after;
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

}  // namespace

std::string Host::refused_line(int step) const {
    const bool nvenc = kernel == KernelLibrary::Nvenc;
    switch (step) {
        case kSetParams: return nvenc ? test::nvenc_init_failed_line(505) : test::cuda_init_line(158);
        case kHeaders: return nvenc ? test::nvenc_init_failed_line(516) : test::cuda_init_line(169);
        default: return test::frame_refused_line(kernel);
    }
}

std::string Host::entry_name(int step) const {
    const char *const *names = kernel == KernelLibrary::Cuda ? cuda::kEntryNames : nvenc::kEntryNames;
    switch (step) {
        case kSupport: return names[0];
        case kSetParams: return names[2];
        case kHeaders: return names[3];
        default: return names[4];
    }
}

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

std::string Row::name() const {
    return function + " failing at " + kStepNames[step] + " (call " + std::to_string(call) + ")";
}

std::vector<Row> failure_rows(KernelLibrary kind, DriverDouble &driver, CallsByStep *after) {
    {
        test::KernelClient kernel{kind, NVIDIA_KERNEL_DIR};
        EXPECT_TRUE(kernel.loaded());
        if (!kernel.loaded()) return {};
        *after = calls_by_step(kernel, driver);
    }
    std::vector<Row> rows;
    for (int step = kSupport; step < kSteps; ++step) {
        for (int i = 0; i < kDriverFunctionCount; ++i) {
            const std::string function = kDriverFunctions[i];
            const int before = step == kSupport ? 0 : (*after)[step - 1][function];
            if ((*after)[step][function] > before) rows.push_back({function, static_cast<Step>(step), before + 1});
        }
    }
    // The table covers what the kernels are known to call, at least.
    EXPECT_GE(rows.size(), 40u);
    printf("%zu rows: driver calls x the steps that make them\n", rows.size());
    return rows;
}

HostRun run_host(KernelLibrary kernel, int pictures, const std::function<void()> &afterProbe) {
    rig::Module &module = rig::registered_module();
    const Host host(kernel);
    HostRun run;
    test::TraceCapture trace;
    run.probe = kernel == KernelLibrary::Cuda ? module.cuda_encode_support() : module.nvenc_encode_support();
    if (afterProbe) afterProbe();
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
    run.lines = trace.lines();
    return run;
}

DriverState driver_state(DriverDouble &driver) {
    DriverState state;
    for (const char *what : kLiveNames) state.live[what] = driver.live(what);
    state.violation = driver.violation();
    state.calls = snapshot(driver);
    return state;
}

void expect_row(KernelLibrary kernel, const Row &row, const HostRun &run, const Counts &released,
                const DriverState &before, const DriverState &after) {
    const Host host(kernel);
    const std::vector<std::string> &lines = run.lines;
    EXPECT_EQ(run.probe, row.step == kSupport ? 0 : 1);
    EXPECT_EQ(run.open, row.step == kSetParams ? -2 : row.step == kHeaders ? -3 : 0);
    if (row.step == kPush1) {
        EXPECT_EQ(run.pushes, std::vector<int>{-5});
    }
    if (row.step == kPush2) {
        EXPECT_EQ(run.pushes.size(), 2u);
        if (run.pushes.size() == 2) {
            EXPECT_GT(run.pushes[0], 0);
            EXPECT_EQ(run.pushes[1], -5);
        }
    }
    if (row.step == kClose || row.step == kSupport) {
        EXPECT_EQ(run.pushes.size(), 2u);
        for (int result : run.pushes) EXPECT_GT(result, 0);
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
            EXPECT_NE(std::find(lines.begin(), lines.end(), moduleLine), lines.end()) << "no \"" << moduleLine << "\"";
        }
    }
    EXPECT_EQ(after.violation, "");
    if (!releases(row.function)) {
        for (const auto &[what, count] : before.live) EXPECT_EQ(after.live.at(what), count) << what << " left alive";
    }
    // A release the driver refused: every release was still asked for.
    for (int i = 0; releases(row.function) && i < kDriverFunctionCount; ++i) {
        const std::string function = kDriverFunctions[i];
        if (function.find("Destroy") != std::string::npos) {
            const auto made = after.calls.find(function);
            EXPECT_EQ(made == after.calls.end() ? 0 : made->second, released.at(function)) << "calls of " << function;
        }
    }
}

rig::Layout built_kernels() {
    const std::string kernels = NVIDIA_KERNEL_DIR;
    return {.cuda = rig::file(kernels + rig::kernel_file_name(KernelLibrary::Cuda)),
            .nvenc = rig::file(kernels + rig::kernel_file_name(KernelLibrary::Nvenc))};
}

}  // namespace nvidia_test
