// The NVENC encoder kernel ("Stavrel"): records and entry points as the kernel exports them.
// Kernels include this header too, so it depends on nothing of the module.
#pragma once

#include "velostra/kernel_contract.h"

// The library's file name without the platform's prefix and suffix.
#define NVENC_KERNEL_NAME "Stavrel"

// The entry points in resolution order, as X(context, contract, slot, exported name, type).
#define NVENC_KERNEL_ENTRY_(X, context, slot, cudaName, nvencName) X(context, nvenc, slot, nvencName, slot##Fn)
#define NVENC_KERNEL_ENTRY_POINTS(X, context) VELOSTRA_KERNEL_SLOTS(NVENC_KERNEL_ENTRY_, X, context)

namespace nvenc {

struct KernelParams {
    VELOSTRA_KERNEL_PARAMS_FIELDS
    float fAspect;
};

// Field order differs from the CUDA kernel's packet.
struct KernelPacket {
    const uint8_t *pBuffer;  // owned by the kernel
    int32_t nBufSize;
    int32_t nDts;
    int32_t nReserved;
    int32_t nPicType;
};

VELOSTRA_KERNEL_CONTRACT(NVENC_KERNEL_ENTRY_POINTS, NVENC_KERNEL_NAME)

#if defined(__i386__)
static_assert(sizeof(KernelParams) == 28 && sizeof(ExtraData) == 8 && sizeof(KernelPacket) == 20,
              "NVENC kernel records keep their 32-bit layout");
#endif

}  // namespace nvenc
