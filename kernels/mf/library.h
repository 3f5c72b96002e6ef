// Media Foundation as the pair reaches it: mfplat.dll loaded at run time from the system
// directory only (Windows N editions lack it until the Media Feature Pack is installed), its
// few functions resolved by name; the GUIDs are compiled in (mfuuid), so the kernels import
// nothing of Media Foundation. HRESULTs in the words the lines print.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <string>

namespace mf {

class Library {
public:
    Library() = default;
    ~Library() { unload(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // Loads mfplat.dll and resolves every function; false with the reason in why.
    bool load(std::string &why);
    void unload() noexcept;
    bool loaded() const { return module_ != nullptr; }

    decltype(&::MFStartup) MFStartup = nullptr;
    decltype(&::MFShutdown) MFShutdown = nullptr;
    decltype(&::MFTEnumEx) MFTEnumEx = nullptr;
    decltype(&::MFCreateSample) MFCreateSample = nullptr;
    decltype(&::MFCreateAlignedMemoryBuffer) MFCreateAlignedMemoryBuffer = nullptr;
    decltype(&::MFCreateMediaType) MFCreateMediaType = nullptr;

private:
    HMODULE module_ = nullptr;
};

// "0x80004005 (Unspecified error)"; Media Foundation's own codes by their names, which the
// system's message table does not hold.
std::string hresult_text(HRESULT hr);

// True for success; else why becomes "<call> failed with <hresult_text>".
bool succeeded(HRESULT hr, const char *call, std::string &why);

// True when this 32-bit process runs on 64-bit Windows, where a vendor may have registered
// its encoder for 64-bit processes only.
bool on_wow64();

}  // namespace mf
