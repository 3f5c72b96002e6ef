// The encode callback both encoders share: pack, push, deliver. Traits name the kernel,
// its packet record and PushFrame signature, and the encoder's trace lines.
#pragma once

#include <string.h>

#include "encoder/delivery.h"
#include "encoder/packer.h"
#include "kernel/loader.h"

// Result for a packet that does not fit the host's buffer: no byte of it is delivered.
constexpr int kPacketDoesNotFit = -6;

template <typename Traits>
int encode_frame(AVCodecContext *ctx, uint8_t *buf, int buf_size, void *data) {
    typename Traits::Packet packet;
    memset(&packet, 0, sizeof packet);
    if (data == nullptr) return 0;  // no delayed packets are asked of the kernel
    EncoderPrivate *priv = encoder_private(ctx);
    const AVFrame *picture = static_cast<const AVFrame *>(data);
    if (!pack_picture(ctx, priv, picture)) return -1;
    auto pushFrame = kernel_entry<typename Traits::PushFrameFn>(Traits::kKernel, kPushFrame);
    int32_t pushed = pushFrame(priv->encoderHandle, priv->frameBuffer, priv->frameBufferSize,
                               kernel_time_stamp(picture->pts), &packet);
    if (pushed <= 0) {
        Traits::trace_refused();
        return -5;
    }
    switch (deliver_packet(priv, packet, buf, buf_size)) {
    case Delivery::Empty:
        Traits::trace_empty();
        return 0;
    case Delivery::DoesNotFit:
        Traits::trace_does_not_fit(packet.nBufSize, buf_size);
        return kPacketDoesNotFit;
    case Delivery::Delivered:
        break;
    }
    Traits::trace_delivered(packet.nBufSize, packet.nPicType, packet.nDts);
    return packet.nBufSize;
}
