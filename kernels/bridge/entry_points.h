// The bridge's work behind both kernels' entry points: each call forwarded to the helper of
// its encoder (kernel_export.h exports it under each kernel's names). The handle the module
// holds is the bridge's own Instance; the kernel's handle stays in the helper.
#pragma once

#include <stdint.h>
#include <string.h>

#include <new>

#include "contracts.h"
#include "link.h"
#include "stream_copy.h"

namespace bridge {

template <Contract C>
struct Entries {
    using Kernel = ContractOf<C>;

    struct Instance {
        Link link;
    };
    static Instance *instance_of(void *handle) { return static_cast<Instance *>(handle); }
    static const char *name(Slot slot) { return Kernel::kNames[slot]; }

    // A short-lived helper answers: its verdict unchanged, or 0 after one line.
    static int32_t support_encode() {
        Link link;
        Reply reply;
        if (!link.open(C, kProbeRole, name(kSupportEncode))) return 0;
        link.begin(link.bounds().open);
        if (!link.exchange(Op::Support, Request{}, name(kSupportEncode), &reply)) return 0;
        link.close();
        return reply.result;
    }

    static void *create_encoder() {
        auto *instance = new (std::nothrow) Instance;
        if (instance == nullptr) return nullptr;
        Reply reply;
        Link &link = instance->link;
        const bool opened = link.open(C, kEncoderRole, name(kCreateEncoder));
        if (opened) link.begin(link.bounds().open);
        if (!opened || !link.exchange(Op::Create, Request{}, name(kCreateEncoder), &reply) || reply.result != 1) {
            // The kernel's own "no encoder" is its answer, not the bridge's fault: no line.
            delete instance;
            return nullptr;
        }
        return instance;
    }

    template <typename Params>
    static int32_t set_parameters(void *handle, const Params *params) {
        if (handle == nullptr || params == nullptr) return 0;
        Link &link = instance_of(handle)->link;
        // The picture area at the staging buffer's size; the packet area half as large
        // again (it grows when a kernel's packet needs more).
        link.begin(link.bounds().open);
        const int32_t width = params->nWidth, height = params->nHeight;
        const uint64_t picture = width > 0 && height > 0 ? uint64_t(width) * uint64_t(height) * 3 / 2 : 0;
        if (!link.reserve(picture, picture / 2 + kInitialPacketArea, name(kSetParameters))) return 0;
        Request request{};
        request.params = params_as<WireParams>(*params);
        Reply reply;
        if (!link.exchange(Op::SetParams, request, name(kSetParameters), &reply)) return 0;
        // A refusal leaves the kernel's encoder as it is in-process: it may take other
        // parameters, and CloseEncoder releases it in the helper before the helper ends.
        return reply.result;
    }

    template <typename ExtraData>
    static int32_t get_extension_data(void *handle, ExtraData *headers) {
        if (handle == nullptr || headers == nullptr) return 0;
        Link &link = instance_of(handle)->link;
        Reply reply;
        link.begin(link.bounds().open);
        if (!link.exchange(Op::GetHeaders, Request{}, name(kGetExtensionData), &reply))
            return 0;
        headers->size = reply.dataSize;
        headers->pData = link.packet();
        return reply.result;
    }

    // The picture's one extra copy, into the section (streaming: the helper's core read the
    // area last); the packet stays there, valid until the next call.
    template <typename KernelPacket>
    static int32_t push_frame(void *handle, uint8_t *picture, int32_t size, int32_t timeStamp,
                              KernelPacket *packet) {
        if (handle == nullptr || packet == nullptr) return 0;
        Link &link = instance_of(handle)->link;
        if (!link.alive()) {
            link.say(name(kPushFrame), "the helper has already ended");
            return 0;
        }
        if (picture == nullptr || size < 0) {
            link.say(name(kPushFrame), "no picture (" + std::to_string(size) + " bytes)");
            return 0;
        }
        link.begin(link.bounds().picture);
        if (!link.reserve(uint64_t(size), link.packet_capacity(), name(kPushFrame))) return 0;
        stream_copy(link.picture(), picture, size_t(size));
        Request request{};
        request.pictureSize = size;
        request.timeStamp = timeStamp;
        Reply reply;
        if (!link.exchange(Op::Push, request, name(kPushFrame), &reply)) return 0;
        packet->pBuffer = link.packet();
        packet->nBufSize = reply.dataSize;
        packet->nPicType = reply.nPicType;
        packet->nDts = reply.nDts;
        packet->nReserved = reply.nReserved;
        return reply.result;
    }

    // Ends the helper and waits for it, also after a fault.
    static int32_t close_encoder(void *handle) {
        if (handle == nullptr) return 0;
        Instance *instance = instance_of(handle);
        int32_t result = 1;
        Reply reply;
        if (instance->link.alive()) {
            instance->link.begin(instance->link.bounds().open);
            if (instance->link.exchange(Op::Close, Request{}, name(kCloseEncoder), &reply)) result = reply.result;
        }
        instance->link.close();
        delete instance;
        return result;
    }
};

}  // namespace bridge
