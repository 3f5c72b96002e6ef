// Brennic: the fault kernel under the CUDA kernel's names and records.
#include "velostra/cuda_kernel.h"
#include "fault_kernel.h"
#include "kernel_export.h"

KERNEL_EXPORT_ENTRY_POINTS(CUDA_KERNEL_ENTRY_POINTS, check_fault::EntryPoints)
