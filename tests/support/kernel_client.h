// A kernel pair's library as the tests and benchmarks meet it: loaded by path, its six
// entry points bound by their contract names, and each call made with the record of its
// contract, so that the same test runs against the CUDA and the NVENC kernel.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel_library.h"
#include "support/os.h"

namespace test {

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

// The packet record as the kernel left it (data points into the kernel's buffer), and its
// bytes copied out when the push gave a packet.
struct Packet {
    const uint8_t *data = nullptr;
    int32_t size = 0;
    int32_t picType = 0;
    int32_t dts = 0;
    std::vector<uint8_t> bytes;
};

class KernelClient {
public:
    // Loads directory + the platform's file name for the kernel; fails the calling test when
    // the library or an entry point is missing.
    KernelClient(KernelLibrary kernel, const std::string &directory);
    KernelClient(const KernelClient &) = delete;
    KernelClient &operator=(const KernelClient &) = delete;

    bool loaded() const { return bound_; }
    KernelLibrary kernel() const { return kernel_; }
    std::string name() const;  // "Brennic" or "Stavrel"

    int32_t support() const;
    void *create() const;
    int32_t set_params(void *encoder, const Params &params) const;
    // The stream headers as the kernel points at them.
    int32_t headers(void *encoder, const uint8_t **data, int32_t *size) const;
    // The headers copied out, when the result says they were given (the NVENC kernel's
    // reading of the result is the stricter one).
    int32_t headers(void *encoder, std::vector<uint8_t> *bytes) const;
    // The packet record is filled with a sentinel first, so fields left unwritten show.
    int32_t push(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) const;
    // The same without the copy, for benchmarks, which would time it too: bytes stay as they were.
    int32_t push_in_place(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) const;
    void close(void *encoder) const;

private:
    KernelLibrary kernel_;
    std::string path_;
    os::Library library_;
    bool bound_ = false;
    void *entries_[6] = {};
};

// A client, or null after failing the calling test.
std::unique_ptr<KernelClient> load_kernel(KernelLibrary kernel, const std::string &directory);

// An encoder that closes itself.
class Session {
public:
    explicit Session(const KernelClient &kernel) : kernel_(kernel), encoder_(kernel.create()) {}
    ~Session() {
        if (encoder_) kernel_.close(encoder_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    void *handle() const { return encoder_; }

private:
    const KernelClient &kernel_;
    void *encoder_;
};

}  // namespace test
