#include "support/os.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

namespace os {

const char kSeparator = '\\';
const char *const kModuleFiles[3] = {"Velostra.dll", "avcodec-53.dll", "avutil-51.dll"};
const int32_t kLibraryMissing = ERROR_MOD_NOT_FOUND;
// GetProcAddress's failure, which the release that follows leaves in place.
const int32_t kEntryMissing = ERROR_PROC_NOT_FOUND;

const bool kModuleLoadsPastMaxPath = false;

std::string library_file_name(const std::string &name) { return name + ".dll"; }
std::string executable_file_name(const std::string &name) { return name + ".exe"; }

std::string executable_path() {
    // Larger than MAX_PATH, so the path of a deeply placed executable is not cut short. A failure
    // leaves an empty string.
    char path[4096] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    return path;
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

bool make_dir(const std::string &path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

std::string make_own_dir(const std::string &base) {
    static std::atomic<unsigned> serial{0};
    const std::string stem = base + "-" + std::to_string(GetCurrentProcessId()) + "-";
    for (int tries = 0; tries < 10000; ++tries) {
        const std::string path = stem + std::to_string(serial++);
        if (CreateDirectoryA(path.c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return "";
}

bool copy_file(const std::string &from, const std::string &to) {
    // FALSE lets the copy replace an existing file.
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

namespace {

std::wstring wide(const std::string &text) {
    // With length -1 the size includes the terminator: "abc" gives 4, and the resize below brings
    // the string back to 3. If the conversion fails, size is 0, the one-character buffer stays
    // untouched and the result is empty.
    int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(size > 0 ? size : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &result[0], size);
    result.resize(result.size() - 1);
    return result;
}

// Empties the folder depth first, because RemoveDirectoryW takes only empty ones. Errors are
// ignored, so an entry that cannot be deleted stays, and its parent folders with it.
void remove_wide_tree(const std::wstring &dir) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = entry.cFileName;
            // Following these two entries would recurse into the same folder or its parent without
            // end.
            if (name == L"." || name == L"..") continue;
            std::wstring path = dir + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_wide_tree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &entry));
        // An open search holds the directory, so it has to be closed before the removal below.
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

// The rig's deepest host folders hold files whose paths pass MAX_PATH, which only the
// long form of an absolute path reaches.
void remove_tree(const std::string &dir) {
    // The prefix switches off path normalisation, so it suits only a full path with backslashes:
    // C:\rig becomes \\?\C:\rig. Any other form is passed on unchanged and keeps the usual length
    // limit.
    const bool absolute = dir.size() > 2 && dir[1] == ':' && dir[2] == '\\';
    remove_wide_tree((absolute ? L"\\\\?\\" : L"") + wide(dir));
}

int run_child(const std::string &exe, const std::string &argument, const std::string &cwd,
              const std::string &variable, const std::string &value, const std::string &outputPath) {
    // TRUE makes the output handle inheritable; the child receives it only because CreateProcessA
    // is also told to inherit handles.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    // The quotes keep an exe path with spaces in one piece. The argument is appended bare, so a
    // space in it would split it in two for the child.
    std::string commandLine = "\"" + exe + "\" " + argument;
    // The child is given no environment block and so copies this process's, which is why the
    // variable is set just around the start. Afterwards it is removed, not put back to an earlier
    // value.
    SetEnvironmentVariableA(variable.c_str(), value.c_str());
    BOOL started = CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  cwd.c_str(), &startup, &process);
    SetEnvironmentVariableA(variable.c_str(), nullptr);
    CloseHandle(output);
    // Keeps a failed start apart from small exit codes: error 2 comes back as -1002.
    if (!started) return -1000 - static_cast<int>(GetLastError());
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

std::vector<int> child_processes() {
    std::vector<int> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return children;
    FILETIME self, unused1, unused2, unused3;
    GetProcessTimes(GetCurrentProcess(), &self, &unused1, &unused2, &unused3);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
        // The list may still hold a child that has ended (Wine's, for a moment), and a parent
        // id is only a number: one that outlived a parent whose id this process now has was
        // started before this process.
        HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (child == nullptr) continue;
        FILETIME created, unused1, unused2, unused3;
        if (WaitForSingleObject(child, 0) == WAIT_TIMEOUT && GetProcessTimes(child, &created, &unused1, &unused2, &unused3) &&
            CompareFileTime(&created, &self) >= 0)
            children.push_back(int(entry.th32ProcessID));
        CloseHandle(child);
    }
    CloseHandle(snapshot);
    return children;
}

bool kill_process(int id) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(id));
    if (process == nullptr) return false;
    const bool ended = TerminateProcess(process, 9) != 0;
    CloseHandle(process);
    return ended;
}

int open_handles() {
    DWORD count = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return -1;
    if (count != 0) return int(count);
    // Wine answers 0 whatever is open. Its server hands out the lowest free handle values
    // (4, 8, ...), so the open ones are counted by asking after each value in turn, up to a
    // long run of closed ones. Not through the system's handle table: Wine 8's server can
    // die walking every process's handles while processes start and end.
    constexpr int kClosedRun = 1024;
    int open = 0;
    for (uintptr_t value = 4, closed = 0; closed < kClosedRun; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++open;
            closed = 0;
        } else {
            ++closed;
        }
    }
    return open;
}

int next_tls_index() {
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) return 1088;  // none left: past the last one
    TlsFree(index);
    return int(index);
}

void set_variable(const char *name, const char *value) {
    // The C runtime keeps its own copy of the environment, which getenv reads;
    // SetEnvironmentVariableA alone would not change that copy.
    _putenv_s(name, value != nullptr ? value : "");  // an empty value unsets
}

namespace {
const std::string kDrive = "Z:";
}  // namespace

std::string local_path(const std::string &buildMachinePath) { return kDrive + buildMachinePath; }

std::string build_machine_path(const std::string &local) {
    // Z:\tmp\a becomes /tmp/a. A path without the Z: prefix keeps its start and only has its
    // backslashes turned.
    std::string path = local.compare(0, kDrive.size(), kDrive) == 0 ? local.substr(kDrive.size()) : local;
    for (char &c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

// Wine starts a Unix program detached, so the script leaves its exit status in a file of
// its own, written in full before it appears under its name.
int run_on_build_machine(const std::string &command, const std::string &localBase) {
    const std::string script = localBase + ".sh";
    const std::string status = localBase + ".status";
    // A status left by an earlier run with the same base would otherwise be taken at once as this
    // command's result.
    std::filesystem::remove(status);
    {
        // Binary mode keeps plain line feeds, as the shell would read a carriage return as part of
        // the command. The block closes the file before the shell is started on it.
        std::ofstream out(script, std::ios::binary);
        out << command << "\n"
            << "echo $? >'" << build_machine_path(status) << ".part' && mv '" << build_machine_path(status)
            << ".part' '" << build_machine_path(status) << "'\n";
    }
    std::string line = "Z:\\bin\\sh " + build_machine_path(script);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Polls every 10 ms for up to five minutes. A shell that did not start gives -1 and a status
    // that never appears -2; both are negative, unlike an exit status.
    while (!std::filesystem::exists(status)) {
        if (std::chrono::steady_clock::now() > deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(status, std::ios::binary);
    return atoi(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
}

void *load_library(const std::string &path) { return LoadLibraryA(path.c_str()); }


void free_library(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

const char *const kEncodeDriverFile = "nvEncodeAPI.dll";
const char *const kCudaDriverFile = "nvcuda.dll";

void *load_system_library(const std::string &file) {
    return LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::string system_directory() {
    char dir[MAX_PATH] = {};
    // On success the returned length leaves out the terminator; for a buffer that is too small it
    // is the size needed. The n < sizeof test tells the two apart.
    const UINT n = GetSystemDirectoryA(dir, sizeof dir);
    return n > 0 && n < sizeof dir ? std::string(dir, n) : std::string();
}

void *library_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string load_error() { return "error " + std::to_string(GetLastError()); }

bool library_loaded(const std::string &path) { return GetModuleHandleA(path.c_str()) != nullptr; }

int release_all_references(const std::string &path) {
    int count = 0;
    // The lookup adds no reference, so each pass drops exactly one of those held: three loads give
    // 3. The cap ends the loop for a module that cannot be unloaded.
    while (HMODULE module = GetModuleHandleA(path.c_str())) {
        FreeLibrary(module);
        if (++count > 1000) break;
    }
    return count;
}

std::string library_of(const void *address) {
    HMODULE module = nullptr;
    // The first flag makes the second argument an address inside the module instead of a name; the
    // other leaves the reference count alone, so nothing has to be freed.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char *>(address), &module))
        return {};
    char path[4096] = {};
    GetModuleFileNameA(module, path, sizeof path);
    return path;
}

HeapFigure heap_in_use() {
    HANDLE heaps[256];
    DWORD count = GetProcessHeaps(256, heaps);
    long long total = 0;
    // GetProcessHeaps returns how many heaps exist, which can exceed the array, so the index is
    // held to 256 as well.
    for (DWORD i = 0; i < count && i < 256; ++i) {
        // The lock keeps other threads from changing the heap during the walk. A heap that cannot
        // be locked is left out of the total.
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry;
        // A null lpData starts the walk at the heap's first entry; HeapWalk then advances through
        // the same record, so it must not be reset inside the loop.
        entry.lpData = nullptr;
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return {total, "busy bytes over every HeapWalk of GetProcessHeaps"};
}

HeapFigure process_memory() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    // The function is declared for the shorter record; the cast and the size passed along are what
    // make it fill PrivateUsage too.
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&counters),
                              sizeof counters))
        return {-1, "PrivateUsage"};
    if (counters.PrivateUsage == 0)  // Wine leaves it out
        return {static_cast<long long>(counters.PagefileUsage), "PagefileUsage"};
    return {static_cast<long long>(counters.PrivateUsage), "PrivateUsage"};
}

}  // namespace os
