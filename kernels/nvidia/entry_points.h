// Both kernels' entry points over the shared NVENC encoder; cuda_entry.cpp and
// nvenc_entry.cpp export them under each kernel's names and records (kernel_export.h).
#pragma once

#include "encoder.h"
#include "encoder_entries.h"

namespace nvidia {

struct EntryPoints : EncoderEntries<Encoder> {
    static int32_t support_encode() { return nvidia::support_encode(); }
};

}  // namespace nvidia
