// Where a 32-bit process of this Wine prefix finds the driver: the system directory it
// names, and what LoadLibraryExA(..., LOAD_LIBRARY_SEARCH_SYSTEM32) gives for each driver
// library next to what a plain LoadLibraryA gives (that one also searches the program's
// folder and the current directory, where planted_test.sh puts look-alikes).
#include <windows.h>
#include <stdio.h>

static void report(const char *how, HMODULE module) {
    char path[MAX_PATH] = "";
    if (!module) {
        printf("%s: not loaded (error %lu)\n", how, GetLastError());
        return;
    }
    GetModuleFileNameA(module, path, sizeof path);
    const char *kind = GetProcAddress(module, "NvDoublePlanted")     ? "planted"
                       : GetProcAddress(module, "NvDoubleConfigure") ? "double"
                                                                      : "other";
    printf("%s: %s %s\n", how, kind, path);
    FreeLibrary(module);
}

int main() {
    char dir[MAX_PATH] = "";
    GetSystemDirectoryA(dir, sizeof dir);
    printf("system directory: %s\n", dir);
    static const char *const kNames[] = {"nvEncodeAPI.dll", "nvcuda.dll"};
    for (const char *name : kNames) {
        printf("%s\n", name);
        report("  search_system32", LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
        report("  default_search", LoadLibraryA(name));
    }
    return 0;
}
