/*
 * Collects trace text from the whole process into one mutex-guarded vector while a capture is
 * live. On Windows the text arrives as debugger-output exceptions, elsewhere through an exported
 * listener function, and both routes end in record(). The vector and the capturing flag are
 * shared, so one TraceCapture may live at a time: a second would clear the first's lines, and its
 * end would stop the first.
 */
#include "support/trace_capture.h"

#include <mutex>

namespace {

std::mutex captureMutex;
std::vector<std::string> captured;
bool capturing = false;

// May run on whichever thread emits the text, hence the lock. Text that arrives outside a capture
// is dropped.
void record(const char *text, size_t length) {
    std::lock_guard<std::mutex> lock(captureMutex);
    if (capturing) captured.emplace_back(text, length);
}

}  // namespace

#if defined(_WIN32)
#include <gtest/gtest.h>
#include <windows.h>

namespace {

PVOID handlerHandle = nullptr;
// The exception is raised on the thread that prints, so a per-thread flag hides that thread's
// report while traces from other threads are still captured.
thread_local bool gtestReporting = false;

// GoogleTest copies every failure it prints to the debugger output; those lines are not
// the module's, so the result printer runs with capture suspended.
class QuietPrinter : public ::testing::EmptyTestEventListener {
public:
    explicit QuietPrinter(::testing::TestEventListener *inner) : inner_(inner) {}
    ~QuietPrinter() override { delete inner_; }
    void OnTestProgramStart(const ::testing::UnitTest &u) override { inner_->OnTestProgramStart(u); }
    void OnTestIterationStart(const ::testing::UnitTest &u, int i) override { inner_->OnTestIterationStart(u, i); }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest &u) override { inner_->OnEnvironmentsSetUpStart(u); }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest &u) override { inner_->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const ::testing::TestSuite &s) override { inner_->OnTestSuiteStart(s); }
    void OnTestStart(const ::testing::TestInfo &t) override { inner_->OnTestStart(t); }
    void OnTestPartResult(const ::testing::TestPartResult &r) override {
        gtestReporting = true;
        inner_->OnTestPartResult(r);
        gtestReporting = false;
    }
    void OnTestEnd(const ::testing::TestInfo &t) override { inner_->OnTestEnd(t); }
    void OnTestSuiteEnd(const ::testing::TestSuite &s) override { inner_->OnTestSuiteEnd(s); }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest &u) override { inner_->OnEnvironmentsTearDownStart(u); }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest &u) override { inner_->OnEnvironmentsTearDownEnd(u); }
    void OnTestIterationEnd(const ::testing::UnitTest &u, int i) override { inner_->OnTestIterationEnd(u, i); }
    void OnTestProgramEnd(const ::testing::UnitTest &u) override { inner_->OnTestProgramEnd(u); }

private:
    ::testing::TestEventListener *inner_;
};

class QuietPrinterInstaller : public ::testing::Environment {
public:
    void SetUp() override {
        ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
        // Release hands over ownership of the printer and leaves no default one, so a repeated
        // SetUp finds null and does not wrap it twice. QuietPrinter then deletes the inner
        // printer, and the listener list deletes QuietPrinter.
        if (::testing::TestEventListener *printer = listeners.default_result_printer()) {
            listeners.Release(printer);
            listeners.Append(new QuietPrinter(printer));
        }
    }
};

[[maybe_unused]] ::testing::Environment *const quietPrinter =
    ::testing::AddGlobalTestEnvironment(new QuietPrinterInstaller);

LONG CALLBACK on_exception(PEXCEPTION_POINTERS info) {
    const EXCEPTION_RECORD *r = info->ExceptionRecord;
    // Other exceptions, and records too short to hold both parameters, go on to the next handler.
    if (r->ExceptionCode != DBG_PRINTEXCEPTION_C || r->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    if (gtestReporting) return EXCEPTION_CONTINUE_EXECUTION;
    // Parameters: the length with the terminating zero, then the text's address.
    size_t length = static_cast<size_t>(r->ExceptionInformation[0]);
    const char *text = reinterpret_cast<const char *>(r->ExceptionInformation[1]);
    // The text "abc" comes with length 4 and is recorded as 3 characters; the zero check keeps the
    // unsigned subtraction from wrapping.
    record(text, length > 0 ? length - 1 : 0);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The nonzero first argument puts this handler ahead of those already registered.
void install() { handlerHandle = AddVectoredExceptionHandler(1, on_exception); }
void uninstall() {
    RemoveVectoredExceptionHandler(handlerHandle);
    handlerHandle = nullptr;
}

}  // namespace

#else
#include <string.h>

extern "C" __attribute__((visibility("default"))) void velostra_debug_listener(const char *text) {
    record(text, strlen(text));
}

namespace {
void install() {}
void uninstall() {}
}  // namespace
#endif

namespace test {

TraceCapture::TraceCapture() {
    {
        // The lock is released before install(), and capturing is already true by then, so the
        // first line the handler sees is kept.
        std::lock_guard<std::mutex> lock(captureMutex);
        captured.clear();
        capturing = true;
    }
    install();
}

TraceCapture::~TraceCapture() {
    uninstall();
    std::lock_guard<std::mutex> lock(captureMutex);
    capturing = false;
    captured.clear();
}

std::vector<std::string> TraceCapture::lines() const {
    std::lock_guard<std::mutex> lock(captureMutex);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // recording.
    return captured;
}

void TraceCapture::clear() {
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
}

}  // namespace test
