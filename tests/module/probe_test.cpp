/*
 * Asks the loaded module for its NVENC verdict, with a scripted kernel and with none, and checks
 * both the answer and the single trace line.
 */
#include <gtest/gtest.h>

#include "support/rig.h"
#include "support/scripts.h"
#include "support/trace_capture.h"

namespace {

using rig::Kernel;

TEST(Probe, NvencVerdictPassesThrough) {
    for (int verdict : {-1, 0, 2}) {
        test::reset_scripts();
        velostra_nvenc_script.supportVerdict = verdict;
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        test::TraceCapture trace;
        EXPECT_EQ(module.nvenc_encode_support(), verdict);
        EXPECT_EQ(trace.lines(), std::vector<std::string>{"nvenc_encode_support ret:" + std::to_string(verdict)});
        // The kernel library must not stay loaded once the call has returned.
        EXPECT_FALSE(rig::library_loaded(rig::kernel_path(Kernel::Nvenc)));
    }
}

TEST(Probe, MissingNvencKernel) {
    for (int unused : rig::isolated({.nvenc = rig::absent()})) {
        (void)unused;
        rig::Module module;
        test::TraceCapture trace;
        EXPECT_EQ(module.nvenc_encode_support(), 0);
        ASSERT_EQ(trace.lines().size(), 1u);
        // Compares only the beginning of the line, because the path follows it.
        EXPECT_EQ(trace.lines()[0].rfind("nvenc_encode_support failed! szCudaKernelPath:", 0), 0u) << trace.lines()[0];
    }
}

}  // namespace
