// Win32: LoadLibraryExA limited to the system directory, so that a DLL of the driver's name
// beside a host's executable, in its current directory or on PATH is never the one loaded.
#include <windows.h>

#include "driver_os.h"

namespace nvidia::os {

// A 64-bit process finds the encoder API under its own name; nvcuda keeps one name for both.
#ifdef _WIN64
const char *const kEncodeLibrary = "nvEncodeAPI64.dll";
#else
const char *const kEncodeLibrary = "nvEncodeAPI.dll";
#endif
const char *const kCudaLibrary = "nvcuda.dll";

Library load_driver(const char *name, std::string &why) {
    DWORD previousMode = 0;
    const bool quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != 0;
    HMODULE library = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const DWORD code = GetLastError();
    if (quiet) SetThreadErrorMode(previousMode, nullptr);
    if (library != nullptr) return library;
    char directory[MAX_PATH] = "";
    const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) directory[0] = '\0';
    const std::string path = std::string(directory) + "\\" + name;
    const bool present = directory[0] != '\0' && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    why = std::string(name) + (present ? " in the system directory " : " is not in the system directory ") +
          directory + (present ? " did not load" : "") + " (error " + std::to_string(code) + ")";
    return nullptr;
}

void *symbol(Library library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unload(Library library) { FreeLibrary(static_cast<HMODULE>(library)); }

void pin(Library library, const char *) {
    // By an address inside it: the very module loaded, never another one of that name.
    HMODULE pinned = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       static_cast<LPCSTR>(library), &pinned);
}

void debug_line(const char *text) { OutputDebugStringA(text); }

}  // namespace nvidia::os
