// Velostra loaded by path from this executable's directory and bound by name, as a host
// does. It stays loaded for the life of the process: libavcodec's registry keeps pointing
// into it once its encoders are registered.
#pragma once

#include <stdint.h>

#include <string>

class VelostraModule {
public:
    explicit VelostraModule(const std::string &directory);  // throws Failure

    int32_t (*cuda_encode_support)() = nullptr;
    int32_t (*nvenc_encode_support)() = nullptr;
    void (*register_cuda_codec)() = nullptr;
    void (*register_nvenc_codec)() = nullptr;
};
