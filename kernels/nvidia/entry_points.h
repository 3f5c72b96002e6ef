// Both kernels' entry points over the shared NVENC encoder; cuda_entry.cpp and
// nvenc_entry.cpp export them under each kernel's names and records (kernel_export.h).
#pragma once

#include "encoder.h"
#include "encoder_entries.h"

namespace nvkernel {

struct EntryPoints : EncoderEntries<Encoder, Settings, Packet> {
    static int32_t support_encode() { return nvkernel::support_encode(); }
};

}  // namespace nvkernel
