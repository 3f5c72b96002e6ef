// Stavrel: the NVENC kernel's entry points over the lossless writer. Its packet orders
// the fields differently from the CUDA kernel's.
#include "velostra/nvenc_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, lossless::EntryPoints)
