// Win32: an unnamed pagefile-backed section and two unnamed auto-reset events; the helper
// inherits exactly those, a handle on this process and nothing else
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), is started by its full path beside this DLL with a
// quoted command line, and runs in a job that kills it when the host goes. Paths go through
// the wide calls (UTF-8 inside), so no code page can cut one wrongly.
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
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (g_job != nullptr &&
            !SetInformationJobObject(g_job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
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

HANDLE inheritable(HANDLE handle, DWORD access = 0, DWORD options = DUPLICATE_SAME_ACCESS) {
    HANDLE copy = nullptr;
    return DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, TRUE, options) ? copy
                                                                                                            : nullptr;
}

std::string describe(DWORD code) {
    char text[48];
    if (code >= 0xC0000000u)
        snprintf(text, sizeof text, "ended by exception 0x%08lx", static_cast<unsigned long>(code));
    else
        snprintf(text, sizeof text, "exited with %lu", static_cast<unsigned long>(code));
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
    // Inheritable copies for this one start only; the list below names them, so no other
    // handle of the host reaches the helper.
    HANDLE handed[4] = {inheritable(as_handle(section.handle)), inheritable(state->request),
                        inheritable(state->reply), inheritable(GetCurrentProcess(), SYNCHRONIZE, 0)};
    bool ready = state->request != nullptr && state->reply != nullptr;
    for (HANDLE handle : handed) ready = ready && handle != nullptr;

    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<uint8_t> listBytes(listSize);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    ready = ready && InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed, nullptr,
                                      nullptr);
    PROCESS_INFORMATION process = {};
    if (ready) {
        // "program" contract role section request reply parent "kernel"; paths hold no quotes.
        std::wstring command = L"\"" + programPath + L"\" " + wide(contract) + L" " + wide(role);
        for (HANDLE handle : handed) command += L" " + std::to_wstring(uintptr_t(handle));
        command += L" \"" + wide(kernelPath) + L"\"";
        const std::wstring dir = programPath.substr(0, programPath.rfind(L'\\') + 1);
        STARTUPINFOEXW startup = {};
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = list;
        // Across WoW64 Wine now and then loses a 64-bit process in its start (about one in a
        // thousand starts when several run at once): no process, ERROR_INTERNAL_ERROR. Again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::wstring line = command;  // the call may write into its command line
            ready = CreateProcessW(programPath.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                                   dir.c_str(), &startup.StartupInfo, &process);
            if (ready || GetLastError() != ERROR_INTERNAL_ERROR) break;
        }
        if (!ready) *why = program + ": " + error_text("CreateProcess", GetLastError(), "not a program this system runs");
        DeleteProcThreadAttributeList(list);
    } else {
        *why = error_text("the helper's handles");
    }
    for (HANDLE handle : handed)
        if (handle != nullptr) CloseHandle(handle);
    if (!ready) {
        if (state->request != nullptr) CloseHandle(state->request);
        if (state->reply != nullptr) CloseHandle(state->reply);
        delete state;
        return false;
    }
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

}  // namespace

bool attach(int, char **, Attachment *attachment, std::string *why) {
    const std::vector<std::wstring> args = words_of(GetCommandLineW());
    if (args.size() != 8) {
        *why = "usage: velostra-bridge-helper CONTRACT ROLE SECTION REQUEST REPLY PARENT KERNEL (started by the kernel "
               "bridge)";
        return false;
    }
    HANDLE section = nullptr;
    const bool parsed = handle_argument(args[3], &section) && handle_argument(args[4], &g_request) &&
                        handle_argument(args[5], &g_reply) && handle_argument(args[6], &g_bridgeProcess);
    attachment->contract = narrow(args[1]);
    attachment->role = narrow(args[2]);
    attachment->kernelPath = narrow(args[7]);
    if (!parsed) {
        *why = "handles that are not numbers";
        return false;
    }
    // Nothing is searched for in the folder the helper was started from.
    SetDllDirectoryW(L"");
    return map(section, 0, &attachment->section, why);
}

bool map_grown(const Section &current, uint64_t peerHandle, uint32_t size, Section *grown, std::string *why) {
    (void)current;
    HANDLE section = reinterpret_cast<HANDLE>(uintptr_t(peerHandle));
    if (section == nullptr || size == 0) {
        *why = "no section handle";
        return false;
    }
    return map(section, size, grown, why);
}

void signal_bridge() { SetEvent(g_reply); }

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
