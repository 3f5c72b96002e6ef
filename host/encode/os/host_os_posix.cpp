// POSIX: dlopen, /proc/self/exe, mmap, and the module's trace listener, which the module
// finds in this executable with dlsym(RTLD_DEFAULT).
#include "os/host_os.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// One sink for the whole process; while it is null, trace lines are dropped.
void (*traceSink)(const char *, size_t) = nullptr;
}

// C linkage keeps the name unmangled and default visibility keeps it exported, both of which a
// lookup by name depends on. The text must be a null-terminated string.
extern "C" __attribute__((visibility("default"))) void velostra_debug_listener(const char *text) {
    if (traceSink != nullptr) traceSink(text, strlen(text));
}

namespace host_os {

const char *const kModuleFileName = "libVelostra.so";

std::string kernel_file_name(const char *base) { return std::string("lib") + base + ".so"; }

bool executable_directory(std::string &directory) {
    char path[4096];
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // is treated as cut off and refused.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return false;
    std::string name(path, static_cast<size_t>(length));
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return false;
    // Keeps the slash, since callers append a file name directly.
    directory = name.substr(0, slash + 1);
    return true;
}

bool file_exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

Library load_library(const std::string &path, std::string &error) {
    // RTLD_NOW resolves every function at load, so an unresolved symbol fails here with a reason
    // instead of at a later call. RTLD_LOCAL keeps the library's symbols out of the global scope.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *reason = dlerror();
        error = reason ? reason : "unknown error";
    }
    return library;
}

void *find_symbol(Library library, const char *name) { return dlsym(library, name); }

const char *const kAvcodecFileName = "libavcodec.so.53";

std::string loaded_library_path(const char *fileName) {
    // A successful dlopen adds a reference even with RTLD_NOLOAD; the dlclose below gives it back,
    // after the path has been copied out of the link map.
    void *library = dlopen(fileName, RTLD_NOW | RTLD_NOLOAD);  // only when already loaded
    if (library == nullptr) return "";
    struct link_map *map = nullptr;
    std::string path;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        // Follows symbolic links to the real file; if that fails, the loader's own name is used,
        // and free accepts the null.
        char *resolved = realpath(map->l_name, nullptr);
        path = resolved != nullptr ? resolved : map->l_name;
        free(resolved);
    }
    dlclose(library);
    return path;
}

std::string file_version(const std::string &) { return ""; }

int64_t file_size(FILE *file) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<int64_t>(info.st_size);
}

void set_binary_mode(FILE *) {}

// write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
// remaining 6. An interrupted call is repeated, and a zero result counts as failure so that the
// loop cannot spin.
bool write_standard_output(const uint8_t *data, size_t size, std::string &error) {
    while (size > 0) {
        ssize_t written = write(STDOUT_FILENO, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? strerror(errno) : "nothing was written";
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

namespace {

// Owns the mapping and unmaps it on destruction, so no pointer from view may outlive the object.
// The whole file is mapped, so view just adds the position, which must lie within the file.
class WholeFile : public MappedStream {
public:
    WholeFile(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    ~WholeFile() override { munmap(const_cast<uint8_t *>(data_), size_); }
    uint64_t size() const override { return size_; }
    const uint8_t *view(uint64_t position, size_t) override { return data_ + position; }

private:
    const uint8_t *data_;
    size_t size_;
};

}  // namespace

const bool kMappingTakesAViewPerPicture = false;

std::unique_ptr<MappedStream> map_file(FILE *file) {
    struct stat info;
    int fd = fileno(file);
    // mmap refuses a length of zero, and a file larger than size_t can express could not be mapped
    // whole.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > SIZE_MAX)
        return nullptr;
    size_t size = static_cast<size_t>(info.st_size);
    void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return nullptr;
    // Read once from front to back: read ahead; pages behind may be the first to go.
    madvise(data, size, MADV_SEQUENTIAL);
    // Both calls are hints; the mapping works the same if they fail, so their results are not
    // looked at.
    madvise(data, size, MADV_WILLNEED);
    return std::make_unique<WholeFile>(static_cast<const uint8_t *>(data), size);
}

bool is_terminal(FILE *file) { return isatty(fileno(file)) != 0; }

void capture_trace_lines(void (*sink)(const char *, size_t)) { traceSink = sink; }

}  // namespace host_os
