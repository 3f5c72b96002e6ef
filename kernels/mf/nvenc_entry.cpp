// The NVENC kernel contract ("Stavrel") over the shared MFT encoder.
#include "velostra/nvenc_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

MF_ENTRY_NAMES(NVENC_KERNEL_ENTRY_POINTS);
KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, mf::EntryPoints)
