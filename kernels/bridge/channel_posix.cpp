// POSIX: the section is a memfd sealed against shrinking (so a mapping never loses its
// pages under the reader), the signals go over a socket pair (whose end of file also says
// that the other side has gone), and the bridge watches the helper through a pidfd. The
// helper gets descriptors 3 (section) and 4 (socket) and nothing else.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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

std::string describe(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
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
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *const argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(contract.c_str()),
                          const_cast<char *>(role.c_str()), const_cast<char *>(kernelPath.c_str()), nullptr};
    pid_t pid = -1;
    // Never 0 without a child: a pid of -1 would make the kill and wait below reach every process.
    const int spawned = mine < 0 || theirs < 0 ? (moveError != 0 ? moveError : EMFILE)
                                                : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (theirs >= 0) close(theirs);
    if (spawned != 0) {
        *why = program + ": " + strerror(spawned);
        if (mine >= 0) close(mine);
        return false;
    }
    state_ = new State{pid, pidfd_open(pid), mine};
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
    int status = 0;
    pid_t got = 0;
    // Harmless once it has ended. Without a pidfd (its open failed) the pid is signalled only
    // while the child is there uncollected, so that the number cannot name another process
    // (a host that ignores SIGCHLD has its ended children collected at once).
    if (state_->pidfd >= 0)
        pidfd_kill(state_->pidfd);
    else if ((got = waitpid(state_->pid, &status, WNOHANG)) == 0)
        ::kill(state_->pid, SIGKILL);
    if (got == 0)
        while ((got = waitpid(state_->pid, &status, 0)) < 0 && errno == EINTR) {
        }
    // A host that ignores SIGCHLD has its children collected by the system.
    const std::string how = got == state_->pid ? describe(status) : "ended";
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

bool attach(int argc, char **argv, Attachment *attachment, std::string *why) {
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

bool wait_for_bridge() {
    for (;;) {
        pollfd fd = {kSocketFd, POLLIN, 0};
        const int ready = poll(&fd, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        return drain(kSocketFd);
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
