// Both kernels' entry points over the lossless writer; cuda_entry.cpp and nvenc_entry.cpp
// export them under each kernel's names and records (kernel_export.h).
#pragma once

#include "encoder.h"
#include "encoder_entries.h"

namespace lossless {

struct EntryPoints : EncoderEntries<Encoder> {
    // The writer needs nothing of the machine.
    static int32_t support_encode() { return 1; }
};

}  // namespace lossless
