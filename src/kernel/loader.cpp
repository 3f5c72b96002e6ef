#include "kernel/loader.h"

#include <string.h>

#include <iterator>

#include "internal/kernel_contracts.h"

namespace {

// Each contract lists its entry points slot by slot, in the order of EntrySlot.
#define SLOT_OF(context, contract, slot, name, type) k##slot,
constexpr EntrySlot kCudaSlots[] = {CUDA_KERNEL_ENTRY_POINTS(SLOT_OF, )};
constexpr EntrySlot kNvencSlots[] = {NVENC_KERNEL_ENTRY_POINTS(SLOT_OF, )};
#undef SLOT_OF

template <size_t N>
constexpr bool in_slot_order(const EntrySlot (&slots)[N]) {
    if (N != kEntrySlotCount) return false;
    for (size_t i = 0; i < N; ++i)
        if (slots[i] != static_cast<EntrySlot>(i)) return false;
    return true;
}
static_assert(in_slot_order(kCudaSlots) && in_slot_order(kNvencSlots), "entry points in slot order");
static_assert(std::size(cuda::kEntryNames) == kEntrySlotCount && std::size(nvenc::kEntryNames) == kEntrySlotCount,
              "one name per slot");

struct KernelTable {
    const char *fileName;
    const char *const *entryNames;
};

const KernelTable kTables[] = {
    {PLATFORM_LIBRARY_PREFIX CUDA_KERNEL_NAME PLATFORM_LIBRARY_SUFFIX, cuda::kEntryNames},
    {PLATFORM_LIBRARY_PREFIX NVENC_KERNEL_NAME PLATFORM_LIBRARY_SUFFIX, nvenc::kEntryNames},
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
    // An empty path is one build_kernel_path refused; its error is already set.
    platform::LibraryHandle handle = kernelPath[0] != '\0' ? platform::load_library(kernelPath) : nullptr;
    kernel_binding(kernel).moduleHandle.store(handle, std::memory_order_relaxed);
    return handle != nullptr;
}

int resolve_kernel_entries(KernelLibrary kernel, EntryList list) {
    KernelBinding &binding = kernel_binding(kernel);
    for (int position = 1; position <= list.count; ++position) {
        EntrySlot slot = static_cast<EntrySlot>(list.first + position - 1);
        platform::EntryPoint entry = platform::resolve(binding.moduleHandle.load(std::memory_order_relaxed),
                                                       kernel_entry_name(kernel, slot));
        binding.slots[slot].store(entry, std::memory_order_relaxed);
        if (entry == nullptr) {
            unload_kernel(kernel);
            return position;
        }
    }
    return 0;
}

void unload_kernel(KernelLibrary kernel) {
    // The handle is taken and the word emptied in one step, so that two unloads that overlap
    // (a probe's and a close's) release one reference between them, as they would one after
    // the other, and never the same one twice.
    platform::LibraryHandle handle = kernel_binding(kernel).moduleHandle.exchange(nullptr, std::memory_order_relaxed);
    if (handle != nullptr) platform::free_library(handle);
}
