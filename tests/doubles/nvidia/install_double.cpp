// Copies files into the system directory a 32-bit process of this Wine prefix names
// (GetSystemDirectoryA): where the kernels look for the driver, whichever folder of the
// prefix that is. Each file is copied beside its destination under another name, then
// renamed over it: a process that loads it sees the old file or the new one, never a part.
// Prints each destination.
//   nvdouble_install.exe FILE...
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    char dir[MAX_PATH];
    const UINT n = GetSystemDirectoryA(dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) {
        fprintf(stderr, "nvdouble_install: no system directory (error %lu)\n", GetLastError());
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const char *name = argv[i] + strlen(argv[i]);
        while (name > argv[i] && name[-1] != '\\' && name[-1] != '/') --name;
        char to[MAX_PATH * 2], part[MAX_PATH * 2 + 8];
        snprintf(to, sizeof to, "%s\\%s", dir, name);
        snprintf(part, sizeof part, "%s.part", to);
        if (!CopyFileA(argv[i], part, FALSE)) {
            fprintf(stderr, "nvdouble_install: cannot copy %s to %s (error %lu)\n", argv[i], part, GetLastError());
            return 1;
        }
        if (!MoveFileExA(part, to, MOVEFILE_REPLACE_EXISTING)) {
            fprintf(stderr, "nvdouble_install: cannot rename %s to %s (error %lu)\n", part, to, GetLastError());
            DeleteFileA(part);
            return 1;
        }
        printf("%s\n", to);
    }
    return 0;
}
