// Brennic: the scripted kernel's entry points, programmed through the host's
// velostra_cuda_script.
#include "velostra/cuda_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

const char scripted::kScriptSymbol[] = SCRIPTED_CUDA_SYMBOL;

KERNEL_EXPORT_ENTRY_POINTS(CUDA_KERNEL_ENTRY_POINTS, scripted)
