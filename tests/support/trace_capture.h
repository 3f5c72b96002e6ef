// Captures the module's trace lines inside the test process: on Windows a vectored
// handler for the debugger-output exception, natively the POSIX layer's listener.
#pragma once

#include <string>
#include <vector>

namespace test {

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::vector<std::string> lines() const;
    void clear();
};

}  // namespace test
