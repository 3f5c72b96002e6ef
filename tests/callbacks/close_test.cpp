// The two closes: "nvenc264" traces and gives back its kernel reference, "cuda264" keeps it.
#include "fixture.h"

namespace callbacks {
namespace {


TEST(Close, NvencTracesClosesAndUnloads) {
    Instance instance(KernelLibrary::Nvenc);
    ASSERT_EQ(instance.open(), 0);
    void *encoder = instance.priv()->encoderHandle;
    ASSERT_TRUE(os::library_loaded(rig::kernel_path(KernelLibrary::Nvenc)));
    int closesBefore = velostra_nvenc_script.counts[kScriptedCloseEncoder];

    test::TraceCapture trace;
    instance.close();
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{test::frame_line(KernelLibrary::Nvenc, 751),
                                                       test::frame_line(KernelLibrary::Nvenc, 763)}));
    EXPECT_EQ(velostra_nvenc_script.counts[kScriptedCloseEncoder] - closesBefore, 1);
    EXPECT_EQ(velostra_nvenc_script.calls[velostra_nvenc_script.callCount - 1].encoder, encoder);
    EXPECT_EQ(velostra_nvenc_script.liveEncoders, 0);
    EXPECT_EQ(kernel_binding(KernelLibrary::Nvenc).moduleHandle.load(), nullptr);
    // The open's reference was the only one: the kernel has left the process.
    EXPECT_FALSE(os::library_loaded(rig::kernel_path(KernelLibrary::Nvenc)));
}

TEST(Close, CudaClosesAndKeepsTheKernel) {
    Instance instance(KernelLibrary::Cuda);
    ASSERT_EQ(instance.open(), 0);
    void *encoder = instance.priv()->encoderHandle;
    void *handle = kernel_binding(KernelLibrary::Cuda).moduleHandle.load();
    ASSERT_NE(handle, nullptr);

    test::TraceCapture trace;
    instance.close();
    EXPECT_TRUE(trace.lines().empty());
    EXPECT_EQ(velostra_cuda_script.counts[kScriptedCloseEncoder], 1);
    EXPECT_EQ(velostra_cuda_script.calls[velostra_cuda_script.callCount - 1].encoder, encoder);
    EXPECT_EQ(velostra_cuda_script.liveEncoders, 0);
    EXPECT_EQ(kernel_binding(KernelLibrary::Cuda).moduleHandle.load(), handle);
    EXPECT_TRUE(os::library_loaded(rig::kernel_path(KernelLibrary::Cuda)));

    // Another instance loads the already loaded library again and works.
    Instance next(KernelLibrary::Cuda);
    EXPECT_EQ(next.open(), 0);
    EXPECT_EQ(velostra_cuda_script.liveEncoders, 1);
}

}  // namespace
}  // namespace callbacks
