// The support probes as a host calls them: through the loaded module's exports, over the
// scripted kernels and the platform's own loader.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>

#include "platform/platform.h"
#include "probe_support.h"
#include "support/trace_capture.h"
#include "support/trace_texts.h"

namespace {

using namespace probe;
using Lines = std::vector<std::string>;

// Asks the probes through a loaded rig::Module and checks the returned number, the captured trace
// lines and the calls counted by the kernel scripts against each other. The first two tests use
// both scripted kernels as they stand; the later ones use isolated layouts to remove a kernel,
// move it, or take away its SupportEncode entry. Each capture starts after the module has loaded,
// so it holds what the probes write. Only the NVENC probe is expected to write lines, on success
// and on failure; the CUDA probe must stay silent, so its failures show in the result alone.
int ask(rig::Module &module, KernelLibrary kernel) {
    return kernel == KernelLibrary::Cuda ? module.cuda_encode_support() : module.nvenc_encode_support();
}

// Gives one line per verdict in the order asked for NVENC, and an empty list for CUDA: {3, 4}
// becomes two lines or none.
Lines verdict_lines(KernelLibrary kernel, std::initializer_list<int> verdicts) {
    Lines lines;
    if (kernel == KernelLibrary::Nvenc)
        for (int verdict : verdicts) lines.push_back(test::nvenc_support_line(verdict));
    return lines;
}

TEST(Probe, VerdictPassesThroughUnchanged) {
    rig::Module module;
    ASSERT_TRUE(module.loaded());
    for (KernelLibrary kernel : kKernels) {
        // The values catch any narrowing on the way out: turned into a yes or no, -1 and 2 would
        // both become 1, and INT_MAX cut to 16 bits would read -1. A verdict of 0 equals a failed
        // probe's result, so there the call count shows that the kernel really answered.
        for (int verdict : {-1, 0, 2, 1, INT_MIN, INT_MAX}) {
            SCOPED_TRACE(std::string(name_of(kernel)) + " verdict " + std::to_string(verdict));
            // Call counts add up across cases; without the reset the second verdict would find two
            // calls where one is expected.
            test::reset_scripts();
            script_of(kernel).supportVerdict = verdict;
            test::TraceCapture trace;
            EXPECT_EQ(ask(module, kernel), verdict);
            EXPECT_EQ(trace.lines(), verdict_lines(kernel, {verdict}));
            EXPECT_FALSE(os::library_loaded(rig::kernel_path(kernel))) << "the probe's reference was its only one";
            expect_only_support_encode(kernel, 1);
            expect_only_support_encode(other_than(kernel), 0);
            EXPECT_FALSE(os::library_loaded(rig::kernel_path(other_than(kernel))));
        }
    }
}

// Nothing is remembered: the second answer is the kernel's, loaded anew.
TEST(Probe, TwoProbesInARowEachAskTheKernel) {
    rig::Module module;
    ASSERT_TRUE(module.loaded());
    for (KernelLibrary kernel : kKernels) {
        SCOPED_TRACE(name_of(kernel));
        test::reset_scripts();
        // One capture spans both probes, so the first line is still there when the pair is
        // compared.
        test::TraceCapture trace;
        script_of(kernel).supportVerdict = 3;
        EXPECT_EQ(ask(module, kernel), 3);
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(kernel)));
        // Changed without a reset: a remembered answer would still be 3, and the call count goes
        // on to 2.
        script_of(kernel).supportVerdict = 4;
        EXPECT_EQ(ask(module, kernel), 4);
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(kernel)));
        EXPECT_EQ(trace.lines(), verdict_lines(kernel, {3, 4}));
        expect_only_support_encode(kernel, 2);
    }
}

TEST(Probe, MissingKernelReportsThePathTriedOnlyForNvenc) {
    for (int unused : rig::isolated({.cuda = rig::absent(), .nvenc = rig::absent()})) {
        (void)unused;
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        test::TraceCapture trace;
        EXPECT_EQ(module.cuda_encode_support(), 0);
        // Compared before NVENC is asked, so that a line from the CUDA probe cannot pass as the
        // other's.
        EXPECT_EQ(trace.lines(), Lines{});
        EXPECT_EQ(module.nvenc_encode_support(), 0);
        EXPECT_EQ(trace.lines(), Lines{"nvenc_encode_support failed! szCudaKernelPath:" + rig::kernel_path(KernelLibrary::Nvenc) +
                                       " errcode:" + std::to_string(kLibraryMissing)});
    }
}

// Kernels beside the current directory, none beside the host: a search by bare name
// would find them there.
TEST(Probe, KernelOnlyInTheCurrentDirectoryIsNotFound) {
    rig::Layout layout;
    layout.cuda = rig::absent();
    layout.nvenc = rig::absent();
    layout.separateCurrentDir = true;
    layout.currentDirCuda = rig::scripted(KernelLibrary::Cuda);
    layout.currentDirNvenc = rig::scripted(KernelLibrary::Nvenc);
    for (int unused : rig::isolated(layout)) {
        (void)unused;
        for (KernelLibrary kernel : kKernels) {
            // A bare name resolves against the current directory, so this proves the decoy is in
            // place. Without it the zeros below could come from a copy that was never there.
            FILE *here = fopen(rig::kernel_file_name(kernel).c_str(), "rb");
            ASSERT_NE(here, nullptr) << "the current directory lacks the " << name_of(kernel) << " kernel";
            fclose(here);
            // Either decoy, if loaded, would give itself away by answering 5 instead of 0.
            script_of(kernel).supportVerdict = 5;
        }
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        test::TraceCapture trace;
        EXPECT_EQ(module.cuda_encode_support(), 0);
        EXPECT_EQ(module.nvenc_encode_support(), 0);
        EXPECT_EQ(trace.lines(), Lines{"nvenc_encode_support failed! szCudaKernelPath:" + rig::kernel_path(KernelLibrary::Nvenc) +
                                       " errcode:" + std::to_string(kLibraryMissing)});
        for (KernelLibrary kernel : kKernels) expect_only_support_encode(kernel, 0);
    }
}

TEST(Probe, MissingSupportEncodeReleasesTheLibrary) {
    // Here the library loads and the entry lookup fails, one step later than with an absent
    // kernel. The probe therefore has a reference to give back, and the line carries the lookup's
    // error and no path.
    for (int unused : rig::isolated({.cuda = rig::lacking(KernelLibrary::Cuda, 0), .nvenc = rig::lacking(KernelLibrary::Nvenc, 0)})) {
        (void)unused;
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        test::TraceCapture trace;
        EXPECT_EQ(module.cuda_encode_support(), 0);
        EXPECT_EQ(trace.lines(), Lines{});
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(KernelLibrary::Cuda)));
        EXPECT_EQ(module.nvenc_encode_support(), 0);
        EXPECT_EQ(trace.lines(), Lines{"nvenc_encode_support failed! GetProcAddress failed! errcode:" +
                                       std::to_string(kEntryMissing)});
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(KernelLibrary::Nvenc)));
        for (KernelLibrary kernel : kKernels) expect_only_support_encode(kernel, 0);
    }
}

// Host folders whose NVENC kernel path ends right at the 260-byte buffer's edge: the
// failed-load line carries the longest path whole, and natively, one byte past it, an
// empty path with the path's error. (On Windows the module beside that kernel would lie
// past MAX_PATH itself.) The folder name is sized from where the rig puts this case's copy:
// <case root>/<name>/.
TEST(Probe, MissingKernelInTheDeepestHostFolderReportsTheWholePath) {
    constexpr size_t kLongest = platform::kMaxPath - 1;
    const std::string exeName = os::executable_file_name("h");
    const int kLast = static_cast<int>(kLongest) + (os::kModuleLoadsPastMaxPath ? 1 : 0);
    constexpr int kFirst = static_cast<int>(kLongest) - 2;
    for (int length : rig::isolated_cases(kFirst, kLast, [&](int target) {
             const size_t used = rig::case_root().size() + std::string("//").size() +
                                 rig::kernel_file_name(KernelLibrary::Nvenc).size();
             rig::Layout layout;
             layout.nvenc = rig::absent();
             layout.exeName = exeName;
             layout.dirName = std::string(static_cast<size_t>(target) > used ? target - used : 1, 'd');
             return layout;
         })) {
        const std::string path = rig::kernel_path(KernelLibrary::Nvenc);
        ASSERT_EQ(path.size(), static_cast<size_t>(length)) << "the rig's host folders moved: " << path;
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        test::TraceCapture trace;
        EXPECT_EQ(module.nvenc_encode_support(), 0);
        const std::string expected =
            path.size() <= kLongest
                ? "nvenc_encode_support failed! szCudaKernelPath:" + path + " errcode:" + std::to_string(kLibraryMissing)
                : "nvenc_encode_support failed! szCudaKernelPath: errcode:" + std::to_string(platform::kErrorPathTooLong);
        EXPECT_EQ(trace.lines(), Lines{expected});
    }
}

}  // namespace
