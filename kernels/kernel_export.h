// How a kernel library exports its entry points: plain C names, default convention, one
// body under either contract's names:
//
//   KERNEL_EXPORT_ENTRY_POINTS(CUDA_KERNEL_ENTRY_POINTS, lossless)
//
// The body (a namespace or a class) provides, for the records of the contract it is
// exported under (templates serve both):
//
//   int32_t support_encode();
//   void *create_encoder();
//   int32_t set_parameters(void *encoder, KernelParams *params);
//   int32_t get_extension_data(void *encoder, ExtraData *headers);
//   int32_t push_frame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, KernelPacket *packet);
//   int32_t close_encoder(void *encoder);
//
// Each exported function is checked against the contract's type for its slot, and the C
// compiler holds it to the contract header's declaration. A build that leaves one entry
// point out, to show a missing one, defines KERNEL_LINKAGE_<slot> as KERNEL_NOT_EXPORTED
// (KERNEL_LINKAGE_PushFrame=KERNEL_NOT_EXPORTED): the function is still defined, with its
// C name, but not exported.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "internal/kernel_contracts.h"

#if defined(_WIN32)
#define KERNEL_EXPORT extern "C" __declspec(dllexport)
#else
#define KERNEL_EXPORT extern "C" __attribute__((visibility("default")))
#endif
#define KERNEL_NOT_EXPORTED extern "C"

#ifndef KERNEL_LINKAGE_SupportEncode
#define KERNEL_LINKAGE_SupportEncode KERNEL_EXPORT
#endif
#ifndef KERNEL_LINKAGE_CreateEncoder
#define KERNEL_LINKAGE_CreateEncoder KERNEL_EXPORT
#endif
#ifndef KERNEL_LINKAGE_SetParameters
#define KERNEL_LINKAGE_SetParameters KERNEL_EXPORT
#endif
#ifndef KERNEL_LINKAGE_GetExtensionData
#define KERNEL_LINKAGE_GetExtensionData KERNEL_EXPORT
#endif
#ifndef KERNEL_LINKAGE_PushFrame
#define KERNEL_LINKAGE_PushFrame KERNEL_EXPORT
#endif
#ifndef KERNEL_LINKAGE_CloseEncoder
#define KERNEL_LINKAGE_CloseEncoder KERNEL_EXPORT
#endif

#define KERNEL_EXPORT_ENTRY_POINTS(entryPoints, body) entryPoints(KERNEL_EXPORT_ENTRY_, body)

#define KERNEL_EXPORT_ENTRY_(body, contract, slot, name, type)     \
    KERNEL_ENTRY_##slot(KERNEL_LINKAGE_##slot, body, contract, name) \
    static_assert(std::is_same_v<decltype(&name), contract::type>, #name " has its contract's signature");

// Each slot's signature over its contract's records.
#define KERNEL_ENTRY_SupportEncode(linkage, body, contract, name) \
    linkage int32_t name(void) { return body::support_encode(); }
#define KERNEL_ENTRY_CreateEncoder(linkage, body, contract, name) \
    linkage void *name(void) { return body::create_encoder(); }
#define KERNEL_ENTRY_SetParameters(linkage, body, contract, name)  \
    linkage int32_t name(void *encoder, contract::KernelParams *params) { \
        return body::set_parameters(encoder, params);                    \
    }
#define KERNEL_ENTRY_GetExtensionData(linkage, body, contract, name) \
    linkage int32_t name(void *encoder, contract::ExtraData *headers) {   \
        return body::get_extension_data(encoder, headers);                \
    }
#define KERNEL_ENTRY_PushFrame(linkage, body, contract, name)                                         \
    linkage int32_t name(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,            \
                         contract::KernelPacket *packet) {                                            \
        return body::push_frame(encoder, picture, size, timeStamp, packet);                           \
    }
#define KERNEL_ENTRY_CloseEncoder(linkage, body, contract, name) \
    linkage int32_t name(void *encoder) { return body::close_encoder(encoder); }
