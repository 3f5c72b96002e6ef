#include "library.h"

#include <mferror.h>
#include <stdio.h>

namespace mf {

namespace {

constexpr char kLibrary[] = "mfplat.dll";

// Windows 7 without KB2533623 refuses the search flags (ERROR_INVALID_PARAMETER): then the
// system directory's full path, which is as narrow.
HMODULE load_system(const char *name, DWORD *code) {
    DWORD previousMode = 0;
    const bool quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != 0;
    HMODULE module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    *code = GetLastError();
    if (module == nullptr && *code == ERROR_INVALID_PARAMETER) {
        char directory[MAX_PATH] = "";
        const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
        if (length > 0 && length + strlen(name) + 2 < MAX_PATH) {
            const std::string path = std::string(directory) + "\\" + name;
            module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            *code = GetLastError();
        }
    }
    if (quiet) SetThreadErrorMode(previousMode, nullptr);
    return module;
}

const char *mf_name(HRESULT hr) {
    switch (hr) {
#define NAME_(code) \
    case code:      \
        return #code;
        NAME_(MF_E_TRANSFORM_TYPE_NOT_SET)
        NAME_(MF_E_TRANSFORM_STREAM_CHANGE)
        NAME_(MF_E_TRANSFORM_NEED_MORE_INPUT)
        NAME_(MF_E_TRANSFORM_ASYNC_LOCKED)
        NAME_(MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING)
        NAME_(MF_E_NOTACCEPTING)
        NAME_(MF_E_INVALIDREQUEST)
        NAME_(MF_E_INVALIDMEDIATYPE)
        NAME_(MF_E_INVALIDTYPE)
        NAME_(MF_E_INVALIDSTREAMNUMBER)
        NAME_(MF_E_NO_MORE_TYPES)
        NAME_(MF_E_ATTRIBUTENOTFOUND)
        NAME_(MF_E_SHUTDOWN)
        NAME_(MF_E_UNSUPPORTED_D3D_TYPE)
        NAME_(MF_E_NO_SAMPLE_TIMESTAMP)
        NAME_(MF_E_BUFFERTOOSMALL)
        NAME_(MF_E_NOT_INITIALIZED)
        NAME_(MF_E_MULTIPLE_BEGIN)
        NAME_(MF_E_NO_EVENTS_AVAILABLE)
        NAME_(MF_E_HW_MFT_FAILED_START_STREAMING)
#undef NAME_
        default:
            return nullptr;
    }
}

}  // namespace

bool Library::load(std::string &why) {
    if (module_ != nullptr) return true;
    DWORD code = 0;
    module_ = load_system(kLibrary, &code);
    if (module_ == nullptr) {
        char directory[MAX_PATH] = "";
        const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) directory[0] = '\0';
        const std::string path = std::string(directory) + "\\" + kLibrary;
        const bool present = directory[0] != '\0' && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
        why = std::string(kLibrary) + (present ? " in the system directory " : " is not in the system directory ") +
              directory + (present ? " did not load" : " (Windows N editions need the Media Feature Pack)") +
              " (error " + std::to_string(code) + ")";
        return false;
    }
    struct Entry {
        void **slot;
        const char *name;
    };
    const Entry entries[] = {
        {reinterpret_cast<void **>(&MFStartup), "MFStartup"},
        {reinterpret_cast<void **>(&MFShutdown), "MFShutdown"},
        {reinterpret_cast<void **>(&MFTEnumEx), "MFTEnumEx"},
        {reinterpret_cast<void **>(&MFCreateSample), "MFCreateSample"},
        {reinterpret_cast<void **>(&MFCreateAlignedMemoryBuffer), "MFCreateAlignedMemoryBuffer"},
        {reinterpret_cast<void **>(&MFCreateMediaType), "MFCreateMediaType"},
    };
    for (const Entry &entry : entries) {
        *entry.slot = reinterpret_cast<void *>(GetProcAddress(module_, entry.name));
        if (*entry.slot == nullptr) {
            why = std::string(kLibrary) + " has no " + entry.name + " (Windows 7 or later is needed)";
            unload();
            return false;
        }
    }
    return true;
}

void Library::unload() noexcept {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    MFStartup = nullptr;
    MFShutdown = nullptr;
    MFTEnumEx = nullptr;
    MFCreateSample = nullptr;
    MFCreateAlignedMemoryBuffer = nullptr;
    MFCreateMediaType = nullptr;
}

std::string hresult_text(HRESULT hr) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(hr));
    std::string text = hex;
    if (const char *name = mf_name(hr)) return text + " (" + name + ")";
    char words[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(hr), 0, words,
                                        sizeof words, nullptr);
    std::string said(words, length < sizeof words ? length : 0);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.' || said.back() == ' '))
        said.pop_back();
    return said.empty() ? text : text + " (" + said + ")";
}

bool succeeded(HRESULT hr, const char *call, std::string &why) {
    if (SUCCEEDED(hr)) return true;
    why = std::string(call) + " failed with " + hresult_text(hr);
    return false;
}

bool on_wow64() {
#ifdef _WIN64
    return false;
#else
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
#endif
}

}  // namespace mf
