#include "outside_process.h"

#include <algorithm>

#include <windows.h>

namespace bridgetest {

struct Started::State {
    HANDLE process = nullptr;
    HANDLE output = nullptr;
    HANDLE job = nullptr;
    std::string pending;
};

Started::Started(const std::string &exe, bool inAJob) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherit, 0)) return;
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writer;
    startup.hStdError = writer;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    std::string command = "\"" + exe + "\"";
    const std::string dir = exe.substr(0, exe.find_last_of('\\') + 1);
    const BOOL ran = CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                    dir.c_str(), &startup, &process);
    CloseHandle(writer);
    if (!ran) {
        CloseHandle(reader);
        return;
    }
    state_ = new State{process.hProcess, reader, nullptr, {}};
    if (inAJob && ((state_->job = CreateJobObjectW(nullptr, nullptr)) == nullptr ||
                   !AssignProcessToJobObject(state_->job, process.hProcess)))
        TerminateProcess(process.hProcess, 1);  // not as asked: it ends before it runs
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
}

Started::~Started() {
    if (state_ == nullptr) return;
    end();
    CloseHandle(state_->process);
    CloseHandle(state_->output);
    if (state_->job != nullptr) CloseHandle(state_->job);
    delete state_;
}

bool Started::read_until(const std::string &last, std::chrono::milliseconds bound, std::vector<std::string> *lines) {
    if (state_ == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (take_lines(&state_->pending, last, lines)) return true;
        DWORD ready = 0;
        if (!PeekNamedPipe(state_->output, nullptr, 0, nullptr, &ready, nullptr)) return false;  // it ended
        if (ready > 0) {
            std::string bytes(ready, '\0');
            DWORD got = 0;
            if (!ReadFile(state_->output, bytes.data(), ready, &got, nullptr)) return false;
            state_->pending.append(bytes, 0, got);
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(5);
    }
}

bool Started::running() { return state_ != nullptr && WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT; }

bool Started::end() {
    if (state_ == nullptr) return false;
    if (WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT) TerminateProcess(state_->process, 1);
    return WaitForSingleObject(state_->process, 10000) == WAIT_OBJECT_0;
}

Watched::Watched(int id) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(id));
    if (process != nullptr) handle_ = reinterpret_cast<intptr_t>(process);
}

Watched::~Watched() {
    if (handle_ == -1) return;
    HANDLE process = reinterpret_cast<HANDLE>(intptr_t(handle_));
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process, 9);
        WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
}

bool Watched::ended_by(std::chrono::steady_clock::time_point deadline) {
    if (handle_ == -1) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return WaitForSingleObject(reinterpret_cast<HANDLE>(intptr_t(handle_)), DWORD(std::max<long long>(left.count(), 0))) ==
           WAIT_OBJECT_0;
}

const bool kTheSystemEndsHelpersWithTheirHost = true;
const char *const kCrashEnding = "crashed with exception 0xc0000005 (access violation)";

std::vector<std::string> start_failure_endings(int which) {
    const std::string notAProgram = "CreateProcess: error 193 (not a program this system runs))";
    switch (which) {
        case 0: return {"CreateProcess: error 2 (no such file))"};
        case 3: return {notAProgram, "CreateProcess: error 216 (built for another machine))"};
        // A 64-bit helper on a 32-bit system; a 32-bit one before the 64-bit kernel.
        case 4: return {notAProgram, "LoadLibraryEx: error 193 (not a library a 32-bit helper loads)); helper exited with 9"};
        default: return {notAProgram};
    }
}

}  // namespace bridgetest
