#include "kernel_under_test.h"

#include <gtest/gtest.h>

#include "support/kernels.h"
#include "support/os.h"
#include "support/rig.h"
#include "velostra/cuda_kernel.h"
#include "velostra/nvenc_kernel.h"

namespace lossless_test {

namespace {

// Fails the calling test when the entry point is missing.
template <typename Fn>
bool bind(const os::Library &library, const char *name, Fn *fn) {
    *fn = reinterpret_cast<Fn>(library.symbol(name));
    EXPECT_NE(*fn, nullptr) << "entry point " << name << " missing";
    return *fn != nullptr;
}

std::string kernel_path(const char *base) {
    return rig::exe_dir() + ".." + os::kSeparator + "kernels" + os::kSeparator + "lossless" + os::kSeparator +
           os::library_file_name(base);
}

// What tells the two kernels apart for these tests: names, records, and the NVENC
// kernel's aspect field and stricter reading of GetExtensionData's result.
struct CudaContract {
    using Params = cuda::KernelParams;
    using ExtraData = cuda::ExtraData;
    using RawPacket = cuda::KernelPacket;
    using SupportFn = cuda::SupportEncodeFn;
    using CreateFn = cuda::CreateEncoderFn;
    using SetFn = cuda::SetParameterFn;
    using HeadersFn = cuda::GetExtensionDataFn;
    using PushFn = cuda::PushFrameFn;
    using CloseFn = cuda::CloseEncodeFn;
    static constexpr KernelLibrary kKernel = KernelLibrary::Cuda;
    static void set_aspect(Params &, int32_t, int32_t) {}
    static bool headers_given(int32_t result) { return result != 0; }
};

struct NvencContract {
    using Params = nvenc::KernelParams;
    using ExtraData = nvenc::ExtraData;
    using RawPacket = nvenc::KernelPacket;
    using SupportFn = nvenc::SupportEncodeFn;
    using CreateFn = nvenc::CreateEncoderFn;
    using SetFn = nvenc::SetParamsFn;
    using HeadersFn = nvenc::GetExtensionDataFn;
    using PushFn = nvenc::PushFrameFn;
    using CloseFn = nvenc::CloseEncoderFn;
    static constexpr KernelLibrary kKernel = KernelLibrary::Nvenc;
    static void set_aspect(Params &params, int32_t width, int32_t height) {
        params.fAspect = height > 0 ? float(double(width) / height) : 0.0f;
    }
    static bool headers_given(int32_t result) { return result > 0; }
};

template <typename C>
class ContractKernel : public Kernel {
public:
    static std::unique_ptr<Kernel> load() {
        std::unique_ptr<ContractKernel> k(new ContractKernel);
        if (!k->library_.loaded()) {
            ADD_FAILURE() << "cannot load " << kernel_path(test::library_name(C::kKernel));
            return nullptr;
        }
        const os::Library &library = k->library_;
        const char *const *names = test::entry_names(C::kKernel);
        bool ok = bind(library, names[0], &k->support_) & bind(library, names[1], &k->create_) &
                  bind(library, names[2], &k->set_) & bind(library, names[3], &k->headers_) &
                  bind(library, names[4], &k->push_) & bind(library, names[5], &k->close_);
        return ok ? std::move(k) : nullptr;
    }
    std::string name() const override { return test::library_name(C::kKernel); }
    int32_t support() override { return support_(); }
    void *create() override { return create_(); }
    int32_t set_params(void *encoder, int32_t width, int32_t height, int32_t frameRate) override {
        typename C::Params params = {};
        params.nWidth = width;
        params.nHeight = height;
        params.nFrameRate = frameRate;
        params.nKeyIntervalSec = 1;
        params.nBitRate = 200000;
        C::set_aspect(params, width, height);
        return set_(encoder, &params);
    }
    int32_t headers(void *encoder, std::vector<uint8_t> *bytes) override {
        typename C::ExtraData extra = {};
        int32_t result = headers_(encoder, &extra);
        if (C::headers_given(result) && extra.size > 0) bytes->assign(extra.pData, extra.pData + extra.size);
        return result;
    }
    int32_t push(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) override {
        typename C::RawPacket raw = {};
        int32_t result = push_(encoder, picture, size, timeStamp, &raw);
        if (result > 0) {
            packet->bytes.assign(raw.pBuffer, raw.pBuffer + raw.nBufSize);
            packet->picType = raw.nPicType;
            packet->dts = raw.nDts;
        }
        return result;
    }
    void close(void *encoder) override { close_(encoder); }

private:
    ContractKernel() : library_(kernel_path(test::library_name(C::kKernel))) {}
    os::Library library_;
    typename C::SupportFn support_ = nullptr;
    typename C::CreateFn create_ = nullptr;
    typename C::SetFn set_ = nullptr;
    typename C::HeadersFn headers_ = nullptr;
    typename C::PushFn push_ = nullptr;
    typename C::CloseFn close_ = nullptr;
};

}  // namespace

std::unique_ptr<Kernel> load(KernelLibrary which) {
    return which == KernelLibrary::Cuda ? ContractKernel<CudaContract>::load() : ContractKernel<NvencContract>::load();
}

}  // namespace lossless_test
