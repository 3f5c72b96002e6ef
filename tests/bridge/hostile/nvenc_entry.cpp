// Stavrel over the hostile kernel.
#include "velostra/nvenc_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, hostile::EntryPoints)
