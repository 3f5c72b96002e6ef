// What the probe tests share: each kernel's script, name and the platform's error codes.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>

#include "support/rig.h"
#include "support/scripts.h"

namespace rig {
inline void PrintTo(Kernel kernel, std::ostream *out) { *out << (kernel == Kernel::Cuda ? "cuda" : "nvenc"); }
}  // namespace rig

namespace probe {

using rig::Kernel;
constexpr Kernel kKernels[] = {Kernel::Cuda, Kernel::Nvenc};

using os::kEntryMissing;
using os::kLibraryMissing;

inline ScriptedKernel &script_of(Kernel kernel) {
    return kernel == Kernel::Cuda ? velostra_cuda_script : velostra_nvenc_script;
}
inline const char *name_of(Kernel kernel) { return kernel == Kernel::Cuda ? "cuda" : "nvenc"; }
inline Kernel other_than(Kernel kernel) { return kernel == Kernel::Cuda ? Kernel::Nvenc : Kernel::Cuda; }

// Every entry but SupportEncode left uncalled, SupportEncode called `asked` times.
inline void expect_only_support_encode(Kernel kernel, int asked) {
    const ScriptedKernel &script = script_of(kernel);
    for (int entry = 0; entry < kScriptedEntryCount; ++entry)
        EXPECT_EQ(script.counts[entry], entry == kScriptedSupportEncode ? asked : 0)
            << name_of(kernel) << " kernel, entry " << entry;
    EXPECT_EQ(script.liveEncoders, 0);
}

}  // namespace probe
