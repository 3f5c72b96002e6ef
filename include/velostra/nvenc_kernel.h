/* The NVENC encoder kernel ("Stavrel"): the records it exchanges and the entry points it
 * exports, in plain C. A kernel defines the six functions with plain C names and the
 * platform's default calling convention, exported (__declspec(dllexport) on Windows); the
 * module looks them up by name at run time and links none of them. Every field is 32 bits
 * wide on the 32-bit target, pointers included. */
#ifndef VELOSTRA_NVENC_KERNEL_H
#define VELOSTRA_NVENC_KERNEL_H

#include <stdint.h>

/* The library's file name without the platform's prefix and suffix: Stavrel.dll. */
#define NVENC_KERNEL_NAME "Stavrel"

#ifdef __cplusplus
extern "C" {
#endif

/* The encoding parameters, 28 bytes, valid only during the call. */
typedef struct NvencKernelParams {
    int32_t nWidth;
    int32_t nHeight;
    int32_t nFrameRate;
    int32_t nKeyIntervalSec;
    int32_t nBitRate;
    int32_t nReserved; /* left 0 by the module */
    float fAspect;     /* IEEE 754 single precision */
} NvencKernelParams;

/* The stream headers, 8 bytes. */
typedef struct NvencExtraData {
    int32_t size;
    const uint8_t *pData; /* owned by the kernel */
} NvencExtraData;

/* One coded picture, 20 bytes; its fields come in another order than the CUDA kernel's. */
typedef struct NvencKernelPacket {
    const uint8_t *pBuffer; /* owned by the kernel, read before the next call */
    int32_t nBufSize;       /* 0: no output for this picture */
    int32_t nDts;           /* becomes the coded picture's pts */
    int32_t nReserved;
    int32_t nPicType; /* 1 intra, 2 P, 3 B */
} NvencKernelPacket;

/* In resolution order; the probe resolves only the first. */
int32_t NVENC_SupportEncode(void);
void *NVENC_CreateEncoder(void); /* null: failure */
int32_t NVENC_SetParams(void *encoder, NvencKernelParams *params); /* above 0: accepted */
int32_t NVENC_GetExtensionData(void *encoder, NvencExtraData *headers); /* above 0: filled */
int32_t NVENC_PushFrame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                        NvencKernelPacket *packet); /* above 0: success */
int32_t NVENC_CloseEncoder(void *encoder);

#ifdef __cplusplus
}
#endif

#endif /* VELOSTRA_NVENC_KERNEL_H */
