// The two kernels as every group of tests meets them: both in a row, their short names,
// their scripts, their contract names and types, and how gtest prints them as parameters.
#pragma once

#include <ostream>
#include <type_traits>

#include "internal/kernel_contracts.h"
#include "kernel/kernel_library.h"
#include "support/scripts.h"

// Found by argument-dependent lookup, so it lives beside the type.
inline void PrintTo(KernelLibrary kernel, std::ostream *out) {
    *out << (kernel == KernelLibrary::Cuda ? "cuda" : "nvenc");
}

namespace test {

constexpr KernelLibrary kKernels[] = {KernelLibrary::Cuda, KernelLibrary::Nvenc};

inline const char *name_of(KernelLibrary kernel) { return kernel == KernelLibrary::Cuda ? "cuda" : "nvenc"; }
inline KernelLibrary other_than(KernelLibrary kernel) {
    return kernel == KernelLibrary::Cuda ? KernelLibrary::Nvenc : KernelLibrary::Cuda;
}
// "Brennic" or "Stavrel", without the platform's prefix and suffix.
inline const char *library_name(KernelLibrary kernel) {
    return kernel == KernelLibrary::Cuda ? cuda::kLibraryName : nvenc::kLibraryName;
}
// The exported names by binding slot, as the contracts give them.
inline const char *const *entry_names(KernelLibrary kernel) {
    return kernel == KernelLibrary::Cuda ? cuda::kEntryNames : nvenc::kEntryNames;
}
// One kernel's contract at compile time: its records and entry-point types. Both contracts
// name them alike (cuda::PushFrameFn, nvenc::PushFrameFn), so one template serves both.
template <KernelLibrary K>
struct Contract {
#define TEST_CONTRACT_TYPE_(type) using type = std::conditional_t<K == KernelLibrary::Cuda, cuda::type, nvenc::type>;
#define TEST_CONTRACT_ENTRY_TYPE_(context, contract, slot, name, type) TEST_CONTRACT_TYPE_(type)
    TEST_CONTRACT_TYPE_(KernelParams)
    TEST_CONTRACT_TYPE_(ExtraData)
    TEST_CONTRACT_TYPE_(KernelPacket)
    CUDA_KERNEL_ENTRY_POINTS(TEST_CONTRACT_ENTRY_TYPE_, )
#undef TEST_CONTRACT_ENTRY_TYPE_
#undef TEST_CONTRACT_TYPE_
};
// The record the scripted kernel of that kind answers from.
inline ScriptedKernel &script_of(KernelLibrary kernel) {
    return kernel == KernelLibrary::Cuda ? velostra_cuda_script : velostra_nvenc_script;
}

}  // namespace test
