// Stavrel: the scripted kernel's entry points, programmed through the host's
// velostra_nvenc_script.
#include "velostra/nvenc_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

const char scripted::kScriptSymbol[] = SCRIPTED_NVENC_SYMBOL;

KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, scripted)
