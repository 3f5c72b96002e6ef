/*
 * Holds the two scripted kernels' records and resets both by assigning default-constructed ones.
 */
#include "support/scripts.h"

ScriptedKernel velostra_cuda_script;
ScriptedKernel velostra_nvenc_script;

namespace test {

void reset_scripts() {
    velostra_cuda_script = ScriptedKernel();
    velostra_nvenc_script = ScriptedKernel();
}

}  // namespace test
