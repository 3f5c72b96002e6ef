// Win32: an unnamed pagefile-backed section and two unnamed auto-reset events. The helper
// inherits nothing: it is started without inheritance (no handle of this process is ever
// inheritable, so no other child started meanwhile can take one), by its full path beside
// this DLL with a quoted command line, at the host's priority class, suspended into a job
// that kills it when the host goes and when it crashes. The command line names this
// process's id and the three handles' values here; the helper copies them into itself
// (PROCESS_DUP_HANDLE on its host, kept only until it has them and a SYNCHRONIZE handle on
// the host). Paths go through the wide calls (UTF-8 inside), so no code page can cut one
// wrongly.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <windows.h>

#include "channel.h"
#include "kernel_threads.h"

namespace bridge::os {

namespace {

std::wstring wide(const std::string &text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(size > 0 ? size_t(size) : 1, L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
    result.resize(result.size() - 1);
    return result;
}

std::string narrow(const std::wstring &text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? size_t(size) : 1, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), size, nullptr, nullptr);
    result.resize(result.size() - 1);
    return result;
}

// The error's number, and for those a start or a load meets, what it means: `notLoadable`
// says it for a file of the wrong kind or architecture.
std::string error_text(const char *what, DWORD error = GetLastError(), const char *notLoadable = nullptr) {
    const char *words = nullptr;
    switch (error) {
        case ERROR_FILE_NOT_FOUND: words = "no such file"; break;
        case ERROR_PATH_NOT_FOUND: words = "no such folder"; break;
        case ERROR_ACCESS_DENIED: words = "access denied"; break;
        case ERROR_MOD_NOT_FOUND: words = "it, or a library it needs, is missing"; break;
        case ERROR_BAD_EXE_FORMAT: words = notLoadable; break;
        case ERROR_EXE_MACHINE_TYPE_MISMATCH: words = "built for another machine"; break;
    }
    const std::string text = std::string(what) + ": error " + std::to_string(error);
    return words != nullptr ? text + " (" + words + ")" : text;
}

HANDLE as_handle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
intptr_t as_value(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

bool map(HANDLE mapping, uint32_t size, Section *section, std::string *why) {
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (view == nullptr) {
        *why = error_text("MapViewOfFile");
        return false;
    }
    // A view is only as large as the section: check what was mapped.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) == 0 || (size != 0 && info.RegionSize < size)) {
        UnmapViewOfFile(view);
        *why = "a section smaller than " + std::to_string(size) + " bytes";
        return false;
    }
    const uint64_t mapped = size != 0 ? size : info.RegionSize;
    if (mapped > kMaxSectionSize) {
        UnmapViewOfFile(view);
        *why = "a section of " + std::to_string(mapped) + " bytes";
        return false;
    }
    *section = {static_cast<uint8_t *>(view), uint32_t(mapped), as_value(mapping)};
    return true;
}

// The job of the helpers this library has running: closing it (the host ending) kills them
// all. It is made with the first of them and closed after the last has ended, so that a
// library a host loads and unloads with each encoder leaves no job behind, and nothing is
// left to do when it is unloaded.
kernel_threads::Mutex g_jobLock;
HANDLE g_job = nullptr;
int g_jobHelpers = 0;

// The helper, still suspended, into the job; false when it is in none (the host's own job
// forbids it): it still leaves when it sees this process end.
bool join_job(HANDLE process) {
    kernel_threads::Lock lock(g_jobLock);
    if (g_job == nullptr) {
        g_job = CreateJobObjectW(nullptr, nullptr);
        // A helper that crashes ends at once, with its exception as its exit code, instead
        // of waiting on the system's crash handling; a system that does not know the limit
        // still gets the kill on close.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
        bool limited = g_job != nullptr &&
                       SetInformationJobObject(g_job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (g_job != nullptr && !limited)
            limited = SetInformationJobObject(g_job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        if (g_job != nullptr && !limited) {
            CloseHandle(g_job);
            g_job = nullptr;
        }
    }
    if (g_job == nullptr || !AssignProcessToJobObject(g_job, process)) return false;
    ++g_jobHelpers;
    return true;
}

// After a helper of the job has ended.
void leave_job() {
    kernel_threads::Lock lock(g_jobLock);
    if (--g_jobHelpers == 0) {
        CloseHandle(g_job);
        g_job = nullptr;
    }
}

// An exit code that is an exception's (the helper crashed), with the words of the common ones.
std::string describe(DWORD code) {
    char text[96];
    if (code < 0xC0000000u && code != STATUS_BREAKPOINT) {
        snprintf(text, sizeof text, "exited with %lu", static_cast<unsigned long>(code));
        return text;
    }
    const char *words = nullptr;
    switch (code) {
        case STATUS_ACCESS_VIOLATION: words = "access violation"; break;
        case STATUS_ILLEGAL_INSTRUCTION: words = "illegal instruction"; break;
        case STATUS_INTEGER_DIVIDE_BY_ZERO: words = "integer division by zero"; break;
        case STATUS_STACK_OVERFLOW: words = "stack overflow"; break;
        case STATUS_BREAKPOINT: words = "breakpoint"; break;
        case 0xC0000409u: words = "fail-fast"; break;
        case 0xC0000374u: words = "heap corruption"; break;
        case 0xC0000006u: words = "in-page error"; break;
    }
    snprintf(text, sizeof text, "crashed with exception 0x%08lx%s%s%s", static_cast<unsigned long>(code),
             words != nullptr ? " (" : "", words != nullptr ? words : "", words != nullptr ? ")" : "");
    return text;
}

void anchor() {}

}  // namespace

const char kSeparator = '\\';

bool create_section(uint32_t size, Section *section, std::string *why) {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, nullptr);
    if (mapping == nullptr) {
        *why = error_text("CreateFileMapping");
        return false;
    }
    if (!map(mapping, size, section, why)) {
        CloseHandle(mapping);
        return false;
    }
    return true;
}

void close_section(Section *section) {
    if (section->data != nullptr) UnmapViewOfFile(section->data);
    if (section->handle != -1 && section->handle != 0) CloseHandle(as_handle(section->handle));
    *section = {};
}

void retire_section(Section *old, const Section &successor) {
    if (old->data != nullptr) UnmapViewOfFile(old->data);
    if (old->handle != -1 && old->handle != 0 && old->handle != successor.handle) CloseHandle(as_handle(old->handle));
    *old = {};
}

int64_t monotonic_us() {
    static const int64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return int64_t(value.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return int64_t(now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency);
}

std::string library_dir(std::string *why) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&anchor), &self)) {
        *why = error_text("the bridge library's own path");
        return {};
    }
    std::vector<wchar_t> path(1024);
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), DWORD(path.size()));
        if (length == 0) {
            *why = error_text("GetModuleFileName");
            return {};
        }
        if (length < path.size()) break;
        if (path.size() >= 32768) {
            *why = "the bridge library's own path is too long";
            return {};
        }
        path.resize(path.size() * 2);
    }
    std::wstring text = path.data();
    return narrow(text.substr(0, text.rfind(L'\\') + 1));
}

std::string helper_path(std::string *why) {
    const std::string dir = library_dir(why);
    return dir.empty() ? dir : dir + "velostra-bridge-helper.exe";
}

std::string library_file_name(const char *name) { return std::string(name) + ".dll"; }

struct Helper::State {
    HANDLE process = nullptr;
    bool inJob = false;
    HANDLE request = nullptr;  // the bridge sets it
    HANDLE reply = nullptr;    // the helper sets it
};

Helper::~Helper() {
    if (state_ != nullptr) kill();
}

bool Helper::started() const { return state_ != nullptr; }

bool Helper::start(const std::string &program, const std::string &contract, const std::string &role,
                   const std::string &kernelPath, const Section &section, std::string *why) {
    const std::wstring programPath = wide(program);
    if (programPath.size() < 3 || programPath[1] != L':' || programPath[2] != L'\\') {
        if (programPath.rfind(L"\\\\", 0) != 0) {
            *why = "the helper's path is not absolute: " + program;
            return false;
        }
    }
    auto *state = new State;
    state->request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    state->reply = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    bool ready = state->request != nullptr && state->reply != nullptr;
    PROCESS_INFORMATION process = {};
    if (ready) {
        // "program" contract role host section request reply "kernel"; paths hold no quotes.
        std::wstring command = L"\"" + programPath + L"\" " + wide(contract) + L" " + wide(role) + L" " +
                               std::to_wstring(GetCurrentProcessId());
        for (HANDLE handle : {as_handle(section.handle), state->request, state->reply})
            command += L" " + std::to_wstring(uintptr_t(handle));
        command += L" \"" + wide(kernelPath) + L"\"";
        const std::wstring dir = programPath.substr(0, programPath.rfind(L'\\') + 1);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        // The host's class: a capture host at HIGH needs its encoder there too. Its own process
        // group: a console's Ctrl+C is the host's to handle, not a reason for the helper to end.
        const DWORD priority = GetPriorityClass(GetCurrentProcess());
        const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | priority;
        // Across WoW64 Wine now and then loses a 64-bit process in its start (about one in a
        // thousand starts when several run at once): no process, ERROR_INTERNAL_ERROR. Again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::wstring line = command;  // the call may write into its command line
            ready = CreateProcessW(programPath.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                                   dir.c_str(), &startup, &process);
            if (ready || GetLastError() != ERROR_INTERNAL_ERROR) break;
        }
        if (!ready) *why = program + ": " + error_text("CreateProcess", GetLastError(), "not a program this system runs");
    } else {
        *why = error_text("the helper's events");
    }
    if (!ready) {
        if (state->request != nullptr) CloseHandle(state->request);
        if (state->reply != nullptr) CloseHandle(state->reply);
        delete state;
        return false;
    }
    // Said again on the process: not every system takes the class from the creation flags.
    SetPriorityClass(process.hProcess, GetPriorityClass(GetCurrentProcess()));
    // In the job before it runs a single instruction.
    state->inJob = join_job(process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    state->process = process.hProcess;
    state_ = state;
    return true;
}

bool Helper::grow(const Section &current, uint32_t size, Section *grown, uint64_t *peerHandle, std::string *why) {
    (void)current;
    if (!create_section(size, grown, why)) return false;
    HANDLE theirs = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), as_handle(grown->handle), state_->process, &theirs, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        *why = error_text("DuplicateHandle");
        close_section(grown);
        return false;
    }
    *peerHandle = uint64_t(uintptr_t(theirs));
    return true;
}

void Helper::signal() { SetEvent(state_->request); }

bool Helper::running() { return WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT; }

Wait Helper::wait(int milliseconds) {
    const HANDLE handles[2] = {state_->reply, state_->process};
    switch (WaitForMultipleObjects(2, handles, FALSE, DWORD(milliseconds))) {
        case WAIT_OBJECT_0:
            return Wait::Signalled;
        case WAIT_TIMEOUT:
            return Wait::TimedOut;
        default:
            return Wait::Ended;
    }
}

std::string Helper::finish(int milliseconds) {
    if (state_ == nullptr) return "not started";
    WaitForSingleObject(state_->process, DWORD(milliseconds));
    return kill();
}

std::string Helper::kill() {
    if (state_ == nullptr) return "not started";
    if (WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(state_->process, 9);
        WaitForSingleObject(state_->process, 5000);
    }
    DWORD code = 0;
    const std::string how = GetExitCodeProcess(state_->process, &code) ? describe(code) : "ended";
    if (state_->inJob) leave_job();
    CloseHandle(state_->process);
    CloseHandle(state_->request);
    CloseHandle(state_->reply);
    delete state_;
    state_ = nullptr;
    return how;
}

void debug_line(const std::string &text) { OutputDebugStringA(text.c_str()); }

// The helper's side ----------------------------------------------------------------------

namespace {

HANDLE g_request = nullptr;
HANDLE g_reply = nullptr;
HANDLE g_bridgeProcess = nullptr;

bool handle_argument(const std::wstring &word, HANDLE *handle) {
    const wchar_t *text = word.c_str();
    wchar_t *end = nullptr;
    const unsigned long long value = wcstoull(text, &end, 10);
    if (end == text || *end != L'\0' || value == 0) return false;
    *handle = reinterpret_cast<HANDLE>(uintptr_t(value));
    return true;
}

// The command line as the bridge writes it: words apart by spaces, a path in quotes (no
// path holds one).
std::vector<std::wstring> words_of(const wchar_t *line) {
    std::vector<std::wstring> words;
    while (*line != L'\0') {
        while (*line == L' ') ++line;
        if (*line == L'\0') break;
        std::wstring word;
        if (*line == L'"') {
            for (++line; *line != L'\0' && *line != L'"'; ++line) word += *line;
            if (*line == L'"') ++line;
        } else {
            for (; *line != L'\0' && *line != L' '; ++line) word += *line;
        }
        words.push_back(word);
    }
    return words;
}

// A crash ends the helper at once, its exception as its exit code: no debugger, no dialog
// and no report for the system to hold it by while the bridge waits.
LONG WINAPI end_at_once(EXCEPTION_POINTERS *exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

void harden() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(end_at_once);
    // A bare name a kernel or its driver loads at run time is looked for in System32 alone,
    // never in the application's folder (the host's, where the release puts the helper).
    // Found at run time: a Windows 7 without its update lacks the call, and the helper must
    // still start there (the current folder at least is left out).
    using SetDefault = BOOL(WINAPI *)(DWORD);
    const auto setDefault = reinterpret_cast<SetDefault>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (setDefault == nullptr || !setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) SetDllDirectoryW(L"");
}

// One of the host's handles, copied into this process (not inheritable).
bool pull(HANDLE host, HANDLE value, HANDLE *mine) {
    return DuplicateHandle(host, value, GetCurrentProcess(), mine, 0, FALSE, DUPLICATE_SAME_ACCESS) && *mine != nullptr;
}

}  // namespace

bool attach(int, char **, Attachment *attachment, std::string *why) {
    harden();
    const std::vector<std::wstring> args = words_of(GetCommandLineW());
    if (args.size() != 8) {
        *why = "usage: velostra-bridge-helper CONTRACT ROLE HOST SECTION REQUEST REPLY KERNEL (started by the kernel "
               "bridge)";
        return false;
    }
    HANDLE hostId = nullptr, section = nullptr, request = nullptr, reply = nullptr;
    const bool parsed = handle_argument(args[3], &hostId) && handle_argument(args[4], &section) &&
                        handle_argument(args[5], &request) && handle_argument(args[6], &reply);
    attachment->contract = narrow(args[1]);
    attachment->role = narrow(args[2]);
    attachment->kernelPath = narrow(args[7]);
    if (!parsed || uintptr_t(hostId) > 0xffffffffu) {
        *why = "handles that are not numbers";
        return false;
    }
    // The host waits for this helper's first answer, so the id still names it here; the
    // right to copy its handles goes before anything else is loaded.
    HANDLE host = OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE, DWORD(uintptr_t(hostId)));
    if (host == nullptr) {
        *why = error_text("OpenProcess on the host");
        return false;
    }
    HANDLE mapping = nullptr;
    const bool pulled = pull(host, section, &mapping) && pull(host, request, &g_request) &&
                        pull(host, reply, &g_reply) &&
                        DuplicateHandle(GetCurrentProcess(), host, GetCurrentProcess(), &g_bridgeProcess, SYNCHRONIZE,
                                        FALSE, 0);
    const DWORD error = GetLastError();
    CloseHandle(host);
    if (!pulled) {
        *why = error_text("the host's handles", error);
        return false;
    }
    return map(mapping, 0, &attachment->section, why);
}

bool map_grown(const Section &current, uint64_t peerHandle, uint32_t size, Section *grown, std::string *why) {
    (void)current;
    HANDLE section = reinterpret_cast<HANDLE>(uintptr_t(peerHandle));
    if (section == nullptr || size == 0) {
        *why = "no section handle";
        return false;
    }
    // Refused, the handle the bridge gave goes: the old section serves on.
    if (map(section, size, grown, why)) return true;
    CloseHandle(section);
    return false;
}

void signal_bridge() { SetEvent(g_reply); }

bool bridge_gone() { return WaitForSingleObject(g_bridgeProcess, 0) != WAIT_TIMEOUT; }

bool wait_for_bridge() {
    const HANDLE handles[2] = {g_request, g_bridgeProcess};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

void *load_kernel(const std::string &path, std::string *why) {
    // Its own folder and System32 only: a kernel imports system DLLs, nothing beside the host.
    HMODULE library =
        LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr)
        *why = path + ": " + error_text("LoadLibraryEx", GetLastError(),
                                        sizeof(void *) == 8 ? "not a library a 64-bit helper loads"
                                                            : "not a library a 32-bit helper loads");
    return library;
}

void *kernel_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace bridge::os
