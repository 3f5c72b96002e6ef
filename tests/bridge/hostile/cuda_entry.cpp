// Brennic over the hostile kernel.
#include "velostra/cuda_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

KERNEL_EXPORT_ENTRY_POINTS(CUDA_KERNEL_ENTRY_POINTS, hostile::EntryPoints)
