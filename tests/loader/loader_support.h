// What the loader tests share: kernels by both names, sentinels, guarded path buffers.
#pragma once

#include <stdint.h>
#include <string.h>

#include <ostream>
#include <string>

#include "kernel/loader.h"
#include "support/rig.h"

namespace loader {

using rig::Kernel;
constexpr Kernel kKernels[] = {Kernel::Cuda, Kernel::Nvenc};

using os::kLibraryMissing;
using os::kSeparator;

inline KernelLibrary library_of(Kernel kernel) {
    return kernel == Kernel::Cuda ? KernelLibrary::Cuda : KernelLibrary::Nvenc;
}
inline Kernel other_than(Kernel kernel) { return kernel == Kernel::Cuda ? Kernel::Nvenc : Kernel::Cuda; }
inline const char *name_of(Kernel kernel) { return kernel == Kernel::Cuda ? "cuda" : "nvenc"; }

// A value no load or resolution yields, so that a field left alone shows.
inline void *sentinel() { return reinterpret_cast<void *>(static_cast<uintptr_t>(0x5e171e10)); }
inline platform::EntryPoint sentinel_entry() { return reinterpret_cast<platform::EntryPoint>(sentinel()); }

inline void fill_with_sentinels(KernelBinding &binding) {
    binding.moduleHandle = sentinel();
    for (platform::EntryPoint &slot : binding.slots) slot = sentinel_entry();
}

// A kernel path buffer between two guard regions, to show any write outside its 260 bytes.
struct GuardedPath {
    static constexpr size_t kGuard = 64;
    char before[kGuard];
    char path[kKernelPathSize];
    char after[kGuard];

    // The guards hold separators and an early terminator after the buffer, so that a
    // search that runs past the end finds something to cut at.
    GuardedPath() {
        memset(before, kSeparator, sizeof before);
        memset(path, 0, sizeof path);
        memset(after, 0xA5, sizeof after);
        after[0] = kSeparator;
        after[1] = '\0';
    }
    bool guards_intact() const {
        GuardedPath fresh;
        return memcmp(before, fresh.before, kGuard) == 0 && memcmp(after, fresh.after, kGuard) == 0;
    }
};
static_assert(sizeof(GuardedPath) == 2 * GuardedPath::kGuard + kKernelPathSize, "no padding between the parts");

}  // namespace loader

namespace rig {
inline void PrintTo(Kernel kernel, std::ostream *out) { *out << loader::name_of(kernel); }
}  // namespace rig
