// What the two kernel contracts share (cuda_kernel.h and nvenc_kernel.h include it): the
// entry points slot by slot with both kernels' names, the fields both parameter records
// begin with, and the entry-point types over a contract's records, named by slot.
// Self-contained: kernels include it too, so it depends on nothing of the module.
#pragma once

#include <stdint.h>

// The entry points in resolution order, as E(X, context, slot, the CUDA kernel's name, the
// NVENC kernel's name): the one place their names are written. Each contract header picks
// its column (CUDA_KERNEL_ENTRY_POINTS, NVENC_KERNEL_ENTRY_POINTS); the loader looks the
// entry points up by these names and the kernels export their bodies under them
// (kernels/kernel_export.h).
#define VELOSTRA_KERNEL_SLOTS(E, X, context)                                      \
    E(X, context, SupportEncode, Cuda_SupportEncode, NVENC_SupportEncode)          \
    E(X, context, CreateEncoder, Cuda_CreateEncoder, NVENC_CreateEncoder)          \
    E(X, context, SetParameters, Cuda_SetParameter, NVENC_SetParams)               \
    E(X, context, GetExtensionData, Cuda_GetExtensionData, NVENC_GetExtensionData) \
    E(X, context, PushFrame, Cuda_PushFrame, NVENC_PushFrame)                      \
    E(X, context, CloseEncoder, Cuda_CloseEncode, NVENC_CloseEncoder)

// The fields both kernels' parameter records begin with, in this order (the NVENC kernel's
// adds fAspect).
#define VELOSTRA_KERNEL_PARAMS_FIELDS \
    int32_t nWidth;                   \
    int32_t nHeight;                  \
    int32_t nFrameRate;               \
    int32_t nKeyIntervalSec;          \
    int32_t nBitRate;                 \
    int32_t nReserved;

// Inside a contract's namespace, after its KernelParams and KernelPacket: the stream-header
// record ExtraData, one entry-point type per slot (<slot>Fn: SupportEncodeFn, ...,
// CloseEncoderFn), the exported names in resolution order (kEntryNames) and the library's
// name (kLibraryName).
#define VELOSTRA_KERNEL_CONTRACT(entryPoints, libraryName)                                          \
    struct ExtraData {                                                                              \
        int32_t size;                                                                               \
        const uint8_t *pData; /* owned by the kernel */                                             \
    };                                                                                              \
    extern "C" {                                                                                    \
    typedef int32_t (*SupportEncodeFn)(void);                                                       \
    typedef void *(*CreateEncoderFn)(void);                                                         \
    typedef int32_t (*SetParametersFn)(void *encoder, KernelParams *params);                        \
    typedef int32_t (*GetExtensionDataFn)(void *encoder, ExtraData *headers);                       \
    typedef int32_t (*PushFrameFn)(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, \
                                   KernelPacket *packet);                                           \
    typedef int32_t (*CloseEncoderFn)(void *encoder);                                               \
    }                                                                                               \
    constexpr const char *const kEntryNames[] = {entryPoints(VELOSTRA_KERNEL_ENTRY_NAME_, )};       \
    constexpr const char kLibraryName[] = libraryName;
#define VELOSTRA_KERNEL_ENTRY_NAME_(context, contract, slot, name, type) #name,
