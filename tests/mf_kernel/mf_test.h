// What the Media Foundation pair's tests against the MFT double reach for: the double as a
// test holds it (tests/doubles/mf), its report's lines by their first words, and the double's
// two classes as the pair names them.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mf_double_control.h"
#include "support/kernel_encoding.h"
#include "support/media.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace mf_test {

using namespace media;
using namespace test;

inline constexpr char kHardware[] = "{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1}, hardware";
inline constexpr char kSoftware[] = "{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A2}, software";

// The report's lines that begin with prefix ("type hardware output"), in order.
inline std::vector<std::string> report_lines(const std::string &report, const std::string &prefix) {
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix + " ", 0) == 0 || line == prefix) lines.push_back(line);
    return lines;
}

// The one line of prefix, or "" when there is none or more than one.
inline std::string report_line(const std::string &report, const std::string &prefix) {
    const std::vector<std::string> lines = report_lines(report, prefix);
    return lines.size() == 1 ? lines[0] : "";
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What is alive in the double and the first rule broken, in words; empty when clean.
inline std::string leftovers(mfdouble_test::MftDouble &mft) {
    std::string text = mft.live();
    const std::string wrong = mft.violation();
    if (!wrong.empty()) text += (text.empty() ? "" : "; ") + std::string("violation: ") + wrong;
    return text;
}

inline void configure(mfdouble_test::MftDouble &mft, const std::string &options) {
    EXPECT_EQ(mft.configure(options.c_str()), 0) << "double options: " << options;
}

// Sets a variable for a scope, and unsets it after.
class Knob {
public:
    Knob(const char *name, const char *value) : name_(name) { os::set_variable(name, value); }
    ~Knob() { os::set_variable(name_, nullptr); }
    Knob(const Knob &) = delete;
    Knob &operator=(const Knob &) = delete;

private:
    const char *name_;
};

}  // namespace mf_test
