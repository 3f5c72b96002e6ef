/* The CUDA encoder kernel ("Brennic"): the records it exchanges and the entry points it
 * exports, in plain C. A kernel defines the six functions with plain C names and the
 * platform's default calling convention, exported (__declspec(dllexport) on Windows); the
 * module looks them up by name at run time and links none of them. Every field is 32 bits
 * wide on the 32-bit target, pointers included. */
#ifndef VELOSTRA_CUDA_KERNEL_H
#define VELOSTRA_CUDA_KERNEL_H

#include <stdint.h>

/* The library's file name without the platform's prefix and suffix: Brennic.dll. */
#define CUDA_KERNEL_NAME "Brennic"

#ifdef __cplusplus
extern "C" {
#endif

/* The encoding parameters, 24 bytes, valid only during the call. */
typedef struct CudaKernelParams {
    int32_t nWidth;
    int32_t nHeight;
    int32_t nFrameRate;
    int32_t nKeyIntervalSec;
    int32_t nBitRate;
    int32_t nReserved; /* left 0 by the module */
} CudaKernelParams;

/* The stream headers, 8 bytes. */
typedef struct CudaExtraData {
    int32_t size;
    const uint8_t *pData; /* owned by the kernel */
} CudaExtraData;

/* One coded picture, 20 bytes. */
typedef struct CudaKernelPacket {
    const uint8_t *pBuffer; /* owned by the kernel, read before the next call */
    int32_t nBufSize;       /* 0: no output for this picture */
    int32_t nPicType;       /* 1 intra, 2 P, 3 B */
    int32_t nDts;           /* becomes the coded picture's pts */
    int32_t nReserved;
} CudaKernelPacket;

/* In resolution order; the probe resolves only the first. */
int32_t Cuda_SupportEncode(void);
void *Cuda_CreateEncoder(void); /* null: failure */
int32_t Cuda_SetParameter(void *encoder, CudaKernelParams *params); /* non-zero: accepted */
int32_t Cuda_GetExtensionData(void *encoder, CudaExtraData *headers); /* non-zero: filled */
int32_t Cuda_PushFrame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                       CudaKernelPacket *packet); /* above 0: success */
int32_t Cuda_CloseEncode(void *encoder);

#ifdef __cplusplus
}
#endif

#endif /* VELOSTRA_CUDA_KERNEL_H */
