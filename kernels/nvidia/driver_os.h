// What the NVENC kernels need of the operating system: the driver's libraries from the
// system's own place only, and the debugger output channel. driver_os_win32.cpp and
// driver_os_posix.cpp implement it, chosen by the build.
#pragma once

#include <string>

namespace nvidia::os {

using Library = void *;

// The driver's own file names: nvEncodeAPI.dll (nvEncodeAPI64.dll in a 64-bit process) and
// nvcuda.dll, natively the sonames.
extern const char *const kEncodeLibrary;
extern const char *const kCudaLibrary;

// Loads a driver library from the system directory (natively: by soname, the dynamic
// linker's own search, never beside the kernel); null with the reason in why otherwise.
Library load_driver(const char *name, std::string &why);
void *symbol(Library library, const char *name);
void unload(Library library);
// Keeps a loaded driver library in the process until it ends, whatever unloads it later.
void pin(Library library, const char *name);

// One line to a listening debugger or host, or to nobody.
void debug_line(const char *text);

}  // namespace nvidia::os
