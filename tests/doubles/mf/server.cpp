// The COM in-process server: DllMain, the class factories and the registration a vendor's
// installer makes (CLSID keys and MFTRegister in the category of video encoders).
#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <objbase.h>

#include "mf_double.h"

namespace mfdouble {

HMODULE g_module = nullptr;
volatile LONG g_serverLocks = 0;

namespace {

class Factory final : public IClassFactory {
public:
    explicit Factory(int cls) : cls_(cls) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Static objects: the server's lock count, not theirs, keeps the DLL.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        HRESULT hr = enter(cls_, kCreateInstance);
        if (FAILED(hr)) return hr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return create_transform(cls_, iid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        HRESULT hr = enter(cls_, kLockServer);
        if (FAILED(hr)) return hr;
        if (lock) InterlockedIncrement(&g_serverLocks);
        else InterlockedDecrement(&g_serverLocks);
        return S_OK;
    }

private:
    const int cls_;
};

Factory g_factories[kClassCount] = {Factory(kHardware), Factory(kSoftware)};
const UINT32 kRegisterFlags[kClassCount] = {MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT, 0};

// HKCR\CLSID\{...} of a class.
void clsid_key(int cls, wchar_t *key, size_t size) {
    wchar_t guid[40];
    StringFromGUID2(kClassIds[cls], guid, 40);
    wcsncpy(key, L"CLSID\\", size);
    wcsncat(key, guid, size - wcslen(key) - 1);
}

HRESULT set_string(HKEY key, const wchar_t *name, const wchar_t *value) {
    const LSTATUS status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                                          DWORD((wcslen(value) + 1) * sizeof(wchar_t)));
    return HRESULT_FROM_WIN32(status);
}

HRESULT register_class(int cls, const wchar_t *path) {
    wchar_t name[64];
    clsid_key(cls, name, 64);
    HKEY key = nullptr, server = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, name, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    HRESULT hr = set_string(key, nullptr, kClassNames[cls]);
    if (SUCCEEDED(hr)) {
        status = RegCreateKeyExW(key, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &server, nullptr);
        hr = HRESULT_FROM_WIN32(status);
    }
    if (SUCCEEDED(hr)) hr = set_string(server, nullptr, path);
    if (SUCCEEDED(hr)) hr = set_string(server, L"ThreadingModel", L"Both");
    if (server) RegCloseKey(server);
    RegCloseKey(key);
    if (FAILED(hr)) return hr;

    MFT_REGISTER_TYPE_INFO inputs[] = {
        {MFMediaType_Video, MFVideoFormat_NV12},
        {MFMediaType_Video, MFVideoFormat_I420},
        {MFMediaType_Video, MFVideoFormat_IYUV},
    };
    MFT_REGISTER_TYPE_INFO output = {MFMediaType_Video, MFVideoFormat_H264};
    return MFTRegister(kClassIds[cls], MFT_CATEGORY_VIDEO_ENCODER, const_cast<LPWSTR>(kClassNames[cls]),
                       kRegisterFlags[cls], 3, inputs, 1, &output, nullptr);
}

}  // namespace

}  // namespace mfdouble

using namespace mfdouble;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void *reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
        records_start();
    } else if (reason == DLL_PROCESS_DETACH) {
        report_at_unload(reserved != nullptr);
    }
    return TRUE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void **object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    for (int cls = 0; cls < kClassCount; ++cls)
        if (IsEqualCLSID(clsid, kClassIds[cls])) return g_factories[cls].QueryInterface(iid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() {
    return g_liveTransforms == 0 && g_liveSamples == 0 && g_serverLocks == 0 ? S_OK : S_FALSE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllRegisterServer() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return E_FAIL;
    for (int cls = 0; cls < kClassCount; ++cls) {
        HRESULT hr = register_class(cls, path);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllUnregisterServer() {
    HRESULT result = S_OK;
    for (int cls = 0; cls < kClassCount; ++cls) {
        // A class that was never registered is no failure: the state asked for holds.
        MFTUnregister(kClassIds[cls]);
        wchar_t name[64];
        clsid_key(cls, name, 64);
        const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, name);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) result = HRESULT_FROM_WIN32(status);
    }
    return result;
}
