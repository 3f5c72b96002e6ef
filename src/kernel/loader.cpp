#include "kernel/loader.h"

#include <string.h>

namespace {

struct KernelTable {
    const char *fileName;
    const char *entryNames[kEntrySlotCount];
};

const KernelTable kTables[] = {
    {PLATFORM_LIBRARY_PREFIX "Brennic" PLATFORM_LIBRARY_SUFFIX,
     {"Cuda_SupportEncode", "Cuda_CreateEncoder", "Cuda_SetParameter", "Cuda_GetExtensionData",
      "Cuda_PushFrame", "Cuda_CloseEncode"}},
    {PLATFORM_LIBRARY_PREFIX "Stavrel" PLATFORM_LIBRARY_SUFFIX,
     {"NVENC_SupportEncode", "NVENC_CreateEncoder", "NVENC_SetParams", "NVENC_GetExtensionData",
      "NVENC_PushFrame", "NVENC_CloseEncoder"}},
};

KernelBinding bindings[2];

const KernelTable &table(KernelLibrary kernel) { return kTables[static_cast<int>(kernel)]; }

}  // namespace

KernelBinding &kernel_binding(KernelLibrary kernel) { return bindings[static_cast<int>(kernel)]; }

const char *kernel_file_name(KernelLibrary kernel) { return table(kernel).fileName; }

const char *kernel_entry_name(KernelLibrary kernel, EntrySlot slot) {
    return table(kernel).entryNames[slot];
}

bool place_kernel_file_name(char (&kernelPath)[kKernelPathSize], const char *fileName) {
    // A name that fills the buffer may have lost its terminating zero (Windows XP leaves a
    // cut name unterminated): searching it would run past the end.
    if (memchr(kernelPath, '\0', sizeof kernelPath) == nullptr) {
        platform::set_last_error(platform::kErrorPathTooLong);
        return false;
    }
    char *separator = platform::last_separator(kernelPath);
    if (separator == nullptr) {
        platform::set_last_error(platform::kErrorBadPath);
        return false;
    }
    size_t directoryLength = static_cast<size_t>(separator - kernelPath) + 1;
    size_t fileNameSize = strlen(fileName) + 1;
    if (fileNameSize > sizeof kernelPath - directoryLength) {
        platform::set_last_error(platform::kErrorPathTooLong);
        return false;
    }
    memcpy(kernelPath + directoryLength, fileName, fileNameSize);
    return true;
}

void build_kernel_path(KernelLibrary kernel, char (&kernelPath)[kKernelPathSize]) {
    memset(kernelPath, 0, sizeof kernelPath);
    if (!platform::host_executable_path(kernelPath, sizeof kernelPath)) {
        memset(kernelPath, 0, sizeof kernelPath);
        platform::set_last_error(platform::kErrorPathTooLong);
        return;
    }
    if (!place_kernel_file_name(kernelPath, kernel_file_name(kernel)))
        memset(kernelPath, 0, sizeof kernelPath);
}

bool load_kernel(KernelLibrary kernel, const char *kernelPath) {
    KernelBinding &binding = kernel_binding(kernel);
    // An empty path is one build_kernel_path refused; its error is already set.
    binding.moduleHandle = kernelPath[0] != '\0' ? platform::load_library(kernelPath) : nullptr;
    return binding.moduleHandle != nullptr;
}

int resolve_kernel_entries(KernelLibrary kernel, EntryList list) {
    KernelBinding &binding = kernel_binding(kernel);
    for (int position = 1; position <= list.count; ++position) {
        EntrySlot slot = static_cast<EntrySlot>(list.first + position - 1);
        binding.slots[slot] = platform::resolve(binding.moduleHandle, kernel_entry_name(kernel, slot));
        if (binding.slots[slot] == nullptr) {
            unload_kernel(kernel);
            return position;
        }
    }
    return 0;
}

void unload_kernel(KernelLibrary kernel) {
    KernelBinding &binding = kernel_binding(kernel);
    if (binding.moduleHandle != nullptr) platform::free_library(binding.moduleHandle);
    binding.moduleHandle = nullptr;
}
