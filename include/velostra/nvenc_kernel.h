// The NVENC encoder kernel ("Stavrel"): records and entry points as the kernel exports them.
// Kernels include this header too, so it depends on nothing of the module.
#pragma once

#include <stdint.h>

// The library's file name without the platform's prefix and suffix.
#define NVENC_KERNEL_NAME "Stavrel"

// The entry points in resolution order, as X(context, contract, slot, exported name, type):
// the one place their names are written. The loader looks them up by these names and the
// kernels export their bodies under them (kernels/kernel_export.h).
#define NVENC_KERNEL_ENTRY_POINTS(X, context)                                       \
    X(context, nvenc, SupportEncode, NVENC_SupportEncode, SupportEncodeFn)          \
    X(context, nvenc, CreateEncoder, NVENC_CreateEncoder, CreateEncoderFn)          \
    X(context, nvenc, SetParameters, NVENC_SetParams, SetParamsFn)                  \
    X(context, nvenc, GetExtensionData, NVENC_GetExtensionData, GetExtensionDataFn) \
    X(context, nvenc, PushFrame, NVENC_PushFrame, PushFrameFn)                      \
    X(context, nvenc, CloseEncoder, NVENC_CloseEncoder, CloseEncoderFn)

namespace nvenc {

struct KernelParams {
    int32_t nWidth;
    int32_t nHeight;
    int32_t nFrameRate;
    int32_t nKeyIntervalSec;
    int32_t nBitRate;
    int32_t nReserved;
    float fAspect;
};

struct ExtraData {
    int32_t size;
    const uint8_t *pData;  // owned by the kernel
};

// Field order differs from the CUDA kernel's packet.
struct KernelPacket {
    const uint8_t *pBuffer;  // owned by the kernel
    int32_t nBufSize;
    int32_t nDts;
    int32_t nReserved;
    int32_t nPicType;
};

extern "C" {
typedef int32_t (*SupportEncodeFn)(void);
typedef void *(*CreateEncoderFn)(void);
typedef int32_t (*SetParamsFn)(void *encoder, KernelParams *params);
typedef int32_t (*GetExtensionDataFn)(void *encoder, ExtraData *headers);
typedef int32_t (*PushFrameFn)(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                               KernelPacket *packet);
typedef int32_t (*CloseEncoderFn)(void *encoder);
}

#define NVENC_KERNEL_ENTRY_NAME_(context, contract, slot, name, type) #name,
constexpr const char *const kEntryNames[] = {NVENC_KERNEL_ENTRY_POINTS(NVENC_KERNEL_ENTRY_NAME_, )};
#undef NVENC_KERNEL_ENTRY_NAME_
constexpr const char kLibraryName[] = NVENC_KERNEL_NAME;

#if defined(__i386__)
static_assert(sizeof(KernelParams) == 28 && sizeof(ExtraData) == 8 && sizeof(KernelPacket) == 20,
              "NVENC kernel records keep their 32-bit layout");
#endif

}  // namespace nvenc
