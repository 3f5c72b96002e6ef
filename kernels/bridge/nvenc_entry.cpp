// Stavrel: the NVENC kernel's entry points, each forwarded to a helper process.
#include "entry_points.h"
#include "kernel_export.h"
#include "velostra/nvenc_kernel.h"

using NvencBridge = bridge::Entries<bridge::Contract::Nvenc>;
KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, NvencBridge)
