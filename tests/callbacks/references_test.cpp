// Kernel library references across opens, probes and closes, as the platform loader
// counts them. Each test runs in a fresh process, so no kernel is loaded at its start.
#include "fixture.h"

namespace callbacks {
namespace {


void encode_one(Instance &instance, int expected = 0) {
    Picture picture(64, 48, 3);
    std::vector<uint8_t> buf(FF_MIN_BUFFER_SIZE);
    EXPECT_EQ(avcodec_encode_video(instance.ctx(), buf.data(), static_cast<int>(buf.size()), picture.frame()),
              expected);
}

bool loaded(KernelLibrary kernel) { return os::library_loaded(rig::kernel_path(kernel)); }
int held(KernelLibrary kernel) { return os::release_all_references(rig::kernel_path(kernel)); }

TEST(References, TwoNvencInstancesOpenAtOnce) {
    Instance first(KernelLibrary::Nvenc), second(KernelLibrary::Nvenc);
    ASSERT_EQ(first.open(), 0);
    ASSERT_EQ(second.open(), 0);
    encode_one(first);
    encode_one(second);
    first.close();  // releases one of the two references and empties moduleHandle
    EXPECT_TRUE(loaded(KernelLibrary::Nvenc));
    EXPECT_EQ(kernel_binding(KernelLibrary::Nvenc).moduleHandle.load(), nullptr);
    encode_one(second);
    second.close();  // finds moduleHandle empty and releases nothing
    EXPECT_EQ(held(KernelLibrary::Nvenc), 1);
}

TEST(References, NvencProbeWhileAnInstanceIsOpen) {
    Instance instance(KernelLibrary::Nvenc);
    ASSERT_EQ(instance.open(), 0);
    velostra_nvenc_script.supportVerdict = 7;
    EXPECT_EQ(nvenc_encode_support(), 7);
    EXPECT_TRUE(loaded(KernelLibrary::Nvenc));
    EXPECT_EQ(kernel_binding(KernelLibrary::Nvenc).moduleHandle.load(), nullptr);
    encode_one(instance);
    instance.close();
    EXPECT_EQ(velostra_nvenc_script.liveEncoders, 0);
    EXPECT_EQ(held(KernelLibrary::Nvenc), 1);  // the instance's own reference, never released
}

TEST(References, CudaProbeWhileAnInstanceIsOpen) {
    Instance instance(KernelLibrary::Cuda);
    ASSERT_EQ(instance.open(), 0);
    EXPECT_EQ(cuda_encode_support(), 1);
    EXPECT_EQ(kernel_binding(KernelLibrary::Cuda).moduleHandle.load(), nullptr);
    encode_one(instance);
    instance.close();
    EXPECT_EQ(velostra_cuda_script.liveEncoders, 0);
    EXPECT_EQ(held(KernelLibrary::Cuda), 1);
}

TEST(References, CudaOpensHoldTheirReferencesForTheProcess) {
    for (int n = 0; n < 3; ++n) {
        Instance instance(KernelLibrary::Cuda);
        ASSERT_EQ(instance.open(), 0);
        encode_one(instance);
        instance.close();
        EXPECT_TRUE(loaded(KernelLibrary::Cuda));
    }
    EXPECT_EQ(held(KernelLibrary::Cuda), 3);
}

TEST(References, OpensFailingAfterBindingKeepTheirReference) {
    velostra_nvenc_script.setParamsResult = 0;
    velostra_cuda_script.createReturnsNull = 1;
    for (KernelLibrary kernel : {KernelLibrary::Nvenc, KernelLibrary::Cuda}) {
        Instance instance(kernel);
        EXPECT_LT(instance.open(), 0);
        EXPECT_NE(kernel_binding(kernel).moduleHandle.load(), nullptr);
        EXPECT_EQ(script_of(kernel).liveEncoders, 0);
        EXPECT_EQ(held(kernel), 1) << name_of(kernel);
    }
}

// Once the last NVENC instance closes with moduleHandle set, the kernel leaves; the next
// open loads it from scratch and works.
TEST(References, NvencReloadsAfterTheLastClose) {
    for (int n = 0; n < 2; ++n) {
        Instance instance(KernelLibrary::Nvenc);
        ASSERT_EQ(instance.open(), 0);
        encode_one(instance);
        instance.close();
        EXPECT_FALSE(loaded(KernelLibrary::Nvenc));
    }
}

}  // namespace
}  // namespace callbacks
