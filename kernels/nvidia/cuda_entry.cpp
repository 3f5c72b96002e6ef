// The CUDA kernel contract ("Brennic") over the shared NVENC encoder.
#include "velostra/cuda_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

const nvkernel::EntryNames nvkernel::kEntryNames{cuda::kEntryNames[0], cuda::kEntryNames[2],
                                                 cuda::kEntryNames[3], cuda::kEntryNames[4]};

KERNEL_EXPORT_ENTRY_POINTS(CUDA_KERNEL_ENTRY_POINTS, nvkernel::EntryPoints)
