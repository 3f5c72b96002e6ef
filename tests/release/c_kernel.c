/* A kernel written in C from the release archive's headers alone: both contracts in one
 * library, copied as Brennic.dll and as Stavrel.dll. Each packet is one line of text that
 * says what the kernel received (the parameters, the picture's size and time stamp), so
 * that the stream shows whether the C records meet the module's. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velostra/cuda_kernel.h"
#include "velostra/nvenc_kernel.h"

/* Built for the win32 release only. */
#define EXPORT __declspec(dllexport)

_Static_assert(sizeof(CudaKernelParams) == 24 && sizeof(CudaExtraData) == 8 && sizeof(CudaKernelPacket) == 20,
               "the CUDA records' 32-bit layout");
_Static_assert(sizeof(NvencKernelParams) == 28 && sizeof(NvencExtraData) == 8 && sizeof(NvencKernelPacket) == 20,
               "the NVENC records' 32-bit layout");

typedef struct Encoder {
    const char *kernel;
    char settings[96];
    char line[160];
} Encoder;

static void *create(const char *kernel) {
    Encoder *encoder = calloc(1, sizeof *encoder);
    if (encoder != NULL) encoder->kernel = kernel;
    return encoder;
}

static int32_t configure(void *handle, int32_t width, int32_t height, int32_t frameRate, int32_t keyIntervalSec,
                         int32_t bitRate) {
    Encoder *encoder = handle;
    if (encoder == NULL || width <= 0 || height <= 0) return 0;
    snprintf(encoder->settings, sizeof encoder->settings, "%dx%d rate %d key %d bits %d", width, height, frameRate,
             keyIntervalSec, bitRate);
    return 1;
}

static int32_t push(void *handle, const uint8_t *picture, int32_t size, int32_t timeStamp, const uint8_t **data,
                    int32_t *length) {
    Encoder *encoder = handle;
    if (encoder == NULL || picture == NULL) return 0;
    int written = snprintf(encoder->line, sizeof encoder->line, "%s %s bytes %d ts %d\n", encoder->kernel,
                           encoder->settings, size, timeStamp);
    if (written < 0 || (size_t)written >= sizeof encoder->line) return 0;
    *data = (const uint8_t *)encoder->line;
    *length = written;
    return 1;
}

EXPORT int32_t Cuda_SupportEncode(void) { return 1; }
EXPORT void *Cuda_CreateEncoder(void) { return create("Brennic"); }
EXPORT int32_t Cuda_SetParameter(void *encoder, CudaKernelParams *params) {
    return params != NULL && configure(encoder, params->nWidth, params->nHeight, params->nFrameRate,
                                       params->nKeyIntervalSec, params->nBitRate);
}
EXPORT int32_t Cuda_GetExtensionData(void *encoder, CudaExtraData *headers) {
    return encoder != NULL && headers != NULL;
}
EXPORT int32_t Cuda_PushFrame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                              CudaKernelPacket *packet) {
    if (packet == NULL || !push(encoder, picture, size, timeStamp, &packet->pBuffer, &packet->nBufSize)) return 0;
    packet->nPicType = 1;
    packet->nDts = timeStamp;
    return 1;
}
EXPORT int32_t Cuda_CloseEncode(void *encoder) {
    free(encoder);
    return 1;
}

EXPORT int32_t NVENC_SupportEncode(void) { return 1; }
EXPORT void *NVENC_CreateEncoder(void) { return create("Stavrel"); }
EXPORT int32_t NVENC_SetParams(void *encoder, NvencKernelParams *params) {
    if (params == NULL || !configure(encoder, params->nWidth, params->nHeight, params->nFrameRate,
                                     params->nKeyIntervalSec, params->nBitRate))
        return 0;
    Encoder *settings = encoder;
    size_t used = strlen(settings->settings);
    snprintf(settings->settings + used, sizeof settings->settings - used, " aspect %.4f", params->fAspect);
    return 1;
}
EXPORT int32_t NVENC_GetExtensionData(void *encoder, NvencExtraData *headers) {
    return encoder != NULL && headers != NULL;
}
EXPORT int32_t NVENC_PushFrame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                               NvencKernelPacket *packet) {
    if (packet == NULL || !push(encoder, picture, size, timeStamp, &packet->pBuffer, &packet->nBufSize)) return 0;
    packet->nPicType = 1;
    packet->nDts = timeStamp;
    return 1;
}
EXPORT int32_t NVENC_CloseEncoder(void *encoder) {
    free(encoder);
    return 1;
}
