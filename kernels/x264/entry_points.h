// Both kernels' entry points over the shared x264 encoder; cuda_entry.cpp and
// nvenc_entry.cpp export them under each kernel's names and records (kernel_export.h).
#pragma once

#include "encoder.h"
#include "encoder_entries.h"

namespace x264 {

struct EntryPoints : EncoderEntries<Encoder, Settings, Packet> {
    // x264 runs wherever the kernel loads.
    static int32_t support_encode() { return 1; }
};

}  // namespace x264
