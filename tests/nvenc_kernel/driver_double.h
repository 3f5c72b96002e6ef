// The driver double as the tests control and inspect it: the same libraries the kernels load
// (nvEncodeAPI and nvcuda from the system directory, natively the sonames on the library
// path), held for the life of the object so that their state outlives every kernel load.
#pragma once

#include <string>

namespace nvtest {

class DriverDouble {
public:
    DriverDouble();  // fails the test when either library or a control export is missing
    ~DriverDouble();
    DriverDouble(const DriverDouble &) = delete;
    DriverDouble &operator=(const DriverDouble &) = delete;

    bool loaded() const { return encode_ != nullptr && cuda_ != nullptr; }
    // Replaces both libraries' configuration and resets their call counters; fails the test
    // on a syntax error.
    void configure(const std::string &options);
    int live(const char *what) const;
    int calls(const std::string &function) const;
    std::string violation() const;
    std::string last_init() const;
    // What is alive ("sessions 1, locks 1") and any strictness violation; empty when clean.
    std::string leftovers() const;

private:
    void *encode_ = nullptr;
    void *cuda_ = nullptr;
    struct Exports {
        int (*configure)(const char *);
        int (*live)(const char *);
        int (*calls)(const char *);
        const char *(*violation)();
    } encodeExports_{}, cudaExports_{};
    const char *(*lastInit_)() = nullptr;
};

// Every API function of the double, CUDA's first.
extern const char *const kDriverFunctions[];
extern const int kDriverFunctionCount;

}  // namespace nvtest
