/*
 * Finds the other half among the modules already loaded; GetModuleHandleA adds no reference, so
 * none has to be released.
 */
#include <windows.h>

#include "double_state.h"

namespace nvdouble {

const char *const kCudaLibrary = "nvcuda.dll";
const char *const kEncodeLibrary = "nvEncodeAPI.dll";

void *loaded_symbol(const char *library, const char *name) {
    HMODULE module = GetModuleHandleA(library);
    return module ? reinterpret_cast<void *>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace nvdouble
