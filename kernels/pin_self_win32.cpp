// A 32-bit Windows kernel stays loaded from its first load to the end of the process. Its
// exceptions unwind by DWARF tables, which the statically linked libgcc registers at each load
// under a lock whose semaphore it makes then and never closes; its first exception makes a
// TLS slot (the emulated thread-local for the exception globals) that it never frees either.
// A host loads a kernel at every open, and a process has 1,088 TLS slots: pinned, the cost is
// paid once. The 64-bit kernels unwind by the system's tables (SEH) and are freed as usual.
#include <windows.h>

#if !defined(__SEH__)
namespace {

struct PinSelf {
    PinSelf() {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&pinned), &self);
    }
    static int pinned;
};
int PinSelf::pinned = 0;
const PinSelf pinSelf;

}  // namespace
#endif
