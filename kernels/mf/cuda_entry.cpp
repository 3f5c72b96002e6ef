// The CUDA kernel contract ("Brennic") over the shared MFT encoder.
#include "velostra/cuda_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

MF_ENTRY_NAMES(CUDA_KERNEL_ENTRY_POINTS);
KERNEL_EXPORT_ENTRY_POINTS(CUDA_KERNEL_ENTRY_POINTS, mf::EntryPoints)
