// The two encoder kernels. Kernels, module and tests name them by this one type.
#pragma once

enum class KernelLibrary { Cuda, Nvenc };
