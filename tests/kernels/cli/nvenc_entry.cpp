// Stavrel: velostra-encode's test kernel under the NVENC kernel's names and records.
#include "velostra/nvenc_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, encode_test_kernel::EntryPoints)
