// Files planted where the bridge and its helper must not look: a helper and the hosted pair
// in the host's current folder (a helper there leaves a mark when run), and look-alikes of
// the NVIDIA driver's libraries beside the helper (its own folder is its current one, which
// a plain library search looks in first) and beside the hosted kernel. None is started or
// loaded: the host's results and lines are those without the plants.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "support/host_encoder.h"
#include "support/kernels.h"
#include "support/os.h"
#include "support/rig.h"
#include "support/trace_capture.h"

namespace bridgetest {
namespace {

const std::string kX64 = std::string("x64") + os::kSeparator;

std::string pair_file(KernelLibrary kernel) { return os::library_file_name(test::library_name(kernel)); }

bool exists(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file != nullptr) fclose(file);
    return file != nullptr;
}

// 0: the bridge folder whole; 1: without its helper; 2: without its x64/ pair. The current
// folder is apart from it and gets the hosted pair as the module's kernels.
rig::Layout with_current_folder(int which) {
    rig::Layout layout = bridge_layout(which == 1 ? "" : kBridgeDir + helper_name());
    if (which == 2)
        std::erase_if(layout.files, [](const auto &file) { return file.second.rfind("x64/", 0) == 0; });
    layout.separateCurrentDir = true;
    layout.currentDirCuda = rig::file(kBridgeDir + kX64 + pair_file(KernelLibrary::Cuda));
    layout.currentDirNvenc = rig::file(kBridgeDir + kX64 + pair_file(KernelLibrary::Nvenc));
    return layout;
}

TEST(BridgePlanted, NothingInTheHostsCurrentFolderIsStartedOrLoaded) {
    for (int which : rig::isolated_cases(0, 2, with_current_folder)) {
        const std::string cwd = std::filesystem::current_path().string() + os::kSeparator;
        const std::string planted = cwd + helper_name();
        ASSERT_TRUE(os::copy_file(PLANTED_HELPER, planted));
        ASSERT_TRUE(os::make_dir(cwd + "x64"));
        for (KernelLibrary kernel : test::kKernels)
            ASSERT_TRUE(os::copy_file(kBridgeDir + kX64 + pair_file(kernel), cwd + kX64 + pair_file(kernel)));
        ASSERT_TRUE(rig::registered_module().loaded());
        const int works = which == 0 ? 1 : 0;
        test::TraceCapture trace;
        EXPECT_EQ(rig::registered_module().cuda_encode_support(), works);
        EXPECT_EQ(rig::registered_module().nvenc_encode_support(), works);
        for (KernelLibrary kernel : test::kKernels) {
            test::HostEncoder encoder(test::codec_name(kernel), 64, 48);
            EXPECT_EQ(encoder.open() == 0, works == 1) << test::codec_name(kernel);
        }
        // Each refusal names the file beside the host that was missing, never one of the current folder.
        int refusals = 0;
        for (const std::string &line : trace.lines()) {
            if (line.find(": kernel bridge: ") == std::string::npos) continue;
            ++refusals;
            EXPECT_NE(line.find(rig::exe_dir() + (which == 1 ? helper_name() : kX64)), std::string::npos) << line;
            EXPECT_EQ(line.find(cwd), std::string::npos) << line;
        }
        EXPECT_EQ(refusals, works == 1 ? 0 : 4) << "two probes and two opens";
        EXPECT_FALSE(exists(planted + ".ran")) << "the helper planted in the current folder ran";
        EXPECT_EQ(os::child_processes(), std::vector<int>{});
    }
}

// The bridge hosting the NVIDIA pair; look-alikes of the driver's two libraries (a library of
// the helper's own kind, without the driver's entry points) are planted beside the helper and
// beside the hosted pair after a first probe, and the probes answer as before, line for line.
rig::Layout hosting_nvidia(int) {
    rig::Layout layout = bridge_layout(kBridgeDir + helper_name());
    for (auto &[source, destination] : layout.files)
        if (destination.rfind("x64/", 0) == 0) source = kHostedNvencDir + destination.substr(4);
    return layout;
}

TEST(BridgePlanted, DriverLookAlikesBesideTheHelperAndTheKernelAreNeverLoaded) {
    for (int unused : rig::isolated_cases(0, 0, hosting_nvidia)) {
        (void)unused;
        ASSERT_TRUE(rig::registered_module().loaded());
        test::TraceCapture trace;
        auto probes = [&] {
            trace.clear();
            const int cuda = rig::registered_module().cuda_encode_support();
            const int nvenc = rig::registered_module().nvenc_encode_support();
            std::vector<std::string> said = trace.lines();
            said.insert(said.begin(), "verdicts " + std::to_string(cuda) + " " + std::to_string(nvenc));
            return said;
        };
        const std::vector<std::string> before = probes();
        ASSERT_GT(before.size(), 1u) << "the hosted kernels said nothing";
        const std::string lookAlike = kBridgeDir + kX64 + pair_file(KernelLibrary::Cuda);
        const char *const drivers[] = {HOSTED_ENCODE_DRIVER, os::kCudaDriverFile};
        for (const char *driver : drivers)
            for (const std::string &dir : {rig::exe_dir(), rig::exe_dir() + kX64})
                ASSERT_TRUE(os::copy_file(lookAlike, dir + driver)) << dir + driver;
        EXPECT_EQ(probes(), before);
    }
}

}  // namespace
}  // namespace bridgetest
