// The NVENC kernels across WoW64 beside the bridge, through the module and libavcodec: on a
// GPU that serves 64-bit clients only the in-process 32-bit pair refuses and names the
// bridge's folder, and a driver DLL planted beside the helper or in x64/ is never loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "double_control.h"
#include "nvenc_bridge_fixture.h"
#include "support/kernels.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace nvenc_bridge {
namespace {

namespace fs = std::filesystem;

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// How the double turns a 32-bit client away, as a Blackwell GPU does, and the kernel's words.
struct Refusal {
    const char *options;
    const char *words;
};
const Refusal kRefusals[] = {
    {"refuse32=cuda", "cuInit failed with CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected"},
    {"refuse32=session",
     "nvEncOpenEncodeSessionEx failed with NV_ENC_ERR_UNSUPPORTED_DEVICE (2); the driver says "
     "\"nvEncOpenEncodeSessionEx: this GPU takes 64-bit clients only\""},
};
const std::string kHint =
    "; this GPU may serve 64-bit clients only (as Blackwell and later do) and needs the 64-bit path: the kernel "
    "bridge, in the release's kernels\\nvidia-x64 folder";

// In-process on the SysWOW64 double, both probes answer 0 and both opens fail, each with the
// kernel's one line that names the refusal and the bridge's folder; nothing stays alive in
// the driver.
TEST(NvencOnA64BitOnlyGpu, TheInProcessPairRefusesAndNamesTheBridge) {
    for (int which : rig::isolated_cases(0, 1, [](int) { return pair_in(IN_PROCESS_DIR); })) {
        const Refusal &refusal = kRefusals[which];
        SCOPED_TRACE(refusal.options);
        Variable options("VELOSTRA_NVDOUBLE", refusal.options);
        nvdouble_test::DriverDouble driver;
        ASSERT_TRUE(driver.loaded()) << driver.error();
        ASSERT_TRUE(rig::registered_module().loaded());
        for (KernelLibrary kind : test::kKernels) {
            SCOPED_TRACE(test::name_of(kind));
            const char *const *entries = test::entry_names(kind);
            test::TraceCapture trace;
            EXPECT_EQ(probe(kind), 0);
            EXPECT_EQ(lines_of(trace.lines(), entries[0]),
                      std::vector<std::string>{std::string(entries[0]) + ": 0: " + refusal.words + kHint});

            trace.clear();
            std::unique_ptr<test::HostEncoder> encoder = host_encoder(kind);
            EXPECT_EQ(encoder->open(), -2);
            const std::vector<std::string> lines = lines_of(trace.lines(), entries[2]);
            ASSERT_EQ(lines.size(), 1u) << "lines of " << entries[2];
            EXPECT_NE(lines[0].find(refusal.words), std::string::npos) << lines[0];
            EXPECT_TRUE(ends_with(lines[0], kHint)) << lines[0];
            encoder.reset();
            EXPECT_EQ(driver.leftovers(), "");
            EXPECT_EQ(driver.violation(), "");
        }
    }
}

// The helper loads the drivers from its own system directory (System32, the 64-bit one)
// alone: look-alikes of nvEncodeAPI64.dll and nvcuda.dll beside it (the host's folder, where
// the release puts the bridge, and the helper's current folder) and in x64/ beside the pair
// it hosts are never mapped, while both encoders encode. The look-alike leaves a mark when mapped, as a 32-bit copy shows.
TEST(NvencBridgeDrivers, DriverDllsPlantedBesideTheHelperAreNeverLoaded) {
    rig::Layout layout = bridged();
    for (const char *name : {"nvEncodeAPI64.dll", "nvcuda.dll"}) {
        layout.files.push_back({PLANTED_DRIVER, name});
        layout.files.push_back({PLANTED_DRIVER, std::string("x64/") + name});
    }
    layout.files.push_back({PLANTED_DRIVER_32, "planted32.dll"});
    for (int unused : rig::isolated(layout)) {
        (void)unused;
        ASSERT_TRUE(rig::registered_module().loaded());
        const std::string mark = scratch("planted") + "/mapped";
        Variable marking("VELOSTRA_PLANTED_MARK", mark);
        for (KernelLibrary kind : test::kKernels) {
            SCOPED_TRACE(test::name_of(kind));
            EXPECT_EQ(probe(kind), 1);
            std::unique_ptr<test::HostEncoder> encoder = host_encoder(kind);
            ASSERT_EQ(encoder->open(), 0);
            Encoded run;
            encode_into(*encoder, 0, 2, &run);
            EXPECT_EQ(run.problem, "");
        }
        EXPECT_FALSE(fs::exists(mark)) << "a helper mapped a planted driver";

        void *planted = os::load_library(rig::exe_dir() + "planted32.dll");
        ASSERT_NE(planted, nullptr) << os::load_error();
        EXPECT_TRUE(fs::exists(mark)) << "the look-alike leaves no mark";
        os::free_library(planted);
        fs::remove_all(fs::path(mark).parent_path());
    }
}

}  // namespace
}  // namespace nvenc_bridge
