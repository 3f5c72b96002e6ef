// What every test of the NVIDIA pair reaches for, in the pair's test namespace: the kernel
// client's records and the shared media helpers.
#pragma once

#include "support/kernel_client.h"
#include "support/media.h"

namespace nvidia_test {

using namespace media;
using test::Packet;
using test::Params;
using test::case_name;

}  // namespace nvidia_test
