// POSIX: dlopen by soname (the kernels carry no run path, so nothing beside them is
// searched), and the debugger-output twin the module uses: silent unless the host process
// defines velostra_debug_listener.
#include <dlfcn.h>

#include "driver_os.h"

namespace nvidia::os {

const char *const kEncodeLibrary = "libnvidia-encode.so.1";
const char *const kCudaLibrary = "libcuda.so.1";

Library load_driver(const char *name, std::string &why) {
    void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *reason = dlerror();
        why = std::string(name) + " did not load (" + (reason != nullptr ? reason : "no reason given") + ")";
    }
    return library;
}

void *symbol(Library library, const char *name) { return dlsym(library, name); }

void unload(Library library) { dlclose(library); }

void pin(Library, const char *name) {
    // RTLD_NOLOAD with RTLD_NODELETE marks the loaded library as never to be unloaded.
    if (void *again = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(again);
}

void debug_line(const char *text) {
    using Listener = void (*)(const char *);
    static const Listener listener = reinterpret_cast<Listener>(dlsym(RTLD_DEFAULT, "velostra_debug_listener"));
    if (listener != nullptr) listener(text);
}

}  // namespace nvidia::os
