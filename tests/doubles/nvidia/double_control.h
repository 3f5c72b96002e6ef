// A test's hold on the driver double: both libraries loaded as the kernels load them (so
// the test sees the same state the kernel drives) and its test-only entry points.
//
//   nvdouble_test::DriverDouble driver;
//   ASSERT_TRUE(driver.loaded()) << driver.error();
//   ASSERT_EQ(driver.configure("cap=2,fail=nvEncLockBitstream:3"), 0);
//   ... the kernel under test runs ...
//   EXPECT_EQ(driver.leftovers(), "");
//   EXPECT_EQ(driver.violation(), "");
#pragma once

#include <string>

namespace nvdouble_test {

class DriverDouble {
public:
    DriverDouble();
    ~DriverDouble();
    DriverDouble(const DriverDouble &) = delete;
    DriverDouble &operator=(const DriverDouble &) = delete;

    bool loaded() const { return encode_ && cuda_; }
    // Why it did not load, in words.
    const std::string &error() const { return error_; }

    // NvDoubleConfigure: 0, or -1 for words it does not know.
    int configure(const char *options);
    // NvDoubleLive: "contexts", "sessions", "input_buffers", "bitstream_buffers", "locks".
    int live(const char *what);
    // NvDoubleCalls of an API function of either half.
    int calls(const char *function);
    std::string violation();
    // NvDoubleMappings: "cuda_loads", "cuda_unloads", "encode_loads", "encode_unloads" in
    // this process so far, whoever loaded the halves.
    int mappings(const char *what);
    std::string last_init();
    // What is still alive, e.g. "1 sessions, 2 locks"; empty when nothing is.
    std::string leftovers();

    // An entry point of either half (the API's or the test-only ones).
    void *encode_symbol(const char *name) const;
    void *cuda_symbol(const char *name) const;
    // Where the encode half was loaded from.
    std::string encode_path() const;

private:
    void *encode_ = nullptr;
    void *cuda_ = nullptr;
    std::string error_;
};

}  // namespace nvdouble_test
