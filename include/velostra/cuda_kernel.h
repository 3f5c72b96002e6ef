// The CUDA encoder kernel ("Brennic"): records and entry points as the kernel exports them.
// Kernels include this header too, so it depends on nothing of the module.
#pragma once

#include "velostra/kernel_contract.h"

// The library's file name without the platform's prefix and suffix.
#define CUDA_KERNEL_NAME "Brennic"

// The entry points in resolution order, as X(context, contract, slot, exported name, type).
#define CUDA_KERNEL_ENTRY_(X, context, slot, cudaName, nvencName) X(context, cuda, slot, cudaName, slot##Fn)
#define CUDA_KERNEL_ENTRY_POINTS(X, context) VELOSTRA_KERNEL_SLOTS(CUDA_KERNEL_ENTRY_, X, context)

namespace cuda {

struct KernelParams {
    VELOSTRA_KERNEL_PARAMS_FIELDS
};

struct KernelPacket {
    const uint8_t *pBuffer;  // owned by the kernel
    int32_t nBufSize;
    int32_t nPicType;
    int32_t nDts;
    int32_t nReserved;
};

VELOSTRA_KERNEL_CONTRACT(CUDA_KERNEL_ENTRY_POINTS, CUDA_KERNEL_NAME)

#if defined(__i386__)
static_assert(sizeof(KernelParams) == 24 && sizeof(ExtraData) == 8 && sizeof(KernelPacket) == 20,
              "CUDA kernel records keep their 32-bit layout");
#endif

}  // namespace cuda
