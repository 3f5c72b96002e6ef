// velostra-check-x64: the machine's facts as a 64-bit process sees them (DXGI, NVIDIA's
// 64-bit driver libraries, the 64-bit encoder MFTs), for velostra-check, which is 32-bit.
// It takes --facts, as velostra-check's own child does.
#include <stdio.h>
#include <string.h>

#include <string>

#include <windows.h>

#include "check.h"

namespace check {

void print_line(const std::string &line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

}  // namespace check

int main(int argc, char **argv) {
    if (argc != 2 || strcmp(argv[1], "--facts") != 0) {
        fputs("velostra-check-x64 is run by velostra-check: run that instead.\n", stderr);
        return 2;
    }
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
        SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
    return check::run_facts();
}
