#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "double_state.h"

namespace nvdouble {

const char *const kCudaLibrary = "libcuda.so.1";
const char *const kEncodeLibrary = NVDOUBLE_ENCODE_LIBRARY;

// O_APPEND: each write goes to the end whole, whoever else appends.
void append_to_file(const std::string &file, const std::string &text) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) < 0) {
        // Nothing to do: the reader finds no whole block and says so.
    }
    close(fd);
}

int process_id() { return int(getpid()); }

void *loaded_symbol(const char *library, const char *name) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void *symbol = dlsym(handle, name);
    dlclose(handle);  // the reference RTLD_NOLOAD took; the process's own keeps it loaded
    return symbol;
}

}  // namespace nvdouble

namespace nvdouble {

namespace {
std::string mapping_variable(const char *name) { return std::string("VELOSTRA_NVDOUBLE_MAPPINGS_") + name; }
}  // namespace

int mapping_count(const char *name) {
    const char *value = getenv(mapping_variable(name).c_str());
    return value != nullptr ? atoi(value) : 0;
}

void count_mapping(const char *name) {
    setenv(mapping_variable(name).c_str(), std::to_string(mapping_count(name) + 1).c_str(), 1);
}

}  // namespace nvdouble

namespace nvdouble {

// Natively the file VELOSTRA_NVDOUBLE_MACHINE names, made when missing (a test's scratch, not
// /dev/shm, which would outlive it), mapped shared.
MachineCount::MachineCount() {
    const char *path = getenv("VELOSTRA_NVDOUBLE_MACHINE");
    if (path == nullptr || *path == '\0') return;
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Growing to its size keeps what another process counted already; a new file is zeroed.
    void *view = fd >= 0 && ftruncate(fd, sizeof(int)) == 0
                     ? mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
    const int error = errno;
    if (fd >= 0) close(fd);
    if (view != MAP_FAILED)
        count = static_cast<int *>(view);
    else
        problem = std::string("the session count in ") + path + " cannot be shared: " + strerror(error);
}

MachineCount::~MachineCount() {
    if (count != nullptr) munmap(count, sizeof(int));
}

}  // namespace nvdouble
