// A plain child a host starts with inheritance on and no handle list, as editors start ffmpeg
// or a muxer: its exit code is the number of handles it inherited beyond its standard ones.
#include <windows.h>

int main() {
    const HANDLE standard[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                                GetStdHandle(STD_ERROR_HANDLE)};
    int inherited = 0;
    // Handle values are multiples of 4 handed out from the lowest free one (also Wine's): a
    // long run of closed values ends the table.
    for (uintptr_t value = 4, closed = 0; closed < 1024; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags)) {
            ++closed;
            continue;
        }
        closed = 0;
        if ((flags & HANDLE_FLAG_INHERIT) != 0 && handle != standard[0] && handle != standard[1] &&
            handle != standard[2])
            ++inherited;
    }
    return inherited;
}
