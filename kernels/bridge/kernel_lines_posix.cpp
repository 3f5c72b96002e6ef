// POSIX: a kernel finds the debugger-output twin as the module does, by the name
// velostra_debug_listener in the process; the helper program exports it.
#include "channel.h"

namespace {
void (*g_sink)(const char *) = nullptr;
}

extern "C" __attribute__((visibility("default"))) void velostra_debug_listener(const char *text) {
    if (g_sink != nullptr && text != nullptr) g_sink(text);
}

namespace bridge::os {
void listen_to_kernel(void (*sink)(const char *line)) { g_sink = sink; }
}  // namespace bridge::os
