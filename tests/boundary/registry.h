// The stand-in's registry as the module's records see it, walked the way a host walks it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace boundary {

// Every record from the head, in registration order. A list that does not end within
// kLongestRegistry records (a record registered twice can link back to itself) fails.
constexpr int kLongestRegistry = 64;
std::vector<const AVCodec *> registry();
std::vector<std::string> registry_names();

}  // namespace boundary
