// Says where a test process crashed before it dies: the exception, the faulting address as
// module+offset, the address it touched, and the code addresses found on the stack, as one
// block on stderr. The default handling (Wine's winedbg) follows.
#if defined(_WIN32)
#include <windows.h>

#include <stdint.h>
#include <string.h>

namespace {

uintptr_t image_size(HMODULE module) {
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(module);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(reinterpret_cast<const char *>(module) + dos->e_lfanew);
    return nt->OptionalHeader.SizeOfImage;
}

// Built in place: the heap or the C runtime may be what broke.
class Report {
public:
    void add(const char *text) {
        while (*text && length_ + 1 < sizeof text_) text_[length_++] = *text++;
    }
    void hex(uintptr_t value) {
        char digits[2 * sizeof value + 1];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value);
        add("0x");
        while (n) {
            char c[2] = {digits[--n], 0};
            add(c);
        }
    }
    // "avutil-51.dll+0x1c2f", or the bare address outside every module.
    void location(uintptr_t address) {
        HMODULE module = nullptr;
        char path[MAX_PATH];
        // Wine answers for addresses outside every image too: check the image's extent.
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCSTR>(address), &module) &&
            address - reinterpret_cast<uintptr_t>(module) < image_size(module) &&
            GetModuleFileNameA(module, path, sizeof path) > 0) {
            const char *name = strrchr(path, '\\');
            add(name ? name + 1 : path);
            add("+");
            hex(address - reinterpret_cast<uintptr_t>(module));
        } else {
            hex(address);
        }
    }
    void write() {
        add("\n");
        DWORD written;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text_, static_cast<DWORD>(length_), &written, nullptr);
    }

private:
    char text_[2048];
    size_t length_ = 0;
};

const char *describe(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case STATUS_HEAP_CORRUPTION: return "heap corruption";
    case STATUS_STACK_BUFFER_OVERRUN: return "stack buffer overrun";
    default: return "exception";
    }
}

bool executable(uintptr_t address) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) != sizeof info) return false;
    const DWORD exec = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return info.State == MEM_COMMIT && (info.Protect & exec) && info.Type == MEM_IMAGE;
}

LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

LONG WINAPI report_crash(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    Report out;
    out.add("crash: ");
    out.add(describe(record->ExceptionCode));
    out.add(" (");
    out.hex(record->ExceptionCode);
    out.add(") at ");
    out.location(reinterpret_cast<uintptr_t>(record->ExceptionAddress));
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const ULONG_PTR kind = record->ExceptionInformation[0];
        out.add(kind == 0 ? ", reading " : kind == 1 ? ", writing " : ", executing ");
        out.hex(record->ExceptionInformation[1]);
    }
    out.add(", thread ");
    out.hex(GetCurrentThreadId());
#if defined(_M_IX86) || defined(__i386__)
    // Without frame pointers a walk is guesswork; code addresses on the stack are a fair
    // picture of the callers, the nearest first.
    out.add("\ncrash: code addresses on the stack:");
    const uintptr_t *sp = reinterpret_cast<const uintptr_t *>(info->ContextRecord->Esp);
    // The committed stack above sp is one region, which ends at the stack's base.
    MEMORY_BASIC_INFORMATION region = {};
    VirtualQuery(sp, &region, sizeof region);
    const uintptr_t *top =
        reinterpret_cast<const uintptr_t *>(static_cast<const char *>(region.BaseAddress) + region.RegionSize);
    int shown = 0;
    for (const uintptr_t *p = sp; p < top && shown < 16; ++p) {
        if (!executable(*p)) continue;
        out.add(" ");
        out.location(*p);
        ++shown;
    }
#endif
    out.write();
    return previousFilter ? previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

struct Installer {
    Installer() { previousFilter = SetUnhandledExceptionFilter(report_crash); }
} installer;

}  // namespace

#endif
