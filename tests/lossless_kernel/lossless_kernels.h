// The lossless kernels as built, in the kernels' folder beside bin/, through the one kernel
// client, with the parameters every test here gives them.
#pragma once

#include <memory>

#include "support/kernel_client.h"
#include "support/os.h"
#include "support/rig.h"

namespace lossless_test {

using test::Packet;
using test::Session;

// Fails the calling test (and returns null) when the library or an entry point is missing.
inline std::unique_ptr<test::KernelClient> load(KernelLibrary which) {
    const std::string dir = rig::exe_dir() + ".." + os::kSeparator + "kernels" + os::kSeparator + "lossless" +
                            os::kSeparator;
    return test::load_kernel(which, dir);
}

// One key picture a second at 200 kbit/s, the picture's own aspect.
inline test::Params params(int32_t width, int32_t height, int32_t frameRate) {
    return {width, height, frameRate, 1, 200000, height > 0 ? float(double(width) / height) : 0.0f};
}

}  // namespace lossless_test
