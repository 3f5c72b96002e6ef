// Brennic: velostra-encode's test kernel under the CUDA kernel's names and records.
#include "velostra/cuda_kernel.h"
#include "entry_points.h"
#include "kernel_export.h"

KERNEL_EXPORT_ENTRY_POINTS(CUDA_KERNEL_ENTRY_POINTS, encode_test_kernel::EntryPoints)
