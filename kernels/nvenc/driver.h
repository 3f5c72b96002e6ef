// The NVIDIA driver as the kernels reach it: nvEncodeAPI and nvcuda loaded at run time, the
// CUDA calls resolved by name and the encode API's function list filled. One Driver per
// encoder (and per SupportEncode call): the loader's reference counts keep them apart.
#pragma once

#include <stdint.h>

#include <string>

#include "driver_os.h"
#include "dynlink_cuda.h"
#include "nvEncodeAPI.h"

namespace nvkernel {

// The CUDA driver API values the kernels name; dynlink_cuda.h declares only a few.
constexpr CUresult kCudaErrorNoDevice = static_cast<CUresult>(100);

struct CudaCalls {
    tcuInit *cuInit;
    tcuDeviceGetCount *cuDeviceGetCount;
    tcuDeviceGet *cuDeviceGet;
    tcuCtxCreate_v2 *cuCtxCreate_v2;
    tcuCtxDestroy_v2 *cuCtxDestroy_v2;
    tcuCtxPushCurrent_v2 *cuCtxPushCurrent_v2;
    tcuCtxPopCurrent_v2 *cuCtxPopCurrent_v2;
    tcuGetErrorName *cuGetErrorName;
};

class Driver {
public:
    Driver() = default;
    ~Driver() { unload(); }
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Both libraries, an API version of at least the header's, and the function list;
    // false with the reason in why (everything taken given back).
    bool load(std::string &why);
    void unload();

    CudaCalls cu{};
    NV_ENCODE_API_FUNCTION_LIST nv{};

    // "NV_ENC_ERR_INVALID_PARAM (8)", "CUDA_ERROR_NO_DEVICE (100)".
    static std::string status_text(NVENCSTATUS status);
    std::string cuda_text(CUresult result) const;

private:
    os::Library encode_ = nullptr;
    os::Library cuda_ = nullptr;
};

}  // namespace nvkernel
