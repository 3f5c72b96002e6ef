// Brennic: the CUDA kernel's entry points over the lossless writer.
#include "kernel/cuda_kernel.h"
#include "contract_check.h"
#include "entry_points.h"
#include "kernel_export.h"

KERNEL_EXPORT int32_t Cuda_SupportEncode(void) { return 1; }

KERNEL_EXPORT void *Cuda_CreateEncoder(void) { return lossless::create_encoder(); }

KERNEL_EXPORT int32_t Cuda_SetParameter(void *encoder, cuda::KernelParams *params) {
    return lossless::set_params(encoder, params);
}

KERNEL_EXPORT int32_t Cuda_GetExtensionData(void *encoder, cuda::ExtraData *headers) {
    return lossless::get_extension_data(encoder, headers);
}

KERNEL_EXPORT int32_t Cuda_PushFrame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                                     cuda::KernelPacket *packet) {
    return lossless::push_frame(encoder, picture, size, timeStamp, packet);
}

KERNEL_EXPORT int32_t Cuda_CloseEncode(void *encoder) { return lossless::close_encoder(encoder); }

VELOSTRA_CHECK_CUDA_ENTRY_POINTS();
