// Stavrel: the fault kernel under the NVENC kernel's names and records.
#include "velostra/nvenc_kernel.h"
#include "fault_kernel.h"
#include "kernel_export.h"

KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, check_fault::EntryPoints)
