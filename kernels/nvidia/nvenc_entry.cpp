// The NVENC kernel contract ("Stavrel") over the shared NVENC encoder.
#include "velostra/nvenc_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

const nvkernel::EntryNames nvkernel::kEntryNames{nvenc::kEntryNames[0], nvenc::kEntryNames[2],
                                                 nvenc::kEntryNames[3], nvenc::kEntryNames[4]};

KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, nvkernel::EntryPoints)
