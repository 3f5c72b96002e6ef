// POSIX: the section is a memfd sealed against shrinking (so a mapping never loses its
// pages under the reader), the signals go over a socket pair (whose end of file also says
// that the other side has gone), and the bridge watches the helper through a pidfd. The
// helper gets descriptors 3 (section) and 4 (socket) and nothing else.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "channel.h"

extern char **environ;

namespace bridge::os {

namespace {

constexpr int kSectionFd = 3;
constexpr int kSocketFd = 4;
// Descriptors the bridge hands over are first moved above the two the helper gets.
constexpr int kFirstFreeFd = 10;

std::string error_text(const char *what, int error = errno) { return std::string(what) + ": " + strerror(error); }

int moved_up(int fd) {
    if (fd < 0) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

bool map(int fd, uint32_t size, Section *section, std::string *why) {
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        *why = error_text("mmap");
        return false;
    }
    *section = {static_cast<uint8_t *>(view), size, fd};
    return true;
}

int pidfd_open(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd) { return int(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

long long now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Reads what the peer sent; false at its end of file.
bool drain(int fd) {
    char bytes[64];
    for (;;) {
        const ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void poke(int fd) {
    const char byte = 1;
    // A full socket already holds a wake-up; a closed one is noticed by the peer's wait.
    while (send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// A signal that means the program faulted, not that someone ended it.
bool crash_signal(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGABRT ||
           signal == SIGTRAP || signal == SIGSYS;
}
std::string by_signal(int signal) {
    return std::string(crash_signal(signal) ? "crashed with signal " : "killed by signal ") + std::to_string(signal) +
           (crash_signal(signal) ? std::string(" (SIG") + sigabbrev_np(signal) + ")" : "");
}
std::string describe(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return by_signal(WTERMSIG(status));
    return "ended";
}
std::string describe(const siginfo_t &info) {
    if (info.si_code == CLD_EXITED) return "exited with " + std::to_string(info.si_status);
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return by_signal(info.si_status);
    return "ended";
}

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
// How long a helper killed may take to be gone before it is given up uncollected.
constexpr int kCollectMs = 5000;

// The start of a helper with its pidfd made by the start itself (clone3's CLONE_PIDFD), so
// that the pidfd names the child from its first moment, whoever collects children in the
// host. The child is a copy of this process until it executes the helper: it makes raw
// system calls only (no lock, no allocation, no sanitizer's bookkeeping), and its signals
// stay blocked, with every handler cleared by the clone, until the helper runs.
struct CloneArgs {
    uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls;
};
constexpr uint64_t kClonePidfd = 0x1000;               // CLONE_PIDFD, Linux 5.2
constexpr uint64_t kCloneClearSighand = 0x100000000ull;  // CLONE_CLEAR_SIGHAND, Linux 5.5

struct ChildPlan {
    const char *program;
    char *const *argv;
    int section;
    int socket;
    int report;  // close-on-exec: the errno of a failed exec, or nothing
    uint64_t heldMask;  // the helper starts with these blocked
};

struct KernelSigaction {
    void *handler;
    unsigned long flags;
    void *restorer;
    uint64_t mask;
};

__attribute__((no_sanitize("address", "thread", "undefined"))) [[noreturn]] void become_helper(const ChildPlan &plan) {
    // SIGPIPE at its default, whatever the host chose for it.
    const KernelSigaction defaults = {reinterpret_cast<void *>(SIG_DFL), 0, nullptr, 0};
    syscall(SYS_rt_sigaction, SIGPIPE, &defaults, nullptr, sizeof(uint64_t));
    long failed = syscall(SYS_dup3, plan.section, kSectionFd, 0);
    if (failed >= 0) failed = syscall(SYS_dup3, plan.socket, kSocketFd, 0);
    // No other descriptor reaches the helper (those without close-on-exec included), but
    // the report's until the exec.
    if (failed >= 0 && plan.report > kSocketFd + 1)
        failed = syscall(SYS_close_range, kSocketFd + 1, plan.report - 1, 0);
    if (failed >= 0) failed = syscall(SYS_close_range, plan.report + 1, ~0u, 0);
    if (failed >= 0) {
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan.heldMask, nullptr, sizeof(uint64_t));
        syscall(SYS_execve, plan.program, plan.argv, environ);
    }
    const int error = errno;
    syscall(SYS_write, plan.report, &error, sizeof error);
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// The child's pid with its pidfd in *pidfd, or -1 with errno: ENOSYS (or EINVAL, EPERM)
// where the system has no such start, for posix_spawn to do it.
pid_t clone_with_pidfd(const ChildPlan &plan, int *pidfd) {
    CloneArgs args = {};
    args.flags = kClonePidfd | kCloneClearSighand;
    args.pidfd = uint64_t(uintptr_t(pidfd));
    args.exitSignal = SIGCHLD;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) become_helper(plan);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return pid_t(pid);
}

// Any function of this library: its address names the file it was loaded from.
void anchor() {}

}  // namespace

const char kSeparator = '/';

bool create_section(uint32_t size, Section *section, std::string *why) {
    const int fd = moved_up(memfd_create("velostra-bridge", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0) {
        *why = error_text("memfd_create");
        return false;
    }
    if (ftruncate(fd, size) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        *why = error_text("section size");
        close(fd);
        return false;
    }
    if (!map(fd, size, section, why)) {
        close(fd);
        return false;
    }
    return true;
}

void close_section(Section *section) {
    if (section->data != nullptr) munmap(section->data, section->size);
    // Natively a grown section shares its descriptor with the one before: close it once.
    if (section->handle >= 0) close(int(section->handle));
    *section = {};
}

void retire_section(Section *old, const Section &successor) {
    if (old->data != nullptr) munmap(old->data, old->size);
    if (old->handle >= 0 && old->handle != successor.handle) close(int(old->handle));
    *old = {};
}

int64_t monotonic_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string library_dir(std::string *why) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&anchor), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] != '/') {
        *why = "the bridge library's own path is not known";
        return {};
    }
    std::string path = info.dli_fname;
    return path.substr(0, path.rfind('/') + 1);
}

std::string helper_path(std::string *why) {
    const std::string dir = library_dir(why);
    return dir.empty() ? dir : dir + "velostra-bridge-helper";
}

std::string library_file_name(const char *name) { return std::string("lib") + name + ".so"; }

struct Helper::State {
    pid_t pid = -1;
    int pidfd = -1;
    int socket = -1;
};

Helper::~Helper() {
    if (state_ != nullptr) kill();
}

bool Helper::started() const { return state_ != nullptr; }

bool Helper::start(const std::string &program, const std::string &contract, const std::string &role,
                   const std::string &kernelPath, const Section &section, std::string *why) {
    if (program.empty() || program[0] != '/') {
        *why = "the helper's path is not absolute: " + program;
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *why = error_text("socketpair");
        return false;
    }
    const int mine = moved_up(pair[0]);
    int moveError = mine < 0 ? errno : 0;
    const int theirs = moved_up(pair[1]);
    if (theirs < 0 && moveError == 0) moveError = errno;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // dup2 clears close-on-exec on the copy: these two, and no other, reach the helper.
    posix_spawn_file_actions_adddup2(&actions, int(section.handle), kSectionFd);
    posix_spawn_file_actions_adddup2(&actions, theirs, kSocketFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kSocketFd + 1);
    // The terminal's SIGINT and SIGQUIT are the host's (ffmpeg finishes its file on them): the
    // helper starts with both blocked and ignores them before it unblocks them, so none
    // reaches it in between; it leaves when its host's end of the socket closes.
    sigset_t held, defaults;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGQUIT);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &held);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *const argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(contract.c_str()),
                          const_cast<char *>(role.c_str()), const_cast<char *>(kernelPath.c_str()), nullptr};
    pid_t pid = -1;
    int pidfd = -1;
    int spawned = mine < 0 || theirs < 0 ? (moveError != 0 ? moveError : EMFILE) : 0;
    if (spawned == 0) {
        int report[2] = {-1, -1};
        if (pipe2(report, O_CLOEXEC) != 0) spawned = errno;
        report[0] = moved_up(report[0]);
        report[1] = moved_up(report[1]);
        if (spawned == 0 && (report[0] < 0 || report[1] < 0)) spawned = EMFILE;
        uint64_t heldMask = 0;
        for (int signal : {SIGINT, SIGQUIT}) heldMask |= uint64_t(1) << (signal - 1);
        const ChildPlan plan = {program.c_str(), argv, int(section.handle), theirs, report[1], heldMask};
        if (spawned == 0) {
            pid = clone_with_pidfd(plan, &pidfd);
            if (pid < 0) spawned = errno;
        }
        if (report[1] >= 0) close(report[1]);
        if (pid > 0) {
            // Nothing to read once the helper runs: its copy of the report closed at the exec.
            int error = 0;
            ssize_t got;
            while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
            }
            if (got == ssize_t(sizeof error)) {
                spawned = error;
                siginfo_t info;
                waitid(idtype_t(P_PIDFD), id_t(pidfd), &info, WEXITED);
                close(pidfd);
                pidfd = -1;
                pid = -1;
            }
        }
        if (report[0] >= 0) close(report[0]);
        if (pid < 0 && (spawned == ENOSYS || spawned == EINVAL || spawned == EPERM || spawned == ENOMEM)) {
            // A system without clone3 or its flags, or one that will not copy this process
            // (strict overcommit): posix_spawn, which shares it until the exec, then a pidfd
            // on the number, which still names the child since nothing has collected it.
            spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
            if (spawned == 0) pidfd = pidfd_open(pid);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (theirs >= 0) close(theirs);
    if (spawned != 0) {
        *why = program + ": " + strerror(spawned);
        if (mine >= 0) close(mine);
        return false;
    }
    state_ = new State{pid, pidfd, mine};
    if (state_->pidfd < 0) {
        *why = error_text("pidfd_open");
        kill();
        return false;
    }
    return true;
}

bool Helper::grow(const Section &current, uint32_t size, Section *grown, uint64_t *peerHandle, std::string *why) {
    *peerHandle = 0;
    if (ftruncate(int(current.handle), size) != 0) {
        *why = error_text("growing the section");
        return false;
    }
    return map(int(current.handle), size, grown, why);
}

void Helper::signal() { poke(state_->socket); }

bool Helper::running() {
    pollfd fd = {state_->pidfd, POLLIN, 0};
    return poll(&fd, 1, 0) == 0;
}

Wait Helper::wait(int milliseconds) {
    const long long deadline = now_ms() + milliseconds;
    for (;;) {
        pollfd fds[2] = {{state_->socket, POLLIN, 0}, {state_->pidfd, POLLIN, 0}};
        const long long left = deadline - now_ms();
        const int ready = poll(fds, 2, left > 0 ? int(left) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Wait::TimedOut;
        if (fds[0].revents & POLLIN) return drain(state_->socket) ? Wait::Signalled : Wait::Ended;
        return Wait::Ended;
    }
}

std::string Helper::finish(int milliseconds) {
    if (state_ == nullptr) return "not started";
    close(state_->socket);  // the helper's end of file: it leaves
    state_->socket = -1;
    // Against one deadline: a host's timer signal (a profiler's, say) must not restart the bound.
    const long long deadline = now_ms() + milliseconds;
    pollfd fd = {state_->pidfd, POLLIN, 0};
    for (long long left = milliseconds; poll(&fd, 1, int(left)) < 0 && errno == EINTR;)
        if ((left = deadline - now_ms()) <= 0) break;
    return kill();
}

std::string Helper::kill() {
    if (state_ == nullptr) return "not started";
    std::string how = "ended";
    if (state_->pidfd >= 0) {
        // Signalled and collected through the pidfd, never by the number, which a host that
        // collects any child (waitpid(-1)) may already have freed; harmless once it has ended.
        pidfd_kill(state_->pidfd);
        const long long deadline = now_ms() + kCollectMs;
        pollfd fd = {state_->pidfd, POLLIN, 0};
        for (long long left = kCollectMs; poll(&fd, 1, int(left)) < 0 && errno == EINTR;)
            if ((left = deadline - now_ms()) <= 0) break;
        siginfo_t info = {};
        int collected = -1;
        while ((collected = waitid(idtype_t(P_PIDFD), id_t(state_->pidfd), &info, WEXITED | WNOHANG)) < 0 &&
               errno == EINTR) {
        }
        if (collected < 0 && errno == EINVAL) {
            // A system before P_PIDFD: the child is still there uncollected, so its number is its own.
            int status = 0;
            if (waitpid(state_->pid, &status, WNOHANG) == state_->pid) how = describe(status);
        } else if (collected == 0 && info.si_pid != 0)
            how = describe(info);
        else if (collected == 0)
            how = "not gone within " + std::to_string(kCollectMs) + " ms of its kill";
        // ECHILD: a host that ignores SIGCHLD has its children collected by the system.
    } else {
        // Without a pidfd (its open failed) the pid is signalled only while the child is there
        // uncollected, so that the number cannot name another process.
        int status = 0;
        pid_t got = waitpid(state_->pid, &status, WNOHANG);
        if (got == 0) {
            ::kill(state_->pid, SIGKILL);
            while ((got = waitpid(state_->pid, &status, 0)) < 0 && errno == EINTR) {
            }
        }
        if (got == state_->pid) how = describe(status);
    }
    if (state_->socket >= 0) close(state_->socket);
    if (state_->pidfd >= 0) close(state_->pidfd);
    delete state_;
    state_ = nullptr;
    return how;
}

void debug_line(const std::string &text) {
    using Listener = void (*)(const char *);
    static const Listener listener = reinterpret_cast<Listener>(dlsym(RTLD_DEFAULT, "velostra_debug_listener"));
    if (listener != nullptr) listener(text.c_str());
}

// The helper's side ----------------------------------------------------------------------

namespace {

// The section's size as the system holds it, when it cannot shrink under the mapping.
bool sealed_size(int fd, uint64_t *size, std::string *why) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *why = error_text("the section");
        return false;
    }
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) {
        *why = "the section may shrink";
        return false;
    }
    *size = uint64_t(info.st_size);
    return true;
}

}  // namespace

namespace {

// The host, watched by a pidfd: a child the host forked without executing anything keeps
// the host's end of the socket open after the host has gone, so its end of file alone
// does not say that the host went. -1 where the system has no pidfd_open.
int g_host = -1;

bool host_gone() {
    if (g_host < 0) return false;
    pollfd fd = {g_host, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
}

}  // namespace

bool attach(int argc, char **argv, Attachment *attachment, std::string *why) {
    const pid_t host = getppid();
    g_host = moved_up(pidfd_open(host));
    // A host gone before the pidfd was had left this helper to another parent.
    if (g_host >= 0 && getppid() != host) {
        *why = "the host has gone";
        return false;
    }
    // Started with both blocked (above): ignored first, then let through.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGQUIT);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    if (argc != 4) {
        *why = "usage: velostra-bridge-helper CONTRACT ROLE KERNEL (started by the kernel bridge)";
        return false;
    }
    attachment->contract = argv[1];
    attachment->role = argv[2];
    attachment->kernelPath = argv[3];
    struct stat info;
    if (fstat(kSocketFd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        *why = "no signal socket on descriptor 4";
        return false;
    }
    uint64_t size = 0;
    if (!sealed_size(kSectionFd, &size, why)) return false;
    if (size < kHeaderArea || size > kMaxSectionSize) {
        *why = "a section of " + std::to_string(size) + " bytes";
        return false;
    }
    return map(kSectionFd, uint32_t(size), &attachment->section, why);
}

bool map_grown(const Section &current, uint64_t, uint32_t size, Section *grown, std::string *why) {
    uint64_t actual = 0;
    if (!sealed_size(int(current.handle), &actual, why)) return false;
    if (actual < size) {
        *why = "the section holds " + std::to_string(actual) + " bytes, not " + std::to_string(size);
        return false;
    }
    return map(int(current.handle), size, grown, why);
}

void signal_bridge() { poke(kSocketFd); }

bool bridge_gone() {
    char byte;
    return recv(kSocketFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || host_gone();
}

bool wait_for_bridge() {
    for (;;) {
        pollfd fds[2] = {{kSocketFd, POLLIN, 0}, {g_host, POLLIN, 0}};
        const int ready = poll(fds, g_host >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (fds[0].revents != 0) return drain(kSocketFd);
        return false;  // the host has gone
    }
}

void *load_kernel(const std::string &path, std::string *why) {
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *reason = dlerror();
        *why = reason != nullptr ? reason : path + " did not load";
    }
    return library;
}

void *kernel_symbol(void *library, const char *name) { return dlsym(library, name); }

}  // namespace bridge::os
