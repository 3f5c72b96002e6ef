// Brennic: the CUDA kernel's entry points, each forwarded to a helper process.
#include "entry_points.h"
#include "kernel_export.h"
#include "velostra/cuda_kernel.h"

using CudaBridge = bridge::Entries<bridge::Contract::Cuda>;
KERNEL_EXPORT_ENTRY_POINTS(CUDA_KERNEL_ENTRY_POINTS, CudaBridge)
