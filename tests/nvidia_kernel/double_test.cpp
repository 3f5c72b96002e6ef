// Both NVENC kernels against the driver double: streams that decode to exactly the pictures
// pushed, the parameters as the driver receives them, the device's limits and its session
// cap refused cleanly, and nothing left alive in the driver after any of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "double_fixture.h"
#include "nvidia_test.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace nvidia_test {
namespace {

namespace fs = std::filesystem;

constexpr Params kQvga{320, 240, 25, 1, 1000000, 0.0f};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class NvencKernel : public ::testing::TestWithParam<KernelLibrary> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.loaded());
        ASSERT_TRUE(driver.loaded());
        configure(driver, "");
        scratch = running_test_scratch();
    }
    void TearDown() override {
        EXPECT_EQ(leftovers(driver), "") << "left in the driver at the end";
        os::set_variable("VELOSTRA_NVENC_PRESET", nullptr);
        os::set_variable("VELOSTRA_NVENC_TUNING", nullptr);
        os::set_variable("VELOSTRA_NVENC_DEVICE", nullptr);
        if (!HasFailure()) fs::remove_all(scratch);
    }
    bool nvenc() const { return GetParam() == KernelLibrary::Nvenc; }
    std::string entry(const char *nvencName, const char *cudaName) const { return nvenc() ? nvencName : cudaName; }

    std::string write_stream(const Encoding &encoding, const std::string &name) {
        return test::write_stream(encoding, scratch.string(), name);
    }

    DriverDouble driver;
    test::KernelClient kernel{GetParam(), NVIDIA_KERNEL_DIR};
    test::TraceCapture trace;
    fs::path scratch;
};

TEST_P(NvencKernel, SupportEncodeAnswersFromTheDriverInOneLine) {
    struct Row {
        const char *options;
        int32_t verdict;
        const char *line;  // after "<entry>: "
    };
    const Row rows[] = {
        {"", 1, "1: the driver opens H.264 encode sessions on CUDA device 0"},
        {"api=12.0", 1, "1: "},
        {"api=11.0", 0, "0: the driver's NVENC API version is 11.0, older than the 11.1 these kernels need"},
        {"api=10.2", 0, "0: the driver's NVENC API version is 10.2, older than the 11.1"},
        {"nodevice", 0, "0: cuInit failed with CUDA_ERROR_NO_DEVICE (100)"},
        {"fail=nvEncOpenEncodeSessionEx:1:10", 0, "0: nvEncOpenEncodeSessionEx failed with NV_ENC_ERR_OUT_OF_MEMORY (10): the device's limit"},
        // The driver's own words follow: NVENC's text for the failure, CUDA's for the code.
        {"fail=nvEncGetEncodeGUIDs:1", 0,
         "0: nvEncGetEncodeGUIDs failed with NV_ENC_ERR_GENERIC (20); the driver says \"nvEncGetEncodeGUIDs: failure "
         "injected by VELOSTRA_NVDOUBLE (fail=nvEncGetEncodeGUIDs:1)\""},
        {"fail=cuCtxCreate_v2:1", 0, "0: cuCtxCreate_v2 failed with CUDA_ERROR_UNKNOWN (999): unknown error"},
    };
    const std::string name = entry("NVENC_SupportEncode", "Cuda_SupportEncode");
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("double options \"") + row.options + "\"");
        configure(driver, row.options);
        trace.clear();
        EXPECT_EQ(kernel.support(), row.verdict);
        const std::vector<std::string> lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(name + ": " + row.line, 0), 0u) << lines[0];
        EXPECT_EQ(leftovers(driver), "");
    }
}

struct Scenario {
    const char *name;
    Params params;
    int pictures;
    const char *init;  // what the driver's initialisation must have said (besides size and rate)
    const char *nvencAspect;  // the sample aspect ratio the NVENC kernel's stream carries
};

const Scenario kScenarios[] = {
    {"qvga at 1 Mbit/s, 1 s keys", kQvga, 30, "gop=25 idr=25 rc=cbr bitrate=1000000", "0:0"},
    {"720p at constant quality, 16:9", {1280, 720, 30, 1, 0, 16.0f / 9}, 4, "gop=30 idr=30 rc=constqp", "1:1"},
    {"cif at 600 kbit/s, 2 s keys, 4:3", {352, 288, 10, 2, 600000, 4.0f / 3}, 25, "gop=20 idr=20 rc=cbr bitrate=600000",
     "12:11"},
    {"200x120, no multiple of 16", {200, 120, 5, 1, 300000, 0}, 11, "gop=5 idr=5", "0:0"},
};

TEST_P(NvencKernel, EncodesStreamsThatDecodeToExactlyThePicturesPushed) {
    for (const Scenario &row : kScenarios) {
        SCOPED_TRACE(row.name);
        const Params &p = row.params;
        const Encoding encoding = encode(kernel, p, row.pictures);
        ASSERT_EQ(encoding.packets.size(), static_cast<size_t>(row.pictures));

        const std::string init = driver.last_init();
        const std::string size = "width=" + std::to_string(p.width) + " height=" + std::to_string(p.height);
        for (const std::string &part : {size, "fps=" + std::to_string(p.frameRate) + "/1", std::string(row.init),
                                        std::string("framep=1"), std::string("ptd=1"), std::string("repeatspspps=1")})
            EXPECT_TRUE(contains(init, part)) << "no " << part << " in: " << init;
        // The CUDA kernel has no aspect to give; 4:3 and 16:9 reach the NVENC driver as they are.
        const std::string aspect = !nvenc() || p.aspect == 0 ? "darw=0 darh=0"
                                   : p.aspect > 1.5f         ? "darw=16 darh=9"
                                                             : "darw=4 darh=3";
        EXPECT_TRUE(contains(init, aspect)) << "no " << aspect << " in: " << init;

        EXPECT_EQ(nal_types(encoding.headers.data(), encoding.headers.size()), (std::vector<int>{7, 8}));
        const int keyint = p.keyIntervalSec * p.frameRate;
        for (int i = 0; i < row.pictures; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const Delivered &packet = encoding.packets[i];
            EXPECT_EQ(packet.dts, time_stamp(i));
            const std::vector<int> types = nal_types(packet.bytes.data(), packet.bytes.size());
            const bool key = i % keyint == 0;
            EXPECT_EQ(packet.picType, key ? 1 : 2);
            EXPECT_EQ(std::find(types.begin(), types.end(), 5) != types.end(), key) << "IDR slices only at keys";
            if (key) {
                EXPECT_TRUE(std::equal(encoding.headers.begin(), encoding.headers.end(), packet.bytes.begin()))
                    << "a key picture without the SPS/PPS in front";
            }
        }

        const Decoded decoded = decode_with_ffmpeg(write_stream(encoding, "stream.264"));
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.error, "") << "ffmpeg complained";
        EXPECT_EQ(decoded.width, p.width);
        EXPECT_EQ(decoded.height, p.height);
        EXPECT_EQ(decoded.aspect, nvenc() ? row.nvencAspect : "0:0");
        ASSERT_EQ(decoded.pictures.size(), static_cast<size_t>(row.pictures));
        for (int i = 0; i < row.pictures; ++i)
            EXPECT_TRUE(decoded.pictures[i] == encoding.input[i]) << "picture " << i << " decodes to other bytes";
        EXPECT_EQ(leftovers(driver), "");
    }
}

// The copy follows whatever pitch the driver hands out: just above the width (an odd IYUV
// chroma pitch), the default alignment, and far wider, in NV12 (U and V interleaved at the
// luma pitch) and in IYUV; the double checks every padding byte and encodes what the layout
// it handed out holds.
TEST_P(NvencKernel, CopiesIntoWhateverPitchTheDriverGives) {
    const Params p{200, 58, 25, 1, 300000, 0};  // pitch=2 gives 202: IYUV's chroma rows at 101
    for (const char *options : {"formats=nv12,pitch=2", "formats=nv12,pitch=64", "formats=nv12,pitch=4096",
                                "formats=iyuv,pitch=2", "formats=iyuv,pitch=64", "formats=iyuv,pitch=4096"}) {
        SCOPED_TRACE(options);
        configure(driver, options);
        const Encoding encoding = encode(kernel, p, 3);
        ASSERT_EQ(encoding.packets.size(), 3u);
        EXPECT_EQ(leftovers(driver), "");
        const Decoded decoded = decode_with_ffmpeg(write_stream(encoding, "stream.264"));
        ASSERT_TRUE(decoded.ok) << decoded.error;
        ASSERT_EQ(decoded.pictures.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(decoded.pictures[i] == encoding.input[i]) << "picture " << i << " decodes to other bytes";
    }
}

TEST_P(NvencKernel, KnobsAndRateControlReachTheDriver) {
    struct Row {
        const char *preset;  // null leaves the variable unset
        const char *tuning;
        int32_t bitRate;
        const char *init;
    };
    const Row rows[] = {
        {nullptr, nullptr, 1000000, "rc=cbr bitrate=1000000 maxbitrate=1000000 preset=P4 tuning=ll"},
        {"p1", "ull", 0, "rc=constqp bitrate=0 maxbitrate=0 preset=P1 tuning=ull"},
        {"P7", "ll", 250000, "rc=cbr bitrate=250000 maxbitrate=250000 preset=P7 tuning=ll"},
        {"", "", 64000, "preset=P4 tuning=ll"},  // empty means the default
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("preset ") + (row.preset ? row.preset : "(unset)") + ", tuning " +
                     (row.tuning ? row.tuning : "(unset)"));
        os::set_variable("VELOSTRA_NVENC_PRESET", row.preset);
        os::set_variable("VELOSTRA_NVENC_TUNING", row.tuning);
        Params p = kQvga;
        p.bitRate = row.bitRate;
        p.keyIntervalSec = 3;
        const Encoding encoding = encode(kernel, p, 3);
        ASSERT_EQ(encoding.packets.size(), 3u);
        const std::string init = driver.last_init();
        EXPECT_TRUE(contains(init, row.init)) << init;
        EXPECT_TRUE(contains(init, "gop=75 idr=75")) << init;
        EXPECT_EQ(encoding.packets[0].picType, 1);
        EXPECT_EQ(encoding.packets[1].picType, 2);
        EXPECT_EQ(encoding.packets[2].picType, 2);
    }
}

// Sizes the device's caps do not cover are refused with everything taken given back at once
// (the module closes a refused encoder, but a host need not), and the handle stays usable.
TEST_P(NvencKernel, RefusesSizesBeyondTheDeviceAndGivesEverythingBack) {
    configure(driver, "maxsize=640x480");
    struct Row {
        Params params;
        bool accepted;
    };
    const Row rows[] = {
        {{642, 480, 25, 1, 1000000, 0}, false},
        {{640, 482, 25, 1, 1000000, 0}, false},
        {{14, 16, 25, 1, 1000000, 0}, false},
        {{640, 480, 25, 1, 1000000, 0}, true},
        {{16, 16, 25, 1, 1000000, 0}, true},
    };
    const std::string name = entry("NVENC_SetParams", "Cuda_SetParameter");
    for (const Row &row : rows) {
        const Params &p = row.params;
        SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height));
        void *encoder = kernel.create();
        ASSERT_NE(encoder, nullptr);
        trace.clear();
        EXPECT_EQ(kernel.set_params(encoder, p), row.accepted ? 1 : 0);
        if (!row.accepted) {
            EXPECT_EQ(trace.lines(), std::vector<std::string>{name + ": the device encodes sizes from 16x16 to 640x480, not " +
                                                              std::to_string(p.width) + "x" + std::to_string(p.height)});
            EXPECT_EQ(leftovers(driver), "") << "right after the refusal";
        }
        expect_encodes_anew(kernel, encoder, kQvga);  // a size the device takes
        kernel.close(encoder);
    }
}

// The contract's refusals (tests/kernel_contract) as the driver sees them: none reaches it.
TEST_P(NvencKernel, RefusesPicturesItCannotTakeAndEncodesTheNext) {
    void *encoder = kernel.create();
    ASSERT_NE(encoder, nullptr);
    Picture picture = moving_pattern(kQvga.width, kQvga.height, 0);
    const int32_t size = picture_bytes(kQvga);
    Packet packet;
    const uint8_t *headers = nullptr;
    int32_t headersSize = 0;
    EXPECT_EQ(kernel.headers(encoder, &headers, &headersSize), 0) << "headers before parameters";
    EXPECT_EQ(kernel.push(encoder, picture.data(), size, 0, &packet), 0) << "picture before parameters";
    EXPECT_EQ(driver.calls("cuInit"), 0) << "nothing reached the driver";

    ASSERT_EQ(kernel.set_params(encoder, kQvga), 1);
    EXPECT_EQ(kernel.push(encoder, picture.data(), size - 1, 0, &packet), 0);
    EXPECT_EQ(kernel.push(encoder, picture.data(), size + 1, 0, &packet), 0);
    EXPECT_EQ(kernel.push(encoder, nullptr, size, 0, &packet), 0);
    EXPECT_EQ(driver.calls("nvEncLockInputBuffer"), 0) << "refused before the driver saw them";
    EXPECT_EQ(kernel.push(encoder, picture.data(), size, 5, &packet), 1);
    EXPECT_EQ(packet.picType, 1);
    EXPECT_EQ(packet.dts, 5);
    kernel.close(encoder);
}

// With a cap of 3, the fourth open is refused like any other failure and gives back its
// context; once one closes, a fifth opens and encodes.
TEST_P(NvencKernel, SessionsBeyondTheDeviceCapAreRefusedCleanly) {
    configure(driver, "cap=3");
    std::vector<void *> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(kernel.create());
        ASSERT_EQ(kernel.set_params(open.back(), kQvga), 1) << "session " << i + 1;
    }
    void *fourth = kernel.create();
    trace.clear();
    EXPECT_EQ(kernel.set_params(fourth, kQvga), 0);
    const std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "nvEncOpenEncodeSessionEx failed with NV_ENC_ERR_OUT_OF_MEMORY (10)")) << lines[0];
    EXPECT_EQ(driver.live("sessions"), 3);
    EXPECT_EQ(driver.live("contexts"), 3) << "the refused open keeps no context";
    kernel.close(fourth);
    // No session can open now, so none can list H.264 either.
    EXPECT_EQ(kernel.support(), 0);
    EXPECT_EQ(driver.live("sessions"), 3);

    kernel.close(open.front());
    open.erase(open.begin());
    void *fifth = kernel.create();
    ASSERT_EQ(kernel.set_params(fifth, kQvga), 1);
    Picture picture = moving_pattern(kQvga.width, kQvga.height, 0);
    Packet packet;
    EXPECT_EQ(kernel.push(fifth, picture.data(), picture_bytes(kQvga), 0, &packet), 1);
    EXPECT_GT(packet.size, 0);
    open.push_back(fifth);
    for (void *encoder : open) kernel.close(encoder);
    EXPECT_EQ(leftovers(driver), "");
}

// NV12 where the driver offers it, else IYUV; neither refuses the open with one line that
// names what was offered, nothing kept.
TEST_P(NvencKernel, TakesNv12ElseIyuvAndRefusesOtherFormats) {
    const std::string name = entry("NVENC_SetParams", "Cuda_SetParameter");
    for (const char *options : {"", "formats=both", "formats=nv12", "formats=iyuv", "formats=yv12"}) {
        SCOPED_TRACE(options);
        configure(driver, options);
        void *encoder = kernel.create();
        ASSERT_NE(encoder, nullptr);
        trace.clear();
        const bool takes = std::string(options) != "formats=yv12";
        EXPECT_EQ(kernel.set_params(encoder, kQvga), takes ? 1 : 0);
        if (takes) {
            Picture picture = moving_pattern(kQvga.width, kQvga.height, 0);
            Packet packet;
            EXPECT_EQ(kernel.push(encoder, picture.data(), picture_bytes(kQvga), 0, &packet), 1);
            EXPECT_EQ(trace.lines(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(trace.lines(), std::vector<std::string>{
                                         name + ": the device takes neither NV12 nor IYUV input for H.264, only: YV12"});
            EXPECT_EQ(leftovers(driver), "") << "right after the refusal";
        }
        kernel.close(encoder);
    }
}

// The first device whose session lists H.264, or the one VELOSTRA_NVENC_DEVICE names (read
// when an encoder is created, and by each SupportEncode).
TEST_P(NvencKernel, TakesTheFirstDeviceThatEncodesH264OrTheOneAskedFor) {
    struct Row {
        const char *options;
        const char *device;  // VELOSTRA_NVENC_DEVICE; null leaves it unset
        const char *why;     // after "<entry>: " (SupportEncode: after "0: "); "" when it encodes
        int opened;          // the device SupportEncode names when it encodes
    };
    const Row rows[] = {
        {"devices=2,noh264=0", nullptr, "", 1},
        {"devices=2,noh264=1", nullptr, "", 0},
        {"devices=2,noh264=0", "1", "", 1},
        {"devices=2", "", "", 0},
        {"devices=2,noh264=0", "0", "the encode session of CUDA device 0 lists no H.264 encoder", 0},
        {"noh264=0", nullptr, "the device's encode session lists no H.264 encoder", 0},
        {"devices=3,noh264=0", "5", "VELOSTRA_NVENC_DEVICE is 5, but CUDA finds 3 devices (0 to 2)", 0},
        {"", "1", "VELOSTRA_NVENC_DEVICE is 1, but CUDA finds 1 device (0)", 0},
        {"", "first", "VELOSTRA_NVENC_DEVICE \"first\" is no device number", 0},
    };
    const std::string support = entry("NVENC_SupportEncode", "Cuda_SupportEncode");
    const std::string set = entry("NVENC_SetParams", "Cuda_SetParameter");
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.options) + ", device " + (row.device ? row.device : "(unset)"));
        configure(driver, row.options);
        os::set_variable("VELOSTRA_NVENC_DEVICE", row.device);
        const bool encodes = row.why[0] == '\0';
        trace.clear();
        EXPECT_EQ(kernel.support(), encodes ? 1 : 0);
        const std::string verdict = encodes ? "1: the driver opens H.264 encode sessions on CUDA device " +
                                                  std::to_string(row.opened)
                                            : std::string("0: ") + row.why;
        EXPECT_EQ(trace.lines(), std::vector<std::string>{support + ": " + verdict});
        void *encoder = kernel.create();
        ASSERT_NE(encoder, nullptr);
        trace.clear();
        EXPECT_EQ(kernel.set_params(encoder, kQvga), encodes ? 1 : 0);
        if (encodes) {
            Picture picture = moving_pattern(kQvga.width, kQvga.height, 0);
            Packet packet;
            EXPECT_EQ(kernel.push(encoder, picture.data(), picture_bytes(kQvga), 0, &packet), 1);
        } else {
            EXPECT_EQ(trace.lines(), std::vector<std::string>{set + ": " + row.why});
        }
        kernel.close(encoder);
        EXPECT_EQ(leftovers(driver), "");
    }
}

// A GPU that serves 64-bit clients only turns a 32-bit one away, by finding it no device or
// by refusing its session; the line then points to the 64-bit path. A 64-bit client
// encodes there.
TEST_P(NvencKernel, A32BitClientTurnedAwayIsToldOfThe64BitPath) {
    const bool client32 = sizeof(void *) == 4;
    const std::string hint =
        "; this GPU may serve 64-bit clients only (as Blackwell and later do) and needs the 64-bit path: the kernel "
        "bridge, in the release's kernels\\nvidia-x64 folder";
    struct Row {
        const char *options;
        const char *refusal;  // what a 32-bit client's line says before the hint, after "0: "
    };
    const Row rows[] = {
        {"refuse32=cuda", "cuInit failed with CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected"},
        {"refuse32=session",
         "nvEncOpenEncodeSessionEx failed with NV_ENC_ERR_UNSUPPORTED_DEVICE (2); the driver says "
         "\"nvEncOpenEncodeSessionEx: this GPU takes 64-bit clients only\""},
    };
    const std::string name = entry("NVENC_SupportEncode", "Cuda_SupportEncode");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        configure(driver, row.options);
        trace.clear();
        EXPECT_EQ(kernel.support(), client32 ? 0 : 1);
        const std::vector<std::string> lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u);
        if (client32) {
            EXPECT_EQ(lines[0], name + ": 0: " + row.refusal + hint);
        } else {
            EXPECT_EQ(lines[0].find("64-bit"), std::string::npos) << lines[0];
        }
        EXPECT_EQ(leftovers(driver), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Both, NvencKernel, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace nvidia_test
