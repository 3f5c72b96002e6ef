// The scripted kernels' records, exported by every test executable (see scripted_kernel.h).
#pragma once

#include "scripted/scripted_kernel.h"

SCRIPTED_HOST_EXPORT ScriptedKernel velostra_cuda_script;
SCRIPTED_HOST_EXPORT ScriptedKernel velostra_nvenc_script;

namespace test {

// Both scripts back to their defaults, logs emptied.
void reset_scripts();

}  // namespace test
