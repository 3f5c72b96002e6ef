#include "lines.h"

#include <stdlib.h>
#include <windows.h>

namespace mf {

void say(const char *entry, const std::string &text) {
    const std::string line = std::string(entry) + ": " + text;
    OutputDebugStringA(line.c_str());
}

std::string knob_value(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace mf
