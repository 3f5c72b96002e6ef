// The support probes as a host calls them: through the loaded module's exports, over the
// scripted kernels and the platform's own loader.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>


#include "probe_support.h"
#include "support/trace_capture.h"

namespace {

using namespace probe;
using Lines = std::vector<std::string>;

int ask(rig::Module &module, KernelLibrary kernel) {
    return kernel == KernelLibrary::Cuda ? module.cuda_encode_support() : module.nvenc_encode_support();
}

Lines verdict_lines(KernelLibrary kernel, std::initializer_list<int> verdicts) {
    Lines lines;
    if (kernel == KernelLibrary::Nvenc)
        for (int verdict : verdicts) lines.push_back("nvenc_encode_support ret:" + std::to_string(verdict));
    return lines;
}

TEST(Probe, VerdictPassesThroughUnchanged) {
    rig::Module module;
    ASSERT_TRUE(module.loaded());
    for (KernelLibrary kernel : kKernels) {
        for (int verdict : {-1, 0, 2, 1, INT_MIN, INT_MAX}) {
            SCOPED_TRACE(std::string(name_of(kernel)) + " verdict " + std::to_string(verdict));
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
        test::TraceCapture trace;
        script_of(kernel).supportVerdict = 3;
        EXPECT_EQ(ask(module, kernel), 3);
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(kernel)));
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
            FILE *here = fopen(rig::kernel_file_name(kernel).c_str(), "rb");
            ASSERT_NE(here, nullptr) << "the current directory lacks the " << name_of(kernel) << " kernel";
            fclose(here);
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

}  // namespace
