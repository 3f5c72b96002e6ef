#include "outside_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char **environ;

namespace bridgetest {

namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return int(std::max<long long>(left.count(), 0));
}

}  // namespace

struct Started::State {
    pid_t pid = -1;
    int output = -1;
    bool collected = false;
    std::string pending;
};

Started::Started(const std::string &exe, bool) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, exe.substr(0, exe.rfind('/') + 1).c_str());
    char *const argv[] = {const_cast<char *>(exe.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe[1]);
    if (spawned != 0) {
        close(pipe[0]);
        return;
    }
    state_ = new State{pid, pipe[0], false, {}};
}

Started::~Started() {
    if (state_ == nullptr) return;
    end();
    close(state_->output);
    delete state_;
}

bool Started::read_until(const std::string &last, std::chrono::milliseconds bound, std::vector<std::string> *lines) {
    if (state_ == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (take_lines(&state_->pending, last, lines)) return true;
        pollfd fd = {state_->output, POLLIN, 0};
        const int ready = poll(&fd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char bytes[512];
        const ssize_t got = read(state_->output, bytes, sizeof bytes);
        if (got <= 0) return false;  // it ended
        state_->pending.append(bytes, size_t(got));
    }
}

bool Started::running() {
    if (state_ == nullptr || state_->collected) return false;
    int status = 0;
    if (waitpid(state_->pid, &status, WNOHANG) == 0) return true;
    state_->collected = true;
    return false;
}

bool Started::end() {
    if (state_ == nullptr) return false;
    if (!state_->collected) {
        kill(state_->pid, SIGKILL);  // not yet collected: the pid is still its own
        int status = 0;
        while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
        }
        state_->collected = true;
    }
    return true;
}

Watched::Watched(int id) {
    const int pidfd = int(syscall(SYS_pidfd_open, id, 0));
    if (pidfd >= 0) handle_ = pidfd;
}

Watched::~Watched() {
    if (handle_ == -1) return;
    syscall(SYS_pidfd_send_signal, int(handle_), SIGKILL, nullptr, 0);  // harmless once it has ended
    close(int(handle_));
}

bool Watched::ended_by(std::chrono::steady_clock::time_point deadline) {
    if (handle_ == -1) return false;
    for (;;) {
        pollfd fd = {int(handle_), POLLIN, 0};
        const int ready = poll(&fd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

const bool kTheSystemEndsHelpersWithTheirHost = false;
#if defined(__SANITIZE_ADDRESS__)
const char *const kCrashEnding = "exited with 1";  // AddressSanitizer reports the fault and exits
#else
const char *const kCrashEnding = "crashed with signal 11 (SIGSEGV)";
#endif

std::vector<std::string> start_failure_endings(int which) {
    switch (which) {
        case 0: return {"No such file or directory)"};
        case 1: return {"Permission denied)"};
        case 2: return {"Exec format error)", "; helper crashed with signal 11 (SIGSEGV)"};
        default: return {"Exec format error)"};
    }
}

}  // namespace bridgetest
