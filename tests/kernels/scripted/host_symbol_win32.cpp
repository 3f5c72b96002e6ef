/*
 * Searches only the running executable's export table, which GetModuleHandleA(nullptr) selects.
 */
#include <windows.h>

#include "entry_points.h"

void *scripted::find_host_symbol(const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(nullptr), name));
}
