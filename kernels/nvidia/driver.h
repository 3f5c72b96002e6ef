// The NVIDIA driver as the kernels reach it: nvEncodeAPI and nvcuda loaded at run time, the
// CUDA calls resolved by name and the encode API's function list filled. The libraries are
// loaded once and pinned: CUDA has no de-initialisation, so once initialised the driver
// stays for the process's life, as drivers expect of their clients. Each encoder (and each
// SupportEncode call) asks for the API version and fills a function list of its own.
#pragma once

#include <stdint.h>

#include <string>

#include "driver_os.h"
#include "dynlink_cuda.h"
#include "nvEncodeAPI.h"

namespace nvidia {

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
    tcuGetErrorString *cuGetErrorString;
};

class Driver {
public:
    // Both libraries (the first call that finds them whole loads and pins them; until then
    // nothing of them stays loaded), an API version of at least the header's, and the
    // function list with every function the kernels call; false with the reason in why.
    bool load(std::string &why);

    CudaCalls cu{};
    NV_ENCODE_API_FUNCTION_LIST nv{};

    // "NV_ENC_ERR_INVALID_PARAM (8)"; "CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is
    // detected".
    static std::string status_text(NVENCSTATUS status);
    std::string cuda_text(CUresult result) const;

};

}  // namespace nvidia
