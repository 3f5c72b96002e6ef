// The two encoder kernels, as the module and the tests name them.
#pragma once

enum class KernelLibrary { Cuda, Nvenc };
