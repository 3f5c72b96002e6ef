// A kernel binding filled with a value no load or resolution yields, so that a field the
// code under test leaves alone shows.
#pragma once

#include <stdint.h>

#include "kernel/loader.h"

namespace test {

inline void *sentinel() { return reinterpret_cast<void *>(static_cast<uintptr_t>(0x5e171e10)); }
inline platform::EntryPoint sentinel_entry() { return reinterpret_cast<platform::EntryPoint>(sentinel()); }

inline void fill_with_sentinels(KernelBinding &binding) {
    binding.moduleHandle = sentinel();
    for (std::atomic<platform::EntryPoint> &slot : binding.slots) slot.store(sentinel_entry());
}

}  // namespace test
