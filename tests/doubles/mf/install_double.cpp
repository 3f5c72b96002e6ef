// Installs the MFT double as a vendor's driver installs its MFT: into the system directory of
// this process's kind (System32, or SysWOW64 for a 32-bit process in a WoW64 prefix), then
// registered from there, so InprocServer32 names the installed copy in this kind's registry
// view. The copy is written under a temporary name and renamed over the DLL, so a process
// that loads it never sees half a file.
//   mfdouble_install.exe install DLL   copy and DllRegisterServer; prints the installed path
//   mfdouble_install.exe unregister    DllUnregisterServer of the installed copy, if any
#include <windows.h>
#include <stdio.h>
#include <string.h>

namespace {

const char kFileName[] = "VelostraMftDouble.dll";

typedef HRESULT(WINAPI *ServerCall)(void);

int call_server(const char *path, const char *entry) {
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        fprintf(stderr, "mfdouble_install: cannot load %s (error %lu)\n", path, GetLastError());
        return 1;
    }
    ServerCall call = reinterpret_cast<ServerCall>(reinterpret_cast<void *>(GetProcAddress(module, entry)));
    const HRESULT hr = call ? call() : E_NOINTERFACE;
    FreeLibrary(module);
    if (FAILED(hr)) {
        fprintf(stderr, "mfdouble_install: %s of %s failed: 0x%08lX\n", entry, path, static_cast<unsigned long>(hr));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    char dir[MAX_PATH];
    const UINT n = GetSystemDirectoryA(dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) {
        fprintf(stderr, "mfdouble_install: no system directory (error %lu)\n", GetLastError());
        return 1;
    }
    char installed[MAX_PATH * 2];
    snprintf(installed, sizeof installed, "%s\\%s", dir, kFileName);
    if (argc == 2 && strcmp(argv[1], "unregister") == 0) {
        if (GetFileAttributesA(installed) == INVALID_FILE_ATTRIBUTES) return 0;
        return call_server(installed, "DllUnregisterServer");
    }
    if (argc != 3 || strcmp(argv[1], "install") != 0) {
        fprintf(stderr, "usage: mfdouble_install.exe install DLL | unregister\n");
        return 2;
    }
    char temporary[MAX_PATH * 2];
    snprintf(temporary, sizeof temporary, "%s\\%s.%lu.new", dir, kFileName, GetCurrentProcessId());
    if (!CopyFileA(argv[2], temporary, FALSE)) {
        fprintf(stderr, "mfdouble_install: cannot copy %s to %s (error %lu)\n", argv[2], temporary, GetLastError());
        return 1;
    }
    if (!MoveFileExA(temporary, installed, MOVEFILE_REPLACE_EXISTING)) {
        fprintf(stderr, "mfdouble_install: cannot rename %s to %s (error %lu)\n", temporary, installed, GetLastError());
        DeleteFileA(temporary);
        return 1;
    }
    if (call_server(installed, "DllRegisterServer") != 0) return 1;
    printf("%s\n", installed);
    return 0;
}
