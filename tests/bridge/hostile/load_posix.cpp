// A bare name as dlopen searches for it.
#include <dlfcn.h>

#include "entry_points.h"

namespace hostile {
bool loads_by_bare_name(const char *name) {
    void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) dlclose(library);
    return library != nullptr;
}
}  // namespace hostile
