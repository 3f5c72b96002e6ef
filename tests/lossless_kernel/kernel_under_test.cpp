#include "kernel_under_test.h"

#include <gtest/gtest.h>

#include "kernel/cuda_kernel.h"
#include "kernel/nvenc_kernel.h"
#include "support/rig.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace lossless_test {

namespace {

class Library {
public:
    explicit Library(const std::string &path) {
#if defined(_WIN32)
        handle_ = LoadLibraryA(path.c_str());
#else
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~Library() {
        if (!handle_) return;
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(handle_));
#else
        dlclose(handle_);
#endif
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool loaded() const { return handle_ != nullptr; }

    template <typename Fn>
    bool bind(const char *name, Fn *fn) {
#if defined(_WIN32)
        *fn = reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name)));
#else
        *fn = reinterpret_cast<Fn>(dlsym(handle_, name));
#endif
        EXPECT_NE(*fn, nullptr) << "entry point " << name << " missing";
        return *fn != nullptr;
    }

private:
    void *handle_ = nullptr;
};

std::string kernel_path(const char *base) {
#if defined(_WIN32)
    return rig::exe_dir() + "..\\kernels\\lossless\\" + base + ".dll";
#else
    return rig::exe_dir() + "../kernels/lossless/lib" + base + ".so";
#endif
}

class CudaKernel : public Kernel {
public:
    static std::unique_ptr<Kernel> load() {
        std::unique_ptr<CudaKernel> k(new CudaKernel);
        if (!k->library_.loaded()) {
            ADD_FAILURE() << "cannot load " << kernel_path("Brennic");
            return nullptr;
        }
        bool ok = k->library_.bind("Cuda_SupportEncode", &k->support_) &
                  k->library_.bind("Cuda_CreateEncoder", &k->create_) &
                  k->library_.bind("Cuda_SetParameter", &k->set_) &
                  k->library_.bind("Cuda_GetExtensionData", &k->headers_) &
                  k->library_.bind("Cuda_PushFrame", &k->push_) & k->library_.bind("Cuda_CloseEncode", &k->close_);
        return ok ? std::move(k) : nullptr;
    }
    std::string name() const override { return "Brennic"; }
    int32_t support() override { return support_(); }
    void *create() override { return create_(); }
    int32_t set_params(void *encoder, int32_t width, int32_t height, int32_t frameRate) override {
        cuda::KernelParams params = {};
        params.nWidth = width;
        params.nHeight = height;
        params.nFrameRate = frameRate;
        params.nKeyIntervalSec = 1;
        params.nBitRate = 200000;
        return set_(encoder, &params);
    }
    int32_t headers(void *encoder, std::vector<uint8_t> *bytes) override {
        cuda::ExtraData extra = {};
        int32_t result = headers_(encoder, &extra);
        if (result != 0 && extra.size > 0) bytes->assign(extra.pData, extra.pData + extra.size);
        return result;
    }
    int32_t push(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) override {
        cuda::KernelPacket raw = {};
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
    CudaKernel() : library_(kernel_path("Brennic")) {}
    Library library_;
    cuda::SupportEncodeFn support_ = nullptr;
    cuda::CreateEncoderFn create_ = nullptr;
    cuda::SetParameterFn set_ = nullptr;
    cuda::GetExtensionDataFn headers_ = nullptr;
    cuda::PushFrameFn push_ = nullptr;
    cuda::CloseEncodeFn close_ = nullptr;
};

class NvencKernel : public Kernel {
public:
    static std::unique_ptr<Kernel> load() {
        std::unique_ptr<NvencKernel> k(new NvencKernel);
        if (!k->library_.loaded()) {
            ADD_FAILURE() << "cannot load " << kernel_path("Stavrel");
            return nullptr;
        }
        bool ok = k->library_.bind("NVENC_SupportEncode", &k->support_) &
                  k->library_.bind("NVENC_CreateEncoder", &k->create_) &
                  k->library_.bind("NVENC_SetParams", &k->set_) &
                  k->library_.bind("NVENC_GetExtensionData", &k->headers_) &
                  k->library_.bind("NVENC_PushFrame", &k->push_) & k->library_.bind("NVENC_CloseEncoder", &k->close_);
        return ok ? std::move(k) : nullptr;
    }
    std::string name() const override { return "Stavrel"; }
    int32_t support() override { return support_(); }
    void *create() override { return create_(); }
    int32_t set_params(void *encoder, int32_t width, int32_t height, int32_t frameRate) override {
        nvenc::KernelParams params = {};
        params.nWidth = width;
        params.nHeight = height;
        params.nFrameRate = frameRate;
        params.nKeyIntervalSec = 1;
        params.nBitRate = 200000;
        params.fAspect = height > 0 ? float(double(width) / height) : 0.0f;
        return set_(encoder, &params);
    }
    int32_t headers(void *encoder, std::vector<uint8_t> *bytes) override {
        nvenc::ExtraData extra = {};
        int32_t result = headers_(encoder, &extra);
        if (result > 0 && extra.size > 0) bytes->assign(extra.pData, extra.pData + extra.size);
        return result;
    }
    int32_t push(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) override {
        nvenc::KernelPacket raw = {};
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
    NvencKernel() : library_(kernel_path("Stavrel")) {}
    Library library_;
    nvenc::SupportEncodeFn support_ = nullptr;
    nvenc::CreateEncoderFn create_ = nullptr;
    nvenc::SetParamsFn set_ = nullptr;
    nvenc::GetExtensionDataFn headers_ = nullptr;
    nvenc::PushFrameFn push_ = nullptr;
    nvenc::CloseEncoderFn close_ = nullptr;
};

}  // namespace

std::unique_ptr<Kernel> load(Which which) {
    return which == Which::Cuda ? CudaKernel::load() : NvencKernel::load();
}

}  // namespace lossless_test
