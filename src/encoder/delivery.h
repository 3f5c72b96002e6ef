// What the encode callbacks do around the kernel's PushFrame: the time stamp handed over,
// and the kernel's packet turned into host output. Both kernels' packets hold the same
// fields in different orders, so the step reads them by name.
#pragma once

#include <string.h>

#include "encoder/encoder_private.h"

// The low 32 bits of the picture's pts, read as signed; AV_NOPTS_VALUE passes 0.
inline int32_t kernel_time_stamp(int64_t pts) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(pts)));
}

enum class Delivery { Empty, Delivered, DoesNotFit };

// Copies the packet into buf and records its type and time stamp in codedPicture. A packet
// larger than buf_size, or of negative size, is not delivered at all: nothing is written.
template <typename Packet>
Delivery deliver_packet(EncoderPrivate *priv, const Packet &packet, uint8_t *buf, int buf_size) {
    if (packet.nBufSize == 0) return Delivery::Empty;
    if (packet.nBufSize < 0 || packet.nBufSize > buf_size) return Delivery::DoesNotFit;
    memcpy(buf, packet.pBuffer, static_cast<size_t>(packet.nBufSize));
    AVFrame &coded = priv->codedPicture;
    switch (packet.nPicType) {
    case AV_PICTURE_TYPE_I:
        coded.pict_type = AV_PICTURE_TYPE_I;
        coded.key_frame = 1;
        break;
    case AV_PICTURE_TYPE_P:
    case AV_PICTURE_TYPE_B:
        coded.pict_type = static_cast<AVPictureType>(packet.nPicType);
        coded.key_frame = 0;
        break;
    default:
        break;
    }
    coded.pts = packet.nDts;
    return Delivery::Delivered;
}
