#include "support/os.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator replaces glibc's; gcc ships no header for this call.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
// Tells heap_in_use which counter to read: with the sanitizer's allocator in place, mallinfo2
// would miss the blocks it hands out.
#define OS_SANITIZER_HEAP 1
#else
#include <malloc.h>
#endif

namespace os {

const char kSeparator = '/';
const char *const kModuleFiles[3] = {"libVelostra.so", "libavcodec.so.53", "libavutil.so.51"};
const int32_t kLibraryMissing = ENOENT;
const int32_t kEntryMissing = ENOENT;

const bool kModuleLoadsPastMaxPath = true;

std::string library_file_name(const std::string &name) { return "lib" + name + ".so"; }
std::string executable_file_name(const std::string &name) { return name; }

std::string executable_path() {
    char path[4096] = {};
    // readlink writes no terminator, so one byte is held back for it. On failure the zeroed buffer
    // gives an empty string.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) path[n] = '\0';
    return path;
}

int process_id() { return static_cast<int>(getpid()); }

bool make_dir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0; }

std::string make_own_dir(const std::string &base) {
    static std::atomic<unsigned> serial{0};
    const std::string stem = base + "-" + std::to_string(getpid()) + "-";
    for (int tries = 0; tries < 10000; ++tries) {
        const std::string path = stem + std::to_string(serial++);
        if (mkdir(path.c_str(), 0755) == 0) return path;
        if (errno != EEXIST) break;
    }
    return "";
}

bool copy_file(const std::string &from, const std::string &to) {
    // Passing an error_code makes a failed copy return false instead of throwing.
    std::error_code error;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
}

void remove_tree(const std::string &dir) {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

int run_child(const std::string &exe, const std::string &argument, const std::string &cwd,
              const std::string &variable, const std::string &value, const std::string &outputPath) {
    pid_t child = fork();
    if (child == 0) {
        // Opened before chdir, so a relative outputPath is resolved against the parent's
        // directory, while a relative exe is resolved against cwd.
        int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output, 1);
        dup2(output, 2);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit
        // would run and flush a second time.
        if (chdir(cwd.c_str()) != 0) _exit(125);
        setenv(variable.c_str(), value.c_str(), 1);
        execl(exe.c_str(), exe.c_str(), argument.c_str(), static_cast<char *>(nullptr));
        _exit(126);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal is reported the way shells do it: signal 11 gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every process whose parent is this one, by its own stat line. Not the threads'
// /proc/self/task/*/children: a child is listed under the thread that started it and moves
// to another (the main one, read first) when that thread ends, and /proc/self/task's listing
// stops or steps past a thread when the one it stands on ends; either way a thread ending
// during the walk hid a child. /proc itself is listed in order of id, so a process that is
// there throughout is seen once, whichever thread is its parent.
std::vector<int> child_processes() {
    std::vector<int> children;
    const pid_t self = getpid();
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error); !error && it != decltype(it)();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // gone meanwhile
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const size_t close = line.rfind(')');
        char state = 0;
        int parent = 0;
        if (close != std::string::npos && sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == self)
            children.push_back(std::stoi(name));
    }
    return children;
}

bool kill_process(int id) { return kill(id, SIGKILL) == 0; }

int open_handles() {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error); !error && it != decltype(it)();
         it.increment(error))
        ++count;
    return count;
}

int next_tls_index() { return -1; }

void set_variable(const char *name, const char *value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

std::string local_path(const std::string &buildMachinePath) { return buildMachinePath; }
std::string build_machine_path(const std::string &local) { return local; }
int run_on_build_machine(const std::string &command, const std::string &) { return system(command.c_str()); }

// RTLD_NOW resolves every function at load, so an unresolved one fails here, where load_error can
// tell why, and not at its first call.
void *load_library(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }


void free_library(void *library) { dlclose(library); }

const char *const kEncodeDriverFile = "libnvidia-encode.so.1";
const char *const kCudaDriverFile = "libcuda.so.1";

void *load_system_library(const std::string &file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); }

std::string system_directory() { return {}; }

void *library_symbol(void *library, const char *name) { return dlsym(library, name); }

std::string load_error() {
    // dlerror clears the message as it returns it, so a second call in a row gives "no error".
    const char *error = dlerror();
    return error != nullptr ? error : "no error";
}

bool library_loaded(const std::string &path) {
    // RTLD_NOLOAD loads nothing but still takes a reference when the library is present, hence the
    // dlclose.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

int release_all_references(const std::string &path) {
    int count = 0;
    // Each pass takes one reference and drops two, a net loss of one: with three held, the loop
    // runs three times and returns 3. The cap ends it for a library that never unloads.
    while (void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(handle);  // the reference just taken
        dlclose(handle);
        if (++count > 1000) break;
    }
    return count;
}

std::string library_of(const void *address) {
    Dl_info info = {};
    // dladdr reports failure with zero, unlike many POSIX calls.
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

HeapFigure heap_in_use() {
#if defined(OS_SANITIZER_HEAP)
    return {static_cast<long long>(__sanitizer_get_current_allocated_bytes()),
            "__sanitizer_get_current_allocated_bytes"};
#else
    struct mallinfo2 info = mallinfo2();
    // Large blocks are mapped on their own and appear in hblkhd, not in uordblks, so the sum is
    // needed to see both kinds.
    return {static_cast<long long>(info.uordblks + info.hblkhd), "mallinfo2 uordblks + hblkhd"};
#endif
}

HeapFigure process_memory() {
    long long pages = -1, resident = -1;
    if (FILE *statm = fopen("/proc/self/statm", "r")) {
        // The second number is the resident page count. If the file cannot be opened or parsed it
        // stays -1, which the return passes on unscaled.
        if (fscanf(statm, "%lld %lld", &pages, &resident) != 2) resident = -1;
        fclose(statm);
    }
    return {resident < 0 ? -1 : resident * 4096, "resident"};
}

}  // namespace os
