/*
 * Searches the process's global symbols, the executable's included; null when none matches.
 */
#include <dlfcn.h>

#include "entry_points.h"

void *scripted::find_host_symbol(const char *name) { return dlsym(RTLD_DEFAULT, name); }
