// What every test of the NVIDIA pair reaches for, in the pair's test namespace: the kernel
// client and its encoding run, and the shared media helpers.
#pragma once

#include "support/kernel_encoding.h"
#include "support/media.h"

namespace nvidia_test {

using namespace media;
using namespace test;

}  // namespace nvidia_test
