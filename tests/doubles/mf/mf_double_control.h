// A test's hold on the installed MFT double: loaded from where COM would load it (the
// InprocServer32 of the software class in this process's registry view) and kept loaded, so
// its records outlive every object a kernel makes and releases; and its test-only exports.
//
//   mfdouble_test::MftDouble mft;
//   ASSERT_TRUE(mft.loaded()) << mft.error();
//   ASSERT_EQ(mft.configure("input=nv12,fail=SetOutputType:0x80004005"), 0);
//   ... the kernel under test runs ...
//   EXPECT_EQ(mft.live(), "");
//   EXPECT_EQ(mft.violation(), "");
#pragma once

#include <string>

namespace mfdouble_test {

// The classes' CLSIDs as the registry writes them.
extern const char kHardwareClsid[];
extern const char kSoftwareClsid[];

class MftDouble {
public:
    MftDouble();
    ~MftDouble();
    MftDouble(const MftDouble &) = delete;
    MftDouble &operator=(const MftDouble &) = delete;

    bool loaded() const { return module_ != nullptr; }
    const std::string &error() const { return error_; }
    // The file InprocServer32 names.
    const std::string &path() const { return path_; }

    // MfDoubleConfigure: 0, or -1 for a text it cannot read.
    int configure(const char *text);
    // MfDoubleReport's whole text.
    std::string report();
    // The words after the first line that starts with `key` ("violation", "injected",
    // "calls software ProcessInput"), "" when the line has nothing more, "(none)" when there is
    // no such line.
    std::string field(const std::string &key);
    std::string violation() { return field("violation"); }
    // What is alive, e.g. "1 transforms, 2 samples"; "" when nothing is.
    std::string live();
    // Calls of a method of one class ("hardware" or "software") since the last configuration.
    int calls(const char *cls, const char *method);

private:
    void *module_ = nullptr;
    std::string error_, path_;
};

}  // namespace mfdouble_test
