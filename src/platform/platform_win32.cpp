// Win32: the real loader, the msvcrt multibyte search and OutputDebugStringA.
#include "platform/platform.h"

#include <windows.h>
#include <mbstring.h>

namespace platform {

const int32_t kErrorBadPath = ERROR_BAD_PATHNAME;
const int32_t kErrorPathTooLong = ERROR_FILENAME_EXCED_RANGE;

bool host_executable_path(char *buffer, size_t size) {
    DWORD length = GetModuleFileNameA(GetModuleHandleA(nullptr), buffer, static_cast<DWORD>(size));
    // A full buffer means the name was cut (and, on older systems, left unterminated).
    return length != 0 && length < size;
}

char *last_separator(char *path) {
    return reinterpret_cast<char *>(_mbsrchr(reinterpret_cast<unsigned char *>(path), '\\'));
}

LibraryHandle load_library(const char *path) { return LoadLibraryA(path); }

EntryPoint resolve(LibraryHandle library, const char *name) {
    return reinterpret_cast<EntryPoint>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void free_library(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }

int32_t last_error() { return static_cast<int32_t>(GetLastError()); }

void set_last_error(int32_t code) { SetLastError(static_cast<DWORD>(code)); }

void debug_output(const char *text) { OutputDebugStringA(text); }

}  // namespace platform
