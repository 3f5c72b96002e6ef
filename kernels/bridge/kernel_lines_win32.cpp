// Win32: OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text's length and address;
// a first vectored handler takes the line and lets the call return.
#include <windows.h>

#include <string>

#include "channel.h"

namespace {

void (*g_sink)(const char *) = nullptr;

LONG CALLBACK take_line(EXCEPTION_POINTERS *exception) {
    const EXCEPTION_RECORD *record = exception->ExceptionRecord;
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2 || g_sink == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    const auto *text = reinterpret_cast<const char *>(record->ExceptionInformation[1]);
    const size_t length = size_t(record->ExceptionInformation[0]);
    if (text != nullptr) {
        std::string line(text, length > 0 && text[length - 1] == '\0' ? length - 1 : length);
        g_sink(line.c_str());
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

namespace bridge::os {
void listen_to_kernel(void (*sink)(const char *line)) {
    g_sink = sink;
    AddVectoredExceptionHandler(1, take_line);
}
}  // namespace bridge::os
