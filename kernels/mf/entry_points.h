// Both kernels' entry points over the shared MFT encoder; cuda_entry.cpp and nvenc_entry.cpp
// export them under each kernel's names and records (kernel_export.h).
#pragma once

#include "encoder.h"
#include "encoder_entries.h"
#include "lines.h"

namespace mf {

struct EntryPoints : EncoderEntries<Encoder> {
    static int32_t support_encode() { return mf::support_encode(); }
};

}  // namespace mf
