// POSIX: dlopen and friends, and a debugger-output twin that stays silent unless the
// host process defines velostra_debug_listener (found at run time, never linked).
#include "platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace platform {

const int32_t kErrorBadPath = EINVAL;
const int32_t kErrorPathTooLong = ENAMETOOLONG;

namespace {
// Per thread, like the Win32 last error, so one thread's failure can't replace the code another is
// about to read. Successful calls don't clear it.
thread_local int32_t lastError = 0;
}

bool host_executable_path(char *buffer, size_t size) {
    ssize_t length = readlink("/proc/self/exe", buffer, size);
    // readlink adds no terminating zero and cuts silently, so a result that fills the buffer is
    // refused: with 260 bytes, 259 characters fit.
    if (length <= 0 || static_cast<size_t>(length) >= size) return false;
    buffer[length] = '\0';
    return true;
}

char *last_separator(char *path) { return strrchr(path, '/'); }

LibraryHandle load_library(const char *path) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // dlopen gives a message but no code, so one is derived: access's errno, such as ENOENT for a
    // missing file, or ENOEXEC for one that exists but won't load.
    if (library == nullptr) lastError = access(path, F_OK) != 0 ? errno : ENOEXEC;
    return library;
}

EntryPoint resolve(LibraryHandle library, const char *name) {
    void *address = dlsym(library, name);
    if (address == nullptr) lastError = ENOENT;
    return reinterpret_cast<EntryPoint>(address);
}

// Leaves lastError alone, so resolve's ENOENT survives the release that follows it.
void free_library(LibraryHandle library) { dlclose(library); }

int32_t last_error() { return lastError; }

void set_last_error(int32_t code) { lastError = code; }

void debug_output(const char *text) {
    using Listener = void (*)(const char *);
    // Looked up once, at the first call; a listener that becomes visible later is not noticed.
    static const Listener listener =
        reinterpret_cast<Listener>(dlsym(RTLD_DEFAULT, "velostra_debug_listener"));
    if (listener != nullptr) listener(text);
}

}  // namespace platform
