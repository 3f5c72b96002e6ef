// Stavrel: the NVENC kernel's entry points over the lossless writer. Its packet orders
// the fields differently from the CUDA kernel's.
#include "kernel/nvenc_kernel.h"
#include "contract_check.h"
#include "entry_points.h"
#include "kernel_export.h"

KERNEL_EXPORT int32_t NVENC_SupportEncode(void) { return 1; }

KERNEL_EXPORT void *NVENC_CreateEncoder(void) { return lossless::create_encoder(); }

KERNEL_EXPORT int32_t NVENC_SetParams(void *encoder, nvenc::KernelParams *params) {
    return lossless::set_params(encoder, params);
}

KERNEL_EXPORT int32_t NVENC_GetExtensionData(void *encoder, nvenc::ExtraData *headers) {
    return lossless::get_extension_data(encoder, headers);
}

KERNEL_EXPORT int32_t NVENC_PushFrame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                                      nvenc::KernelPacket *packet) {
    return lossless::push_frame(encoder, picture, size, timeStamp, packet);
}

KERNEL_EXPORT int32_t NVENC_CloseEncoder(void *encoder) { return lossless::close_encoder(encoder); }

VELOSTRA_CHECK_NVENC_ENTRY_POINTS();
