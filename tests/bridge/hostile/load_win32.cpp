// A bare name as LoadLibrary searches for it.
#include <windows.h>

#include "entry_points.h"

namespace hostile {
bool loads_by_bare_name(const char *name) {
    HMODULE library = LoadLibraryA(name);
    if (library != nullptr) FreeLibrary(library);
    return library != nullptr;
}
}  // namespace hostile
