// The few operating-system calls the module makes. One implementation per platform
// (platform_win32.cpp, platform_posix.cpp) is chosen by the build; callers never test
// which one they run on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define PLATFORM_LIBRARY_PREFIX ""
#define PLATFORM_LIBRARY_SUFFIX ".dll"
#else
#define PLATFORM_LIBRARY_PREFIX "lib"
#define PLATFORM_LIBRARY_SUFFIX ".so"
#endif

namespace platform {

using LibraryHandle = void *;
using EntryPoint = void (*)();

// The longest path the module builds, terminating zero included (MAX_PATH on Windows).
constexpr size_t kMaxPath = 260;

// Writes the host's main executable path; false when it cannot be read or does not fit.
bool host_executable_path(char *buffer, size_t size);

// The last path separator of path, or null. On Windows the search is multibyte-aware
// in the process's ANSI code page: a trail byte 0x5C is not a separator.
char *last_separator(char *path);

// Null when the library does not load; last_error() then tells why.
LibraryHandle load_library(const char *path);
EntryPoint resolve(LibraryHandle library, const char *name);
void free_library(LibraryHandle library);

int32_t last_error();
void set_last_error(int32_t code);

// Codes set_last_error takes for paths the module refuses to build.
extern const int32_t kErrorBadPath;
extern const int32_t kErrorPathTooLong;

// The debugger output channel: the text reaches a listening debugger or host, or nobody.
void debug_output(const char *text);

}  // namespace platform
