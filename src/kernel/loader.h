// Finding, loading, binding and releasing the two encoder kernels. Each kernel has one
// process-wide binding; the platform loader's reference count is the only count of loads.
#pragma once

#include <atomic>

#include "kernel/kernel_library.h"
#include "platform/platform.h"

// Binding slots in resolution order; the entry-point table in kernel_contracts.h names each
// contract's entry point for every slot (CUDA_KERNEL_ENTRY_POINTS, NVENC_KERNEL_ENTRY_POINTS).
enum EntrySlot {
    kSupportEncode,
    kCreateEncoder,
    kSetParameters,
    kGetExtensionData,
    kPushFrame,
    kCloseEncoder,
    kEntrySlotCount
};

// A host's threads use one binding at once: libavcodec's lock serialises opens and closes
// only, so an open rewrites the slots while other instances' encodes read them. Every word
// is therefore atomic. Relaxed order is enough: no word publishes other data (the loader
// orders the library's own loading), and while any instance of a kind is open its library
// stays loaded, so an open rewrites the addresses already there; an instance reads the
// slots after its own open, on the host's thread, which orders it after that open's writes.
struct KernelBinding {
    std::atomic<platform::LibraryHandle> moduleHandle;
    std::atomic<platform::EntryPoint> slots[kEntrySlotCount];
};

// A run of consecutive slots to resolve.
struct EntryList {
    EntrySlot first;
    int count;
};
constexpr EntryList kProbeList = {kSupportEncode, 1};
constexpr EntryList kEncoderList = {kCreateEncoder, 5};

constexpr size_t kKernelPathSize = platform::kMaxPath;

KernelBinding &kernel_binding(KernelLibrary kernel);
const char *kernel_file_name(KernelLibrary kernel);
const char *kernel_entry_name(KernelLibrary kernel, EntrySlot slot);

// Host executable directory plus the kernel's file name. A host name that gives no sound
// path leaves kernelPath empty and the reason in the platform's last error, so that
// load_kernel fails as for a missing library.
void build_kernel_path(KernelLibrary kernel, char (&kernelPath)[kKernelPathSize]);

// The path rule's second half: cuts kernelPath (a host file name) after its last separator
// and appends fileName with its terminating zero. False, with the reason in the platform's
// last error, when there is no separator or too little room.
bool place_kernel_file_name(char (&kernelPath)[kKernelPathSize], const char *fileName);

// Stores the load's result in moduleHandle, null included. No platform call follows the
// load, so the caller still reads its error.
bool load_kernel(KernelLibrary kernel, const char *kernelPath);

// 0 when every entry of the list resolved; else the 1-based position of the first missing
// one, after the library has been released.
int resolve_kernel_entries(KernelLibrary kernel, EntryList list);

// Releases one reference through moduleHandle (none when it is null) and empties it.
void unload_kernel(KernelLibrary kernel);

template <typename Function>
Function kernel_entry(KernelLibrary kernel, EntrySlot slot) {
    return reinterpret_cast<Function>(kernel_binding(kernel).slots[slot].load(std::memory_order_relaxed));
}
