// The CUDA encoder kernel ("Brennic"): records and entry points as the kernel exports them.
// Kernels include this header too, so it depends on nothing of the module.
#pragma once

#include <stdint.h>

// The library's file name without the platform's prefix and suffix.
#define CUDA_KERNEL_NAME "Brennic"

// The entry points in resolution order, as X(context, contract, slot, exported name, type):
// the one place their names are written. The loader looks them up by these names and the
// kernels export their bodies under them (kernels/kernel_export.h).
#define CUDA_KERNEL_ENTRY_POINTS(X, context)                                      \
    X(context, cuda, SupportEncode, Cuda_SupportEncode, SupportEncodeFn)          \
    X(context, cuda, CreateEncoder, Cuda_CreateEncoder, CreateEncoderFn)          \
    X(context, cuda, SetParameters, Cuda_SetParameter, SetParameterFn)            \
    X(context, cuda, GetExtensionData, Cuda_GetExtensionData, GetExtensionDataFn) \
    X(context, cuda, PushFrame, Cuda_PushFrame, PushFrameFn)                      \
    X(context, cuda, CloseEncoder, Cuda_CloseEncode, CloseEncodeFn)

namespace cuda {

struct KernelParams {
    int32_t nWidth;
    int32_t nHeight;
    int32_t nFrameRate;
    int32_t nKeyIntervalSec;
    int32_t nBitRate;
    int32_t nReserved;
};

struct ExtraData {
    int32_t size;
    const uint8_t *pData;  // owned by the kernel
};

struct KernelPacket {
    const uint8_t *pBuffer;  // owned by the kernel
    int32_t nBufSize;
    int32_t nPicType;
    int32_t nDts;
    int32_t nReserved;
};

extern "C" {
typedef int32_t (*SupportEncodeFn)(void);
typedef void *(*CreateEncoderFn)(void);
typedef int32_t (*SetParameterFn)(void *encoder, KernelParams *params);
typedef int32_t (*GetExtensionDataFn)(void *encoder, ExtraData *headers);
typedef int32_t (*PushFrameFn)(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                               KernelPacket *packet);
typedef int32_t (*CloseEncodeFn)(void *encoder);
}

#define CUDA_KERNEL_ENTRY_NAME_(context, contract, slot, name, type) #name,
constexpr const char *const kEntryNames[] = {CUDA_KERNEL_ENTRY_POINTS(CUDA_KERNEL_ENTRY_NAME_, )};
#undef CUDA_KERNEL_ENTRY_NAME_
constexpr const char kLibraryName[] = CUDA_KERNEL_NAME;

#if defined(__i386__)
static_assert(sizeof(KernelParams) == 24 && sizeof(ExtraData) == 8 && sizeof(KernelPacket) == 20,
              "CUDA kernel records keep their 32-bit layout");
#endif

}  // namespace cuda
