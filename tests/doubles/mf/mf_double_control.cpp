#include "mf_double_control.h"

#include <windows.h>
#include <stdlib.h>

#include <sstream>

namespace mfdouble_test {

const char kHardwareClsid[] = "{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1}";
const char kSoftwareClsid[] = "{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A2}";

namespace {
typedef int (*ConfigureFn)(const char *);
typedef int (*ReportFn)(char *, int);
}  // namespace

MftDouble::MftDouble() {
    const std::string key = std::string("CLSID\\") + kSoftwareClsid + "\\InprocServer32";
    char path[MAX_PATH];
    DWORD size = sizeof path;
    const LSTATUS status = RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size);
    if (status != ERROR_SUCCESS) {
        error_ = "the MFT double is not registered in this registry view (HKCR\\" + key + ": error " +
                 std::to_string(status) + ")";
        return;
    }
    path_ = path;
    HMODULE module = LoadLibraryA(path);
    if (!module) {
        error_ = "cannot load " + path_ + " (error " + std::to_string(GetLastError()) + ")";
        return;
    }
    if (!GetProcAddress(module, "MfDoubleConfigure") || !GetProcAddress(module, "MfDoubleReport")) {
        error_ = path_ + " has no MfDoubleConfigure/MfDoubleReport";
        FreeLibrary(module);
        return;
    }
    module_ = module;
}

MftDouble::~MftDouble() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

int MftDouble::configure(const char *text) {
    if (!module_) return -2;
    auto fn = reinterpret_cast<ConfigureFn>(
        reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module_), "MfDoubleConfigure")));
    return fn(text);
}

std::string MftDouble::report() {
    if (!module_) return "";
    auto fn = reinterpret_cast<ReportFn>(
        reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module_), "MfDoubleReport")));
    const int length = fn(nullptr, 0);
    std::string text(size_t(length) + 1, '\0');
    fn(&text[0], length + 1);
    text.resize(size_t(length));
    return text;
}

std::string MftDouble::field(const std::string &key) {
    std::istringstream lines(report());
    std::string line;
    while (std::getline(lines, line)) {
        if (line == key) return "";
        if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
    }
    return "(none)";
}

std::string MftDouble::live() {
    std::string text;
    for (const char *what : {"transforms", "samples"}) {
        const int n = atoi(field(std::string("live ") + what).c_str());
        if (n == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(n) + " " + what;
    }
    return text;
}

int MftDouble::calls(const char *cls, const char *method) {
    const std::string value = field(std::string("calls ") + cls + " " + method);
    return value == "(none)" ? 0 : atoi(value.c_str());
}

}  // namespace mfdouble_test
