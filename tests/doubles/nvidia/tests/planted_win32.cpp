// A look-alike of a driver library, planted beside a program: it must never be the one loaded.
// Where VELOSTRA_PLANTED_MARK names a file, mapping it leaves that file, so a test can tell
// even of a load that failed later or was undone.
#include <windows.h>

extern "C" __declspec(dllexport) int NvDoublePlanted(void) { return 1; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    char mark[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("VELOSTRA_PLANTED_MARK", mark, sizeof mark);
    if (reason == DLL_PROCESS_ATTACH && length > 0 && length < sizeof mark) {
        HANDLE file = CreateFileA(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    return TRUE;
}
