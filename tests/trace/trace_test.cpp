// TraceLine formats into a stack buffer and moves to the heap for a longer text; both
// ways must hand the text over whole, formatted from the same arguments, as one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/trace_capture.h"
#include "trace/trace.h"

namespace {

using Lines = std::vector<std::string>;

// A text of `length` bytes made of a printable pattern that shows where a cut falls.
std::string pattern(size_t length) {
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

// Every length across the stack buffer's edge, and some far beyond it.
std::vector<size_t> lengths() {
    std::vector<size_t> all = {0, 1, 2, 100, 1000, 4096, 70000};
    for (size_t n = 250; n <= 400; ++n) all.push_back(n);
    return all;
}

TEST(TraceLine, AFormattedTextOfAnyLengthArrivesWholeAsOneLine) {
    for (size_t length : lengths()) {
        SCOPED_TRACE("a text of " + std::to_string(length) + " bytes");
        const std::string text = pattern(length);
        test::TraceCapture trace;
        TraceLine("%s", text.c_str());
        EXPECT_EQ(trace.lines(), Lines{text});
    }
}

// The heap copy formats the arguments a second time: each one, before and after a long
// string, must come out as in the first.
TEST(TraceLine, ArgumentsAroundALongStringKeepTheirValues) {
    for (size_t length : lengths()) {
        SCOPED_TRACE("a string of " + std::to_string(length) + " bytes between the numbers");
        const std::string path = pattern(length);
        test::TraceCapture trace;
        TraceLine("nvenc_encode_support failed! szCudaKernelPath:%s errcode:%d %u %c", path.c_str(), -126,
                  4000000000u, 'Z');
        EXPECT_EQ(trace.lines(),
                  Lines{"nvenc_encode_support failed! szCudaKernelPath:" + path + " errcode:-126 4000000000 Z"});
    }
}

}  // namespace
