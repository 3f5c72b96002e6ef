// The NVENC kernel contract ("Stavrel") over the shared x264 encoder.
#include "velostra/nvenc_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, x264::EntryPoints)
