// The two kernel contracts (include/velostra/cuda_kernel.h, nvenc_kernel.h) as the module,
// the project's kernels and the tests meet them in C++: the entry points slot by slot with
// both kernels' names, and one namespace per contract (cuda, nvenc) that names its records
// and its entry-point types alike, so that one template serves both.
#pragma once

#include <type_traits>

#include "velostra/cuda_kernel.h"
#include "velostra/nvenc_kernel.h"

// The entry points in resolution order, as E(X, context, slot, the CUDA kernel's name, the
// NVENC kernel's name). Each contract takes its column (CUDA_KERNEL_ENTRY_POINTS,
// NVENC_KERNEL_ENTRY_POINTS, as X(context, contract, slot, exported name, type)); the loader
// looks the entry points up by these names and the kernels export their bodies under them
// (kernels/kernel_export.h).
#define VELOSTRA_KERNEL_SLOTS(E, X, context)                                      \
    E(X, context, SupportEncode, Cuda_SupportEncode, NVENC_SupportEncode)          \
    E(X, context, CreateEncoder, Cuda_CreateEncoder, NVENC_CreateEncoder)          \
    E(X, context, SetParameters, Cuda_SetParameter, NVENC_SetParams)               \
    E(X, context, GetExtensionData, Cuda_GetExtensionData, NVENC_GetExtensionData) \
    E(X, context, PushFrame, Cuda_PushFrame, NVENC_PushFrame)                      \
    E(X, context, CloseEncoder, Cuda_CloseEncode, NVENC_CloseEncoder)
#define CUDA_KERNEL_ENTRY_(X, context, slot, cudaName, nvencName) X(context, cuda, slot, cudaName, slot##Fn)
#define CUDA_KERNEL_ENTRY_POINTS(X, context) VELOSTRA_KERNEL_SLOTS(CUDA_KERNEL_ENTRY_, X, context)
#define NVENC_KERNEL_ENTRY_(X, context, slot, cudaName, nvencName) X(context, nvenc, slot, nvencName, slot##Fn)
#define NVENC_KERNEL_ENTRY_POINTS(X, context) VELOSTRA_KERNEL_SLOTS(NVENC_KERNEL_ENTRY_, X, context)

// A contract's namespace: its records without the C prefix, one entry-point type per slot
// (<slot>Fn: SupportEncodeFn, ..., CloseEncoderFn), the exported names in resolution order
// (kEntryNames) and the library's name (kLibraryName).
#define VELOSTRA_KERNEL_CONTRACT_(prefix, entryPoints, libraryName)                                 \
    using KernelParams = prefix##KernelParams;                                                      \
    using ExtraData = prefix##ExtraData;                                                            \
    using KernelPacket = prefix##KernelPacket;                                                      \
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

namespace cuda {
VELOSTRA_KERNEL_CONTRACT_(Cuda, CUDA_KERNEL_ENTRY_POINTS, CUDA_KERNEL_NAME)
}  // namespace cuda

namespace nvenc {
VELOSTRA_KERNEL_CONTRACT_(Nvenc, NVENC_KERNEL_ENTRY_POINTS, NVENC_KERNEL_NAME)
}  // namespace nvenc

// The table is held to the headers: every name it gives is declared there, with its slot's type.
#define VELOSTRA_KERNEL_DECLARED_(context, contract, slot, name, type) \
    static_assert(std::is_same_v<decltype(&::name), contract::type>, #name " is declared with its slot's type");
CUDA_KERNEL_ENTRY_POINTS(VELOSTRA_KERNEL_DECLARED_, )
NVENC_KERNEL_ENTRY_POINTS(VELOSTRA_KERNEL_DECLARED_, )
#undef VELOSTRA_KERNEL_DECLARED_

#if defined(__i386__)
static_assert(sizeof(cuda::KernelParams) == 24 && sizeof(cuda::ExtraData) == 8 && sizeof(cuda::KernelPacket) == 20,
              "CUDA kernel records keep their 32-bit layout");
static_assert(sizeof(nvenc::KernelParams) == 28 && sizeof(nvenc::ExtraData) == 8 &&
                  sizeof(nvenc::KernelPacket) == 20,
              "NVENC kernel records keep their 32-bit layout");
#endif
