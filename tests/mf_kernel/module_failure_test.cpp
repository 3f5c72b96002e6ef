// The Media Foundation kernels in-process through the module and libavcodec: every call the
// pair makes of the MFT double, failing in turn at each step of an encoder's life where it
// is made, is that step's clean refusal with one line naming the call and its HRESULT, and
// leaves nothing alive in the double; the few calls whose failure the pair rides over (a
// property probe, a profile the MFT may not offer) leave the stream whole. The calls and
// steps come from a reference run of the kernel itself, so the table follows the pair.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "mf_test.h"
#include "support/host_encoder.h"
#include "support/kernels.h"
#include "support/rig.h"
#include "support/trace_texts.h"

namespace mf_test {
namespace {

constexpr Params kSize{96, 64, 25, 1, 500000, 0.0f};
constexpr char kFailure[] = "0x80004005";

enum Step { kSupport, kSetParams, kHeaders, kPush1, kPush2, kClose, kSteps };
const char *const kStepNames[kSteps] = {"SupportEncode", "SetParams", "GetExtensionData", "first push",
                                        "second push", "CloseEncoder"};

using Counts = std::map<std::string, int>;  // "hardware SetOutputType" -> calls

Counts snapshot(mfdouble_test::MftDouble &mft) {
    Counts counts;
    std::istringstream in(mft.report());
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string calls, kind, method;
        int count = 0;
        if (words >> calls >> kind >> method >> count && calls == "calls") counts[kind + " " + method] = count;
    }
    return counts;
}

struct Row {
    std::string kind, method;
    Step step;
    int call;
    std::string name() const {
        return kind + " " + method + " failing at " + kStepNames[step] + " (call " + std::to_string(call) + ")";
    }
    // The pair rides over these: IsSupported's failure is "not supported", a refused first
    // SetOutputType of an open (High profile) is tried again with Main, a sync MFT need have
    // no attributes, and a failed Shutdown leaves nothing more to do.
    bool tolerated() const {
        return method == "IsSupported" || method == "Shutdown" || (method == "SetOutputType" && step <= kSetParams) ||
               (method == "GetAttributes" && kind == "software");
    }
};

std::string entry_name(KernelLibrary kernel, int step) {
    const char *const *names = kernel == KernelLibrary::Cuda ? cuda::kEntryNames : nvenc::kEntryNames;
    switch (step) {
        case kSupport: return names[0];
        case kSetParams: return names[2];
        case kHeaders: return names[3];
        case kClose: return names[5];
        default: return names[4];
    }
}

std::string refused_line(KernelLibrary kernel, int step) {
    const bool nvenc = kernel == KernelLibrary::Nvenc;
    switch (step) {
        case kSetParams: return nvenc ? nvenc_init_failed_line(505) : cuda_init_line(158);
        case kHeaders: return nvenc ? nvenc_init_failed_line(516) : cuda_init_line(169);
        default: return frame_refused_line(kernel);
    }
}

std::unique_ptr<HostEncoder> host_encoder(KernelLibrary kernel) {
    auto encoder = std::make_unique<HostEncoder>(codec_name(kernel), kSize.width, kSize.height, 1 << 20);
    encoder->ctx()->time_base = AVRational{1, kSize.frameRate};
    return encoder;
}

int encode_pattern(HostEncoder &encoder, int index) {
    const Picture pattern = moving_pattern(kSize.width, kSize.height, index);
    memcpy(encoder.picture(), pattern.data(), static_cast<size_t>(encoder.picture_size()));
    return encoder.encode(index);
}

struct HostRun {
    int probe = 0;
    int open = 0;
    std::vector<int> pushes;
    std::vector<std::string> lines;
};

HostRun run_host(KernelLibrary kernel) {
    rig::Module &module = rig::registered_module();
    HostRun run;
    TraceCapture trace;
    run.probe = kernel == KernelLibrary::Cuda ? module.cuda_encode_support() : module.nvenc_encode_support();
    const std::unique_ptr<HostEncoder> encoder = host_encoder(kernel);
    AVCodecContext *ctx = encoder->ctx();
    ctx->gop_size = kSize.frameRate;
    ctx->bit_rate = kSize.bitRate;
    ctx->flags |= CODEC_FLAG_GLOBAL_HEADER;
    run.open = encoder->open();
    if (run.open == 0) {
        for (int i = 0; i < 2; ++i) {
            run.pushes.push_back(encode_pattern(*encoder, i));
            if (run.pushes.back() <= 0) break;
        }
        encoder->close();
    }
    av_freep(&ctx->extradata);
    run.lines = trace.lines();
    return run;
}

// The calls of each step of one encoder's life, through the entry points in the module's order.
std::vector<Row> failure_rows(KernelLibrary kind, mfdouble_test::MftDouble &mft) {
    std::vector<Counts> after(kSteps);
    {
        KernelClient kernel{kind, MF_KERNEL_DIR};
        EXPECT_TRUE(kernel.loaded());
        configure(mft, "");
        EXPECT_EQ(kernel.support(), 1);
        after[kSupport] = snapshot(mft);
        void *encoder = kernel.create();
        EXPECT_EQ(kernel.set_params(encoder, kSize), 1);
        after[kSetParams] = snapshot(mft);
        const uint8_t *headers = nullptr;
        int32_t size = 0;
        EXPECT_EQ(kernel.headers(encoder, &headers, &size), 1);
        after[kHeaders] = snapshot(mft);
        for (int i = 0; i < 2; ++i) {
            Picture picture = moving_pattern(kSize.width, kSize.height, i);
            Packet packet;
            EXPECT_EQ(kernel.push(encoder, picture.data(), static_cast<int32_t>(picture.size()), i, &packet), 1);
            after[kPush1 + i] = snapshot(mft);
        }
        kernel.close(encoder);
        after[kClose] = snapshot(mft);
        EXPECT_EQ(leftovers(mft), "") << "the reference run";
    }
    std::vector<Row> rows;
    for (int step = kSupport; step < kSteps; ++step) {
        for (const auto &[call, count] : after[step]) {
            const int before = step == kSupport ? 0 : after[step - 1][call];
            if (count > before) {
                const size_t space = call.find(' ');
                rows.push_back({call.substr(0, space), call.substr(space + 1), static_cast<Step>(step), before + 1});
            }
        }
    }
    printf("%zu rows: MFT calls x the steps that make them\n", rows.size());
    return rows;
}

void expect_row(KernelLibrary kernel, const Row &row, const HostRun &run) {
    const bool clean = row.tolerated() || row.step == kClose;
    EXPECT_EQ(run.probe, row.step == kSupport && !clean ? 0 : 1);
    EXPECT_EQ(run.open, clean ? 0 : row.step == kSetParams ? -2 : row.step == kHeaders ? -3 : 0);
    if (clean || row.step == kSupport) {
        EXPECT_EQ(run.pushes.size(), 2u);
        for (int result : run.pushes) EXPECT_GT(result, 0);
    } else if (row.step == kPush1) {
        EXPECT_EQ(run.pushes, std::vector<int>{-5});
    } else if (row.step == kPush2) {
        ASSERT_EQ(run.pushes.size(), 2u);
        EXPECT_GT(run.pushes[0], 0);
        EXPECT_EQ(run.pushes[1], -5);
    }
    const std::string prefix = entry_name(kernel, row.step) + ": ";
    int kernelLines = 0;
    for (const std::string &line : run.lines) {
        if (line.rfind(prefix, 0) != 0 || line.rfind(prefix + "1: ", 0) == 0) continue;
        ++kernelLines;
        // "IMFTransform::SetOutputType failed with 0x80004005 (...)"
        EXPECT_TRUE(contains(line, "::" + row.method + " failed with " + kFailure) ||
                    contains(line, "::" + row.method + "(") || contains(line, "ActivateObject failed with"))
            << line;
    }
    EXPECT_EQ(kernelLines, clean ? 0 : 1) << "lines of " << prefix;
    if (!clean && row.step != kSupport) {
        const std::string moduleLine = refused_line(kernel, row.step);
        EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), moduleLine), run.lines.end())
            << "no \"" << moduleLine << "\"";
    }
}

rig::Layout built_kernels() {
    const std::string kernels = MF_KERNEL_DIR;
    return {.cuda = rig::file(kernels + rig::kernel_file_name(KernelLibrary::Cuda)),
            .nvenc = rig::file(kernels + rig::kernel_file_name(KernelLibrary::Nvenc))};
}

class MfThroughTheModule : public ::testing::TestWithParam<const char *> {};

TEST_P(MfThroughTheModule, EveryFailingCallIsThatStepsCleanRefusal) {
    Knob choice("VELOSTRA_MF_ENCODER", GetParam());
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        mfdouble_test::MftDouble mft;
        ASSERT_TRUE(mft.loaded()) << mft.error();
        for (KernelLibrary kernel : {KernelLibrary::Cuda, KernelLibrary::Nvenc}) {
            SCOPED_TRACE(case_name(kernel));
            const std::vector<Row> rows = failure_rows(kernel, mft);
            EXPECT_GE(rows.size(), 15u);
            ASSERT_TRUE(rig::registered_module().loaded());
            for (const Row &row : rows) {
                SCOPED_TRACE(row.name());
                configure(mft, "fail=" + row.kind + "." + row.method + "#" + std::to_string(row.call) + ":" + kFailure);
                const HostRun run = run_host(kernel);
                expect_row(kernel, row, run);
                EXPECT_TRUE(contains(mft.report(), "injected " + row.kind + " " + row.method)) << "never failed";
                EXPECT_EQ(leftovers(mft), "");
            }
        }
    }
}

// The handles one MFTEnumEx call leaves behind, on a thread of its own in the multithreaded
// apartment as the pair calls it: Wine 8 keeps one per call, Windows none.
double handles_per_enumeration() {
    double perCall = -1;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        MFStartup(MF_VERSION, MFSTARTUP_LITE);
        const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
        auto enumerate = [&] {
            IMFActivate **list = nullptr;
            UINT32 count = 0;
            MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SYNCMFT, nullptr, &output, &list,
                      &count);
            for (UINT32 i = 0; i < count; ++i) list[i]->Release();
            CoTaskMemFree(list);
        };
        enumerate();
        const int before = os::open_handles();
        for (int i = 0; i < 20; ++i) enumerate();
        perCall = (os::open_handles() - before) / 20.0;
        MFShutdown();
        CoUninitialize();
    }).join();
    return perCall;
}

// The host's handles stay as they were over 100 opens, pictures and closes through the module,
// the two encoders and the double's two classes in turn, but for what the system's own
// MFTEnumEx keeps (one call per open): each encoder's COM thread, its event, mfplat and the MFT
// go with it. The test holds the pair loaded, so that what stays is the pair's own and not the
// kernel library's.
TEST(MfThroughTheModuleOften, TheHostsHandleCountStaysFlatOverManyEncoders) {
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        mfdouble_test::MftDouble mft;
        ASSERT_TRUE(mft.loaded()) << mft.error();
        configure(mft, "");
        ASSERT_TRUE(rig::registered_module().loaded());
        const os::Library cuda(rig::kernel_path(KernelLibrary::Cuda)), nvenc(rig::kernel_path(KernelLibrary::Nvenc));
        ASSERT_TRUE(cuda.loaded() && nvenc.loaded());
        auto cycle = [](int i) {
            os::set_variable("VELOSTRA_MF_ENCODER", i / 2 % 2 == 0 ? "hardware" : "software");
            const KernelLibrary kernel = i % 2 == 0 ? KernelLibrary::Cuda : KernelLibrary::Nvenc;
            std::unique_ptr<HostEncoder> encoder = host_encoder(kernel);
            ASSERT_EQ(encoder->open(), 0) << "encoder " << i;
            EXPECT_GT(encode_pattern(*encoder, i), 0) << "encoder " << i;
        };
        const double enumeration = handles_per_enumeration();
        ASSERT_GE(enumeration, 0);
        for (int i = 0; i < 4; ++i) cycle(i);
        const int handles = os::open_handles();
        ASSERT_GT(handles, 0);
        constexpr int kCycles = 100;
        for (int i = 0; i < kCycles && !HasFatalFailure(); ++i) cycle(i);
        // Wine's Media Foundation ends its work-queue threads after MFShutdown returns: one or
        // two of their handles may still be open when counted. A handle an encoder kept would
        // show a hundred times.
        const int grown = os::open_handles() - handles, kept = static_cast<int>(kCycles * enumeration + 0.5);
        EXPECT_GE(grown, kept);
        EXPECT_LE(grown, kept + 4) << enumeration << " handles kept by each MFTEnumEx call";
        os::set_variable("VELOSTRA_MF_ENCODER", nullptr);
        EXPECT_EQ(leftovers(mft), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Each, MfThroughTheModule, ::testing::Values("hardware", "software"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace mf_test
