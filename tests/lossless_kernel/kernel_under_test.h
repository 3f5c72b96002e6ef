// The lossless kernels as built, loaded by path and bound by name as the module binds them,
// behind one interface so that every test runs against both.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel_library.h"

namespace lossless_test {

struct Packet {
    std::vector<uint8_t> bytes;
    int32_t picType = 0;
    int32_t dts = 0;
};

class Kernel {
public:
    virtual ~Kernel() = default;
    virtual std::string name() const = 0;
    virtual int32_t support() = 0;
    virtual void *create() = 0;
    virtual int32_t set_params(void *encoder, int32_t width, int32_t height, int32_t frameRate) = 0;
    // Copies the headers out; returns the entry point's result.
    virtual int32_t headers(void *encoder, std::vector<uint8_t> *bytes) = 0;
    virtual int32_t push(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) = 0;
    virtual void close(void *encoder) = 0;
};

// Fails the calling test (and returns null) when the library or an entry point is missing.
std::unique_ptr<Kernel> load(KernelLibrary which);

// An encoder that closes itself.
class Session {
public:
    explicit Session(Kernel &kernel) : kernel_(kernel), encoder_(kernel.create()) {}
    ~Session() {
        if (encoder_) kernel_.close(encoder_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    void *handle() const { return encoder_; }

private:
    Kernel &kernel_;
    void *encoder_;
};

}  // namespace lossless_test
