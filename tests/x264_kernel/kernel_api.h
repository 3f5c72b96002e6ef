// One face for both x264 kernels: each library loaded by path from the kernels' folder,
// its six entry points resolved by their contract names.
#pragma once

#include <stdint.h>

#include <string>

#include "kernel/kernel_library.h"

namespace x264test {

// "Cuda" or "Nvenc", for test names.
std::string case_name(KernelLibrary kernel);

struct Params {
    int32_t width;
    int32_t height;
    int32_t frameRate;
    int32_t keyIntervalSec;
    int32_t bitRate;
    float aspect;  // reaches only the NVENC kernel
};

struct Packet {
    const uint8_t *data;
    int32_t size;
    int32_t picType;
    int32_t dts;
};

class Kernel {
public:
    explicit Kernel(KernelLibrary kernel);  // fails the test when the library or an entry is missing
    ~Kernel();
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;

    bool loaded() const { return library_ != nullptr; }
    int32_t support() const;
    void *create() const;
    int32_t set_params(void *encoder, const Params &params) const;
    int32_t headers(void *encoder, const uint8_t **data, int32_t *size) const;
    // The packet record is filled with a sentinel first, so fields left unwritten show.
    int32_t push(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) const;
    void close(void *encoder) const;

private:
    KernelLibrary kernel_;
    void *library_ = nullptr;
    void *entries_[6] = {};
};

}  // namespace x264test
