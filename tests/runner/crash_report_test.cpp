#include <gtest/gtest.h>

#include <windows.h>

extern "C" {
#include "libavutil/mem.h"
}

#include "support/thread_start.h"

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER reporter = nullptr;

LONG WINAPI report_and_end(EXCEPTION_POINTERS *info) {
    reporter(info);
    return EXCEPTION_EXECUTE_HANDLER;
}

// In the child: the report, then the end, without Wine's debugger and its long backtrace.
// That end comes at once, so GoogleTest's watcher thread, started by the child's
// SCOPED_TRACE, must first finish starting (support/thread_start.cpp says why).
void fault_quietly(void (*fault)()) {
    reporter = SetUnhandledExceptionFilter(report_and_end);
    for (int waited = 0; test::threads_not_started() > 0 && waited < 20000; ++waited) Sleep(1);
    fault();
}

// Each fault in a process of its own: the report names the module and offset, what was
// touched, and the callers' modules from the stack.
TEST(CrashReportDeathTest, NamesWhereTheProcessFaulted) {
    struct Row {
        const char *label;
        void (*fault)();
        DWORD exitCode;
        const char *report;
    } rows[] = {
        // av_free reads below the pointer: the stand-in its block header 16 bytes down, real
        // releases the alignment offset in the byte before it.
        {"read inside avutil-51.dll", [] { av_free(reinterpret_cast<void *>(16)); }, EXCEPTION_ACCESS_VIOLATION,
         "^crash: access violation \\(0xc0000005\\) at avutil-51\\.dll\\+0x\\w+, reading 0x\\w, thread 0x\\w+\n"},
        {"write in the test program",
         [] {
             volatile int *volatile target = reinterpret_cast<volatile int *>(0x20);
             *target = 1;
         },
         EXCEPTION_ACCESS_VIOLATION,
         "^crash: access violation \\(0xc0000005\\) at runner_tests\\.exe\\+0x\\w+, writing 0x20, thread 0x\\w+\n"},
        {"call through a null pointer",
         [] {
             void (*volatile nowhere)() = nullptr;
             nowhere();
         },
         EXCEPTION_ACCESS_VIOLATION,
         "^crash: access violation \\(0xc0000005\\) at 0x0, executing 0x0, thread 0x\\w+\n"},
        {"integer division by zero",
         [] {
             volatile int seven = 7, zero = 0;
             volatile int quotient = seven / zero;
             (void)quotient;
         },
         EXCEPTION_INT_DIVIDE_BY_ZERO,
         "^crash: integer division by zero \\(0xc0000094\\) at runner_tests\\.exe\\+0x\\w+, thread 0x\\w+\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // The caller of the faulting code is named on the stack line, even where the
        // faulting address lies in no module.
        const std::string report = std::string(row.report) + "crash: code addresses on the stack:.* runner_tests\\.exe\\+0x";
        EXPECT_EXIT(fault_quietly(row.fault), ::testing::ExitedWithCode(static_cast<int>(row.exitCode)), report);
    }
}

}  // namespace
