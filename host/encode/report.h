// What the program tells the user while and after it encodes.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

struct Tally {
    int64_t picturesIn = 0, packetsOut = 0, bytesOut = 0, headerBytes = 0;
    int64_t intra = 0, predicted = 0, bidirectional = 0, otherTypes = 0;
    int64_t rawBytesIn = 0;
};

// A carriage-return line on standard error; silent unless enabled.
class Progress {
public:
    Progress(bool enabled, int64_t expected);
    void update(int64_t done);
    ~Progress() { finish(); }
    void finish();  // clears the line

private:
    bool enabled_;
    int64_t expected_;
    std::chrono::steady_clock::time_point start_, shown_;
    size_t width_ = 0;
};

void print_summary(const Tally &tally, double seconds, const std::string &output);
