#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "double_state.h"

namespace nvdouble {

const char *const kCudaLibrary = "nvcuda.dll";
// nvEncodeAPI.dll, or the 64-bit driver's nvEncodeAPI64.dll: the build names it.
const char *const kEncodeLibrary = NVDOUBLE_ENCODE_LIBRARY;

// FILE_APPEND_DATA alone: each write goes to the end whole, whoever else appends.
void append_to_file(const std::string &file, const std::string &text) {
    HANDLE handle = CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(handle, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(handle);
}

int process_id() { return int(GetCurrentProcessId()); }

void *loaded_symbol(const char *library, const char *name) {
    HMODULE module = GetModuleHandleA(library);
    return module ? reinterpret_cast<void *>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace nvdouble

namespace nvdouble {

namespace {
std::string mapping_variable(const char *name) { return std::string("VELOSTRA_NVDOUBLE_MAPPINGS_") + name; }
}  // namespace

// The process's own environment block, not the C runtime's copy: safe while the loader
// holds its lock, as it does when a half is mapped or unmapped.
int mapping_count(const char *name) {
    char value[16] = "";
    const DWORD length = GetEnvironmentVariableA(mapping_variable(name).c_str(), value, sizeof value);
    return length > 0 && length < sizeof value ? atoi(value) : 0;
}

void count_mapping(const char *name) {
    SetEnvironmentVariableA(mapping_variable(name).c_str(), std::to_string(mapping_count(name) + 1).c_str());
}

}  // namespace nvdouble

namespace nvdouble {

// On Windows a named section; Windows frees it when the last process that maps it lets go.
MachineCount::MachineCount() {
    char scope[MAX_PATH] = "";
    const DWORD length = GetEnvironmentVariableA("VELOSTRA_NVDOUBLE_MACHINE", scope, sizeof scope);
    if (length == 0) return;
    if (length >= sizeof scope) {
        problem = "VELOSTRA_NVDOUBLE_MACHINE is longer than " + std::to_string(MAX_PATH - 1) + " characters";
        return;
    }
    // A path names a machine too: a backslash, which would name an object folder, is a '/'.
    std::string name = std::string("Local\\velostra-nvdouble-sessions-") + scope;
    std::replace(name.begin() + 6, name.end(), '\\', '/');
    section_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(int), name.c_str());
    if (section_ != nullptr) count = static_cast<int *>(MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, sizeof(int)));
    if (count == nullptr)
        problem = "the session count of " + name + " cannot be shared (error " + std::to_string(GetLastError()) + ")";
}

MachineCount::~MachineCount() {
    if (count != nullptr) UnmapViewOfFile(count);
    if (section_ != nullptr) CloseHandle(section_);
}

}  // namespace nvdouble
