// Velostra loaded by path from this executable's directory and bound by name, as a host
// does. It stays loaded for the life of the process: libavcodec's registry keeps pointing
// into it once its encoders are registered.
#pragma once

#include <string>

#include "velostra/velostra.h"

class VelostraModule {
public:
    explicit VelostraModule(const std::string &directory);  // throws Failure

    velostra_support_fn cuda_encode_support = nullptr;
    velostra_support_fn nvenc_encode_support = nullptr;
    velostra_register_fn register_cuda_codec = nullptr;
    velostra_register_fn register_nvenc_codec = nullptr;
};
