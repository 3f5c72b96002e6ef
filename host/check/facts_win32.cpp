// The machine's facts as this process sees them: Windows, the process's and the system's
// bitness, the display adapters DXGI lists, NVIDIA's driver where its libraries load from
// the system directory, and the H.264 encoder MFTs Media Foundation lists. Each library is
// loaded by name from the system directory at run time: a machine without it says so.
#include "check.h"

#include <stdio.h>
#include <string.h>

#include <string>

// clang-format off
#include <windows.h>
#include <initguid.h>
#include <dxgi.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
// clang-format on

// Not in mingw-w64 10's mfapi.h: the vendor id a hardware MFT is registered with, as
// "VEN_10DE".
DEFINE_GUID(kHardwareVendorIdAttribute, 0x3aecb0cc, 0x035b, 0x4bcc, 0x81, 0x85, 0x2b, 0x8d, 0x55, 0x1e, 0xf3, 0xaf);

namespace {

std::string narrow(const wchar_t *text) {
    if (text == nullptr) return "";
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return "";
    std::string out(static_cast<size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    return out;
}

std::string hex(unsigned long value, int digits) {
    char text[16];
    snprintf(text, sizeof text, "0x%0*lx", digits, value);
    return text;
}

std::string guid_text(const GUID &g) {
    char text[40];
    snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", static_cast<unsigned long>(g.Data1),
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return text;
}

HMODULE system_library(const char *name) { return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

template <typename Function>
Function symbol(HMODULE library, const char *name) {
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(library, name)));
}

const char *machine_name(USHORT machine) {
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "x86";
    case IMAGE_FILE_MACHINE_AMD64: return "x86_64";
    case 0xAA64: return "ARM64";
    case IMAGE_FILE_MACHINE_ARMNT: return "ARM";
    default: return "unknown";
    }
}

void windows_facts() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    using RtlGetVersionFn = LONG(WINAPI *)(OSVERSIONINFOEXW *);
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    auto getVersion = symbol<RtlGetVersionFn>(ntdll, "RtlGetVersion");
    std::string line = "Windows: ";
    if (getVersion != nullptr && getVersion(&version) == 0) {
        line += std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + " build " +
                std::to_string(version.dwBuildNumber);
        // The update's revision and the feature release's name, where Windows 10 and later
        // keep them: what tells one patch level from another.
        const wchar_t *key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        DWORD revision = 0, size = sizeof revision;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"UBR", RRF_RT_REG_DWORD, nullptr, &revision, &size) == ERROR_SUCCESS)
            line += "." + std::to_string(revision);
        wchar_t release[64] = {};
        size = sizeof release;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"DisplayVersion", RRF_RT_REG_SZ, nullptr, release, &size) ==
                ERROR_SUCCESS &&
            release[0] != L'\0')
            line += " (" + narrow(release) + ")";
        std::string pack = narrow(version.szCSDVersion);
        if (!pack.empty()) line += " " + pack;
        line += version.wProductType == VER_NT_WORKSTATION ? ", workstation" : ", server";
    } else {
        line += "RtlGetVersion is missing";
    }
    // Wine says which it is; a bug on Wine is not a bug on Windows.
    using WineVersionFn = const char *(CDECL *)();
    auto wine = symbol<WineVersionFn>(ntdll, "wine_get_version");
    if (wine != nullptr) line += std::string(" (Wine ") + wine() + ")";
    check::print_line(line);

    std::string process = std::to_string(sizeof(void *) * 8) + "-bit";
    std::string system;
    using IsWow64Process2Fn = BOOL(WINAPI *)(HANDLE, USHORT *, USHORT *);
    auto wow2 = symbol<IsWow64Process2Fn>(GetModuleHandleA("kernel32.dll"), "IsWow64Process2");
    USHORT processMachine = 0, nativeMachine = 0;
    BOOL wow64 = FALSE;
    if (wow2 != nullptr && wow2(GetCurrentProcess(), &processMachine, &nativeMachine)) {
        wow64 = processMachine != IMAGE_FILE_MACHINE_UNKNOWN;
        system = machine_name(nativeMachine);
    } else {
        IsWow64Process(GetCurrentProcess(), &wow64);
        SYSTEM_INFO info;
        GetNativeSystemInfo(&info);
        switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_INTEL: system = "x86"; break;
        case PROCESSOR_ARCHITECTURE_AMD64: system = "x86_64"; break;
        case 12: system = "ARM64"; break;
        default: system = "unknown"; break;
        }
    }
    bool system64 = system == "x86_64" || system == "ARM64";
    check::print_line("Process: " + process + (wow64 ? " (WoW64)" : "") + "; system: " + (system64 ? "64-bit " : "32-bit ") +
                      system);
}

void adapter_facts() {
    HMODULE dxgi = system_library("dxgi.dll");
    if (dxgi == nullptr) {
        check::print_line("Display adapters: dxgi.dll does not load (error " + std::to_string(GetLastError()) + ")");
        return;
    }
    using CreateFactoryFn = HRESULT(WINAPI *)(REFIID, void **);
    auto create = symbol<CreateFactoryFn>(dxgi, "CreateDXGIFactory1");
    IDXGIFactory1 *factory = nullptr;
    HRESULT hr = create != nullptr ? create(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory)) : E_NOTIMPL;
    if (FAILED(hr) || factory == nullptr) {
        // A Windows without a display driver (a headless Wine, a server core) has no factory.
        check::print_line("Display adapters: none listed (CreateDXGIFactory1 failed: " +
                          hex(static_cast<unsigned long>(hr), 8) +
                          (hr == static_cast<HRESULT>(0x887a0004) ? ", DXGI_ERROR_UNSUPPORTED)" : ")"));
        return;
    }
    int count = 0;
    IDXGIAdapter1 *adapter = nullptr;
    for (UINT i = 0; i < 64 && factory->EnumAdapters1(i, &adapter) == S_OK; i++, count++) {
        DXGI_ADAPTER_DESC1 desc = {};
        std::string line = "Display adapter " + std::to_string(i) + ": ";
        if (SUCCEEDED(adapter->GetDesc1(&desc))) {
            line += "\"" + narrow(desc.Description) + "\", vendor " + hex(desc.VendorId, 4) + ", device " +
                    hex(desc.DeviceId, 4) + ", " +
                    std::to_string(static_cast<unsigned long long>(desc.DedicatedVideoMemory) >> 20) +
                    " MiB dedicated";
            if (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) line += ", software";
        } else {
            line += "GetDesc1 failed";
        }
        // The user-mode driver's version, as Windows' own tools show it.
        LARGE_INTEGER umd = {};
        if (adapter->CheckInterfaceSupport(IID_IDXGIDevice, &umd) == S_OK) {
            unsigned long long v = static_cast<unsigned long long>(umd.QuadPart);
            line += ", driver " + std::to_string(v >> 48) + "." + std::to_string((v >> 32) & 0xffff) + "." +
                    std::to_string((v >> 16) & 0xffff) + "." + std::to_string(v & 0xffff);
        } else {
            line += ", driver version not given";
        }
        check::print_line(line);
        adapter->Release();
    }
    factory->Release();
    if (count == 0) check::print_line("Display adapters: none listed (DXGI lists no adapter)");
}

#ifdef _WIN64
const char *const kEncodeLibrary = "nvEncodeAPI64.dll";
#else
const char *const kEncodeLibrary = "nvEncodeAPI.dll";
#endif

void nvidia_facts() {
    std::string line = "NVIDIA: ";
    HMODULE encode = system_library(kEncodeLibrary);
    if (encode != nullptr) line += std::string(kEncodeLibrary) + ": ";
    if (encode == nullptr) {
        line += std::string(kEncodeLibrary) + " does not load (error " + std::to_string(GetLastError()) + ")";
    } else {
        using MaxVersionFn = int(__stdcall *)(uint32_t *);
        auto maxVersion = symbol<MaxVersionFn>(encode, "NvEncodeAPIGetMaxSupportedVersion");
        uint32_t version = 0;
        int status = 0;
        if (maxVersion == nullptr)
            line += "no NvEncodeAPIGetMaxSupportedVersion";
        else if ((status = maxVersion(&version)) != 0)
            line += "NvEncodeAPIGetMaxSupportedVersion failed (" + std::to_string(status) + ")";
        else
            line += "NVENC API " + std::to_string(version >> 4) + "." + std::to_string(version & 0xf) +
                    " (NvEncodeAPIGetMaxSupportedVersion)";
    }
    line += "; ";
    HMODULE cuda = system_library("nvcuda.dll");
    if (cuda != nullptr) line += "nvcuda.dll: ";
    if (cuda == nullptr) {
        line += "nvcuda.dll does not load (error " + std::to_string(GetLastError()) + ")";
    } else {
        using DriverVersionFn = int(__stdcall *)(int *);
        auto driverVersion = symbol<DriverVersionFn>(cuda, "cuDriverGetVersion");
        int version = 0, status = 0;
        if (driverVersion == nullptr)
            line += "no cuDriverGetVersion";
        else if ((status = driverVersion(&version)) != 0)
            line += "cuDriverGetVersion failed (" + std::to_string(status) + ")";
        else
            line += "CUDA driver API " + std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10) +
                    " (cuDriverGetVersion)";
    }
    // The driver stays loaded, as CUDA expects of its clients; the process ends soon.
    check::print_line(line);
}

void mft_facts() {
    HMODULE mfplat = system_library("mfplat.dll");
    if (mfplat == nullptr) {
        check::print_line("H.264 encoder MFTs: mfplat.dll does not load (error " + std::to_string(GetLastError()) +
                          "): no Media Foundation");
        return;
    }
    using StartupFn = HRESULT(WINAPI *)(ULONG, DWORD);
    using ShutdownFn = HRESULT(WINAPI *)();
    using EnumExFn = HRESULT(WINAPI *)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO *, const MFT_REGISTER_TYPE_INFO *,
                                       IMFActivate ***, UINT32 *);
    auto startup = symbol<StartupFn>(mfplat, "MFStartup");
    auto shutdown = symbol<ShutdownFn>(mfplat, "MFShutdown");
    auto enumEx = symbol<EnumExFn>(mfplat, "MFTEnumEx");
    if (startup == nullptr || shutdown == nullptr || enumEx == nullptr) {
        check::print_line("H.264 encoder MFTs: mfplat.dll lacks MFStartup, MFShutdown or MFTEnumEx");
        return;
    }
    HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT hr = startup(MF_VERSION, MFSTARTUP_NOSOCKET);
    if (FAILED(hr)) {
        check::print_line("H.264 encoder MFTs: MFStartup failed (" + hex(static_cast<unsigned long>(hr), 8) + ")");
        if (SUCCEEDED(com)) CoUninitialize();
        return;
    }
    MFT_REGISTER_TYPE_INFO output = {MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate **list = nullptr;
    UINT32 count = 0;
    hr = enumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_ALL, nullptr, &output, &list, &count);
    if (FAILED(hr)) {
        check::print_line("H.264 encoder MFTs: MFTEnumEx failed (" + hex(static_cast<unsigned long>(hr), 8) + ")");
    } else {
        check::print_line("H.264 encoder MFTs: " + std::to_string(count));
        for (UINT32 i = 0; i < count; i++) {
            IMFActivate *activate = list[i];
            UINT32 flags = 0, merit = 0;
            bool hasFlags = SUCCEEDED(activate->GetUINT32(MF_TRANSFORM_FLAGS_Attribute, &flags));
            bool hasMerit = SUCCEEDED(activate->GetUINT32(MFT_CODEC_MERIT_Attribute, &merit));
            GUID clsid = {};
            bool hasClsid = SUCCEEDED(activate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid));
            auto text = [&](REFGUID key) {
                WCHAR *value = nullptr;
                UINT32 length = 0;
                std::string out;
                if (SUCCEEDED(activate->GetAllocatedString(key, &value, &length))) {
                    out = narrow(value);
                    CoTaskMemFree(value);
                }
                return out;
            };
            std::string name = text(MFT_FRIENDLY_NAME_Attribute), vendor = text(kHardwareVendorIdAttribute);
            std::string line = "  ";
            line += !hasFlags ? "flags not given" : (flags & MFT_ENUM_FLAG_HARDWARE) ? "hardware" : "software";
            if (hasFlags && (flags & MFT_ENUM_FLAG_ASYNCMFT)) line += " async";
            line += hasClsid ? " " + guid_text(clsid) : " (no CLSID)";
            line += name.empty() ? ", no friendly name" : ", \"" + name + "\"";
            if (!vendor.empty()) line += ", vendor " + vendor;
            line += hasMerit ? ", merit " + std::to_string(merit) : ", no merit";
            check::print_line(line);
            activate->Release();
        }
        CoTaskMemFree(list);
    }
    shutdown();
    if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace

namespace check {

int run_facts() {
    windows_facts();
    adapter_facts();
    nvidia_facts();
    mft_facts();
    print_line("done");
    return 0;
}

}  // namespace check
