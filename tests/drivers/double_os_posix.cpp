#include <dlfcn.h>

#include "double_state.h"

namespace nvdouble {

const char *const kCudaLibrary = "libcuda.so.1";
const char *const kEncodeLibrary = "libnvidia-encode.so.1";

void *loaded_symbol(const char *library, const char *name) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void *symbol = dlsym(handle, name);
    dlclose(handle);  // the reference RTLD_NOLOAD took; the process's own keeps it loaded
    return symbol;
}

}  // namespace nvdouble
