// What the tests need of the operating system, behind one header: files and folders, a
// child process, the platform loader's view of libraries, error codes and heap figures.
// os_win32.cpp and os_posix.cpp implement it, chosen by the build; no test asks which.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace os {

extern const char kSeparator;
// A library's file name on this platform: "Brennic.dll", "libBrennic.so".
std::string library_file_name(const std::string &name);
// The module and the stand-in libraries, as the build names them; the module first.
extern const char *const kModuleFiles[3];
// A program's file name on this platform: "h.exe", "h".
std::string executable_file_name(const std::string &name);
// Whether the module still loads from a folder where a kernel's path takes 260 bytes or
// more; on Windows the module's own path is then past MAX_PATH.
extern const bool kModuleLoadsPastMaxPath;

// The last-error codes of a library that is missing and of an entry point that is missing.
extern const int32_t kLibraryMissing;
extern const int32_t kEntryMissing;

std::string executable_path();
int process_id();
bool make_dir(const std::string &path);
// A new folder of this process's own: BASE-<process id>-<n>, with the first n whose folder
// this call makes (never one that was there). A process id alone names nothing under Wine,
// where each prefix's server hands out its own: two tests on two prefixes can hold the same
// one at once. Empty when no folder could be made.
std::string make_own_dir(const std::string &base);
bool copy_file(const std::string &from, const std::string &to);
void remove_tree(const std::string &dir);

// Runs exe with one argument in cwd, variable=value added to its environment, standard
// output and error into outputPath; the exit code, or a negative number when it did not start.
int run_child(const std::string &exe, const std::string &argument, const std::string &cwd,
              const std::string &variable, const std::string &value, const std::string &outputPath);

// Sets a variable of this process's environment; null unsets it.
void set_variable(const char *name, const char *value);

// The build machine's own programs (Debian's ffmpeg) see this process's files under other
// names when it runs under Wine, where a drive letter maps the build machine's root.
// local_path takes a path of the build machine (as CMake wrote it) to this process's form;
// build_machine_path takes one of this process's paths back.
std::string local_path(const std::string &buildMachinePath);
std::string build_machine_path(const std::string &local);
// Runs a shell command on the build machine and waits for it; its exit status, negative
// when it did not run. localBase (a path of this process) names scratch files it may leave.
int run_on_build_machine(const std::string &command, const std::string &localBase);

// One reference to the library, as a host's load takes it; null when it does not load.
void *load_library(const std::string &path);
void free_library(void *library);
void *library_symbol(void *library, const char *name);
// Why the last load_library failed, in words.
std::string load_error();
// The NVIDIA driver's libraries as this platform names them ("nvEncodeAPI.dll" and
// "nvcuda.dll"; "libnvidia-encode.so.1" and "libcuda.so.1"), and a reference to one taken
// as the NVENC kernels take it: from the system directory alone on Windows (LoadLibraryExA
// with LOAD_LIBRARY_SEARCH_SYSTEM32), by the loader's library path natively. Null when it
// does not load.
extern const char *const kEncodeDriverFile;
extern const char *const kCudaDriverFile;
void *load_system_library(const std::string &file);
// The system directory a process of this platform names (GetSystemDirectoryA); empty natively.
std::string system_directory();
// Whether the platform loader has the library loaded; takes no reference.
bool library_loaded(const std::string &path);
// Releases every reference the process holds and counts them (destructive).
int release_all_references(const std::string &path);
// The file of the loaded library (or executable) that contains address; empty for none.
std::string library_of(const void *address);

// A library loaded for the life of the object.
class Library {
public:
    explicit Library(const std::string &path) : handle_(load_library(path)) {}
    ~Library() {
        if (handle_ != nullptr) free_library(handle_);
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool loaded() const { return handle_ != nullptr; }
    void *symbol(const char *name) const { return library_symbol(handle_, name); }

private:
    void *handle_;
};

// The running children of this process (ids), and ending one at once as a crash would.
std::vector<int> child_processes();
bool kill_process(int id);
// Descriptors (natively) or handles (Windows) the process holds open.
int open_handles();
// The index the process's next TLS slot would get (Windows, where a process has 1,088 of
// them); -1 natively, where no such table runs out.
int next_tls_index();

struct HeapFigure {
    long long bytes;
    const char *what;
};
// Bytes the process's allocators hold for live blocks; av_malloc goes through them too.
HeapFigure heap_in_use();
// Committed private memory (resident memory natively): pages, so it does not show every block.
HeapFigure process_memory();

}  // namespace os
