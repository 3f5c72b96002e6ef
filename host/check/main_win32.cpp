// velostra-check: run from the unpacked release, it tries every kernel folder of the release
// on this machine, each in a child process of its own started from a scratch copy of that
// folder (the module loads kernels from its host executable's folder), bounded in time, and
// gathers the machine's facts, into one plain-text report on standard output and in
// velostra-check.txt beside the program. Exit 0: a hardware path encoded; 1: only software
// paths did; 2: nothing did.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <shellapi.h>

#include "check.h"

namespace {

const char kUsage[] =
    "Usage: velostra-check [RELEASE_FOLDER] [--size WxH] [--pictures N] [--bound SECONDS]\n"
    "\n"
    "Tries every kernel folder of the unpacked Velostra release on this machine and writes\n"
    "one report, to standard output and to velostra-check.txt beside this program. Attach\n"
    "that file to a bug report: it holds no user name and no path beyond the release folder's name.\n"
    "\n"
    "  RELEASE_FOLDER   the unpacked release (default: the folder above this program's,\n"
    "                   or this program's own, whichever holds kernels\\)\n"
    "  --size WxH       the test pattern's size (default 1920x1080; even, 16 to 4096)\n"
    "  --pictures N     pictures per encoder (default 60; 1 to 1000)\n"
    "  --bound SECONDS  the most each kernel folder may take (default 120; 1 to 3600)\n"
    "\n"
    "Exit status: 0 when a hardware kernel folder encoded, 1 when only software ones\n"
    "(x264, lossless) did, 2 when nothing did.\n";

struct Usage {
    std::string problem;
};

std::wstring widen(const std::string &text) {
    if (text.empty()) return L"";
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], size);
    return out;
}

std::string narrow(const std::wstring &text) {
    if (text.empty()) return "";
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring with_separator(std::wstring path) {
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    return path;
}

bool is_directory(const std::wstring &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_file(const std::wstring &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring full_path(const std::wstring &path) {
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring out(size, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), size, &out[0], nullptr);
    out.resize(length);
    return out;
}

std::wstring module_path(HMODULE module) {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
    path.resize(length);
    return path;
}

std::wstring parent_of(const std::wstring &path) {
    std::wstring trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == L'\\' || trimmed.back() == L'/')) trimmed.pop_back();
    size_t slash = trimmed.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"" : trimmed.substr(0, slash + 1);
}

std::wstring last_name(const std::wstring &path) {
    std::wstring trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == L'\\' || trimmed.back() == L'/')) trimmed.pop_back();
    size_t slash = trimmed.find_last_of(L"\\/");
    return slash == std::wstring::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string file_version(const std::wstring &path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return "";
    std::vector<char> data(size);
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&info), &length) || info == nullptr)
        return "";
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

// The names of the entries of a folder: its subfolders or its files.
std::vector<std::wstring> entries(const std::wstring &folder, bool folders) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((with_separator(folder) + L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folders) names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

bool copy_tree(const std::wstring &from, const std::wstring &to) {
    if (!CreateDirectoryW(to.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    for (const auto &name : entries(from, false))
        if (!CopyFileW((with_separator(from) + name).c_str(), (with_separator(to) + name).c_str(), FALSE)) return false;
    for (const auto &name : entries(from, true))
        if (!copy_tree(with_separator(from) + name, with_separator(to) + name)) return false;
    return true;
}

void remove_tree(const std::wstring &folder) {
    for (const auto &name : entries(folder, true)) remove_tree(with_separator(folder) + name);
    for (const auto &name : entries(folder, false)) {
        std::wstring path = with_separator(folder) + name;
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
    RemoveDirectoryW(folder.c_str());
}

// A folder's files can stay in use for a moment after its processes end (a bridge's helper
// leaving after its host): try for a few seconds.
void remove_tree_patiently(const std::wstring &folder) {
    for (int attempt = 0; attempt < 50 && GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES; attempt++) {
        remove_tree(folder);
        if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) break;
        Sleep(100);
    }
}

std::wstring quoted(const std::wstring &argument) {
    // The arguments here hold no quotes; a path may end in a backslash, which must not
    // escape the closing quote.
    std::wstring out = L"\"" + argument;
    if (!argument.empty() && argument.back() == L'\\') out += L'\\';
    return out + L"\"";
}

std::string hex32(unsigned long value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lx", value);
    return text;
}

// A child's run: its lines, and how it ended.
struct ChildRun {
    std::vector<std::string> lines;
    std::string ending;  // empty: it finished; else what went wrong, in words
};

// Runs `program arguments` in `directory` for at most `boundSeconds`, reading its output
// through a pipe; a child still running then is ended. The output is read until the child
// has ended and the pipe holds nothing more, not to the pipe's end: a process the child
// started may hold its end of the pipe open for longer (under Wine, the desktop process that
// DXGI starts does).
// Children are started one at a time: each inherits the handles made for it alone, not the
// pipe of one started at the same moment from another thread.
std::mutex childStart;

ChildRun run_child(const std::wstring &program, const std::wstring &arguments, const std::wstring &directory,
                   int boundSeconds) {
    ChildRun run;
    std::unique_lock<std::mutex> starting(childStart);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherit, 1 << 16)) {
        run.ending = "its output pipe could not be made (error " + std::to_string(GetLastError()) + ")";
        return run;
    }
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writer;
    startup.hStdError = writer;
    PROCESS_INFORMATION process = {};
    std::wstring commandLine = quoted(program) + L" " + arguments;
    BOOL started = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  directory.c_str(), &startup, &process);
    DWORD startError = GetLastError();
    CloseHandle(writer);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    starting.unlock();
    if (!started) {
        CloseHandle(reader);
        run.ending = "it did not start (CreateProcess: error " + std::to_string(startError) + ")";
        return run;
    }
    CloseHandle(process.hThread);
    std::string text;
    auto drain = [&]() {
        DWORD available = 0;
        char buffer[4096];
        while (PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            DWORD got = 0;
            if (!ReadFile(reader, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr) || got == 0)
                break;
            text.append(buffer, got);
        }
    };
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(boundSeconds) * 1000;
    bool ended = false;
    while (!ended) {
        drain();
        ended = WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0;
        if (!ended && GetTickCount64() >= deadline) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 10000);
            run.ending = "it did not finish within its bound of " + std::to_string(boundSeconds) + " s and was ended";
            break;
        }
    }
    drain();
    CloseHandle(reader);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);

    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        run.lines.push_back(line);
        if (end == std::string::npos) break;
        from = end + 1;
    }
    if (run.ending.empty()) {
        bool done = !run.lines.empty() && run.lines.back() == "done";
        if (code >= 0xC0000000ul)
            run.ending = "it crashed (exception " + hex32(code) + ")";
        else if (code != 0 || !done)
            run.ending = "it ended with exit status " + std::to_string(code) + " before it finished";
    }
    if (!run.lines.empty() && run.lines.back() == "done") run.lines.pop_back();
    return run;
}

// What the report must not show, and what stands in its place: the longest first.
struct Scrub {
    std::vector<std::pair<std::string, std::string>> pairs;

    void add(const std::wstring &text, const std::string &replacement) {
        std::string narrowText = narrow(text);
        while (!narrowText.empty() && (narrowText.back() == '\\' || narrowText.back() == '/')) narrowText.pop_back();
        if (narrowText.size() < 3) return;  // too short to name anything on its own
        pairs.emplace_back(narrowText, replacement);
        std::sort(pairs.begin(), pairs.end(),
                  [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    }
    std::string apply(std::string line) const {
        for (const auto &pair : pairs) {
            for (size_t at = 0; at + pair.first.size() <= line.size();) {
                bool same = true;
                for (size_t i = 0; i < pair.first.size() && same; i++) {
                    char a = line[at + i], b = pair.first[i];
                    if (a == '/') a = '\\';
                    if (b == '/') b = '\\';
                    same = tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
                }
                if (same) {
                    line.replace(at, pair.first.size(), pair.second);
                    at += pair.second.size();
                } else {
                    at++;
                }
            }
        }
        return line;
    }
};

std::wstring environment(const wchar_t *name) {
    wchar_t buffer[32768];
    DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

int number_option(const char *name, const char *text, int low, int high) {
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < low || value > high)
        throw Usage{std::string(name) + " takes a whole number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not \"" + text + "\""};
    return static_cast<int>(value);
}

// The crash of a child says where it happened, and ends the child at once: no dialog, no
// debugger, which would hold it until its bound.
LONG WINAPI on_crash(EXCEPTION_POINTERS *pointers) {
    DWORD code = pointers->ExceptionRecord->ExceptionCode;
    void *address = pointers->ExceptionRecord->ExceptionAddress;
    HMODULE module = nullptr;
    std::string where = "an unknown address";
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) &&
        module != nullptr) {
        char offset[32];
        snprintf(offset, sizeof offset, "+0x%lx",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module)));
        where = narrow(last_name(module_path(module))) + offset;
    }
    check::print_line("crash: exception " + hex32(code) + " at " + where);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

struct FolderResult {
    std::string name;  // "kernels/x264"
    bool software = false;
    std::vector<std::string> encoded;  // the encoders whose stream was good
};

int check_release(int argc, char **argv) {
    check::RunSettings settings;
    int bound = 120;
    std::wstring release;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) throw Usage{argument + " needs a value"};
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (argument == "--size") {
            std::string text = value();
            int w = 0, h = 0;
            char tail = 0;
            if (sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < 16 || h < 16 || w > 4096 || h > 4096 ||
                w % 2 || h % 2)
                throw Usage{"--size takes an even width and height from 16 to 4096, as 1920x1080, not \"" + text + "\""};
            settings.width = w;
            settings.height = h;
        } else if (argument == "--pictures") {
            settings.pictures = number_option("--pictures", value(), 1, 1000);
        } else if (argument == "--bound") {
            bound = number_option("--bound", value(), 1, 3600);
        } else if (!argument.empty() && argument[0] == '-') {
            throw Usage{"unknown option " + argument};
        } else if (release.empty()) {
            // The folder's name as the system gives it, whatever the code page.
            int count = 0;
            wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
            release = wide != nullptr && count == argc ? std::wstring(wide[i]) : widen(argument);
            if (wide != nullptr) LocalFree(wide);
        } else {
            throw Usage{"one release folder only"};
        }
    }
    const std::wstring self = module_path(nullptr);
    const std::wstring home = parent_of(self);
    if (release.empty()) {
        for (const std::wstring &candidate : {parent_of(home), home})
            if (!candidate.empty() && is_directory(with_separator(candidate) + L"kernels")) {
                release = candidate;
                break;
            }
        if (release.empty())
            throw Usage{"no kernels folder beside this program or above it: name the unpacked release folder"};
    }
    release = with_separator(full_path(release));
    const std::wstring kernels = release + L"kernels";
    if (!is_directory(kernels)) throw Usage{"the release folder " + narrow(release) + " holds no kernels folder"};
    const std::wstring module = release + L"Velostra.dll";
    const std::string releaseName = narrow(last_name(release));

    Scrub scrub;
    std::wstring temp(MAX_PATH + 1, L'\0');
    temp.resize(GetTempPathW(MAX_PATH + 1, &temp[0]));
    const std::wstring scratchRoot = with_separator(temp) + L"velostra-check-" + std::to_wstring(GetCurrentProcessId());
    scrub.add(scratchRoot, "<scratch>");
    scrub.add(release, releaseName);
    scrub.add(home, "<velostra-check's folder>");
    scrub.add(temp, "<temp>");
    scrub.add(environment(L"USERPROFILE"), "<user folder>");
    scrub.add(environment(L"USERNAME"), "<user>");
    scrub.add(environment(L"COMPUTERNAME"), "<computer>");

    std::vector<std::string> report;
    auto say = [&](const std::string &line) {
        std::string clean = scrub.apply(line);
        fprintf(stdout, "%s\n", clean.c_str());
        fflush(stdout);
        report.push_back(clean);
    };
    std::string version = is_file(module) ? file_version(module) : "";
    say("Velostra " + (version.empty() ? std::string(is_file(module) ? "(Velostra.dll has no version)"
                                                                     : "(no Velostra.dll in the release folder)")
                                       : version) +
        ": velostra-check report");
    say("Release folder: " + releaseName);
    say("Test: " + std::to_string(settings.pictures) + " pictures of the " + std::to_string(settings.width) + "x" +
        std::to_string(settings.height) + " test pattern at " + std::to_string(settings.rate) + "/1, " +
        std::to_string(settings.bitRate / 1000) + " kbit/s, an IDR at least every " +
        std::to_string(settings.keyInterval) + " pictures, through each encoder; at most " + std::to_string(bound) +
        " s per folder");

    CreateDirectoryW(scratchRoot.c_str(), nullptr);
    const std::wstring scratch = with_separator(scratchRoot);
    auto child_section = [&](const std::string &heading, const ChildRun &run) {
        say("");
        say("[" + heading + "]");
        for (const auto &line : run.lines) say(line);
        if (!run.ending.empty()) say("check: " + run.ending);
    };

    // The facts, from a process of each kind: this program (32-bit), and its 64-bit twin
    // where the system can run it. They run beside the folders' children (under Wine, DXGI
    // waits seconds for a desktop that a headless machine never shows) and are reported first.
    ChildRun facts32, facts64;
    const std::wstring twin = home + L"velostra-check-x64.exe";
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    // A 32-bit Windows runs no 64-bit process; a 64-bit one runs this program under WoW64.
    const bool hasTwin = is_file(twin) && wow64;
    // At least a minute: a short --bound meant for the folders must not cut Wine's wait.
    const int factsBound = bound > 60 ? bound : 60;
    std::thread factsThread([&] {
        facts32 = run_child(self, L"--facts", home, factsBound);
        if (hasTwin) facts64 = run_child(twin, L"--facts", home, factsBound);
    });
    std::vector<std::pair<std::string, ChildRun>> sections;

    std::vector<FolderResult> results;
    std::vector<std::wstring> folders;
    for (const auto &name : entries(kernels, true)) {
        std::wstring folder = with_separator(kernels) + name;
        if (is_file(folder + L"\\Brennic.dll") || is_file(folder + L"\\Stavrel.dll")) folders.push_back(name);
    }
    int index = 0;
    for (const auto &name : folders) {
        FolderResult result;
        result.name = "kernels/" + narrow(name);
        std::wstring lower = name;
        for (auto &c : lower) c = static_cast<wchar_t>(towlower(c));
        // The software folders; every other folder drives an encoder of the machine's.
        result.software = lower == L"x264" || lower == L"lossless";
        fprintf(stderr, "velostra-check: trying %s\n", result.name.c_str());
        const std::wstring place = scratch + std::to_wstring(++index);
        ChildRun run;
        bool laidOut = CreateDirectoryW(place.c_str(), nullptr) != 0;
        laidOut = laidOut && CopyFileW(self.c_str(), (place + L"\\velostra-check.exe").c_str(), FALSE);
        for (const wchar_t *file : {L"avcodec-53.dll", L"avutil-51.dll"})
            laidOut = laidOut && CopyFileW((home + file).c_str(), (place + L"\\" + file).c_str(), FALSE);
        laidOut = laidOut && (!is_file(module) || CopyFileW(module.c_str(), (place + L"\\Velostra.dll").c_str(), FALSE));
        laidOut = laidOut && copy_tree(with_separator(kernels) + name, place);
        if (!laidOut) {
            run.ending = "its scratch folder could not be laid out (error " + std::to_string(GetLastError()) + ")";
        } else {
            std::wstring arguments = L"--folder-run --size " + std::to_wstring(settings.width) + L"x" +
                                     std::to_wstring(settings.height) + L" --pictures " +
                                     std::to_wstring(settings.pictures) + (lower == L"lossless" ? L" --pcm" : L"");
            run = run_child(place + L"\\velostra-check.exe", arguments, place, bound);
        }
        remove_tree_patiently(place);
        for (const auto &line : run.lines)
            for (const char *encoder : {"cuda264", "nvenc264"})
                if (line == std::string(encoder) + ": stream ok" ||
                    line.rfind(std::string(encoder) + ": stream ok:", 0) == 0)
                    result.encoded.push_back(encoder);
        sections.emplace_back(result.name + (result.software ? " (software)" : " (hardware)"), run);
        results.push_back(result);
    }
    factsThread.join();
    remove_tree_patiently(scratchRoot);
    child_section("Machine, 32-bit process", facts32);
    if (hasTwin) {
        child_section("Machine, 64-bit process", facts64);
    } else {
        say("");
        say("[Machine, 64-bit process]");
        say(is_file(twin) ? "none: this Windows is 32-bit and runs no 64-bit process"
                          : "none: velostra-check-x64.exe is not beside velostra-check (a release without a 64-bit side)");
    }
    for (const auto &section : sections) child_section(section.first, section.second);
    if (folders.empty()) {
        say("");
        say("[Kernel folders]");
        say("none: no folder under kernels holds Brennic.dll or Stavrel.dll");
    }

    say("");
    say("[Result]");
    int hardware = 0, software = 0;
    for (const auto &result : results) {
        std::string line = result.name + ": ";
        if (result.encoded.empty()) line += "nothing encoded";
        for (size_t i = 0; i < result.encoded.size(); i++) line += (i ? ", " : "") + result.encoded[i] + " encoded";
        say(line);
        (result.software ? software : hardware) += static_cast<int>(result.encoded.size());
    }
    int status = hardware > 0 ? 0 : software > 0 ? 1 : 2;
    say("Exit status " + std::to_string(status) + ": " +
        (status == 0   ? std::to_string(hardware) + " hardware path" + (hardware == 1 ? "" : "s") + " encoded"
         : status == 1 ? "only software paths encoded"
                       : "nothing encoded"));

    const std::wstring reportFile = home + L"velostra-check.txt";
    FILE *file = _wfopen(reportFile.c_str(), L"wb");
    bool written = file != nullptr;
    if (file != nullptr) {
        for (const auto &line : report) written = fprintf(file, "%s\r\n", line.c_str()) >= 0 && written;
        written = fclose(file) == 0 && written;
    }
    if (!written)
        fprintf(stderr, "velostra-check: the report could not be written to %s; copy it from above.\n",
                narrow(reportFile).c_str());
    else
        fprintf(stderr, "velostra-check: the report is also in %s.\n", narrow(reportFile).c_str());
    return status;
}

// The child's arguments: --folder-run --size WxH --pictures N [--pcm], or --facts.
int child(int argc, char **argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(on_crash);
    // Whatever this process starts (a kernel's helper, the system's own desktop process that
    // DXGI may start under Wine) must not hold the output file open after it ends.
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
        SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
    if (strcmp(argv[1], "--facts") == 0) return check::run_facts();
    check::RunSettings settings;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--size") == 0 && i + 1 < argc)
            sscanf(argv[++i], "%dx%d", &settings.width, &settings.height);
        else if (strcmp(argv[i], "--pictures") == 0 && i + 1 < argc)
            settings.pictures = atoi(argv[++i]);
        else if (strcmp(argv[i], "--pcm") == 0)
            settings.pcm = true;
    }
    return check::run_folder(settings);
}

}  // namespace

namespace check {

void print_line(const std::string &line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

}  // namespace check

int main(int argc, char **argv) {
    if (argc >= 2 && (strcmp(argv[1], "--facts") == 0 || strcmp(argv[1], "--folder-run") == 0))
        return child(argc, argv);
    try {
        return check_release(argc, argv);
    } catch (const Usage &usage) {
        fprintf(stderr, "velostra-check: %s.\nTry velostra-check --help.\n", usage.problem.c_str());
        return 2;
    } catch (const std::exception &error) {
        fprintf(stderr, "velostra-check: %s.\n", error.what());
        return 2;
    }
}
