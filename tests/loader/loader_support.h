// What the loader tests share: the shared kernel helpers and guarded path buffers.
#pragma once

#include <string.h>

#include <string>

#include "kernel/loader.h"
#include "support/kernels.h"
#include "support/rig.h"
#include "support/sentinels.h"

namespace loader {

using os::kLibraryMissing;
using os::kSeparator;
using test::fill_with_sentinels;
using test::kKernels;
using test::name_of;
using test::other_than;
using test::sentinel;
using test::sentinel_entry;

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
