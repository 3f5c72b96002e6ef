// What the probe tests share: each kernel's script, name and the platform's error codes.
#pragma once

#include <stdint.h>

#include <string>

#include "support/kernels.h"
#include "support/rig.h"
#include "support/scripts.h"

namespace probe {

using os::kEntryMissing;
using os::kLibraryMissing;
using test::kKernels;
using test::name_of;
using test::other_than;
using test::script_of;

// Every entry but SupportEncode left uncalled, SupportEncode called `asked` times.
inline void expect_only_support_encode(KernelLibrary kernel, int asked) {
    const ScriptedKernel &script = script_of(kernel);
    for (int entry = 0; entry < kScriptedEntryCount; ++entry)
        EXPECT_EQ(script.counts[entry], entry == kScriptedSupportEncode ? asked : 0)
            << name_of(kernel) << " kernel, entry " << entry;
    EXPECT_EQ(script.liveEncoders, 0);
}

}  // namespace probe
