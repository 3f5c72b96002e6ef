// A look-alike of a driver library, planted beside a program: it must never be the one loaded.
extern "C" __declspec(dllexport) int NvDoublePlanted(void) { return 1; }
