#include "trace/trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/platform.h"

void TraceLine(const char *format, ...) {
    // Every line the module writes fits the stack buffer, so tracing from the encode
    // path allocates nothing; a longer text (a long kernel path) grows onto the heap.
    char local[320];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof local) {
        platform::debug_output(local);
        return;
    }
    char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return;
    va_start(args, format);
    vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    platform::debug_output(text);
    free(text);
}
