// What Windows itself reads from Velostra.dll: the exports by ordinal, the version
// resource and the manifest, through the system's own calls.
#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>

#include "support/rig.h"

namespace {

// Order matters: entry i is the name expected at ordinal i + 1, so ordinal 3 must be
// register_cuda_codec.
const char *const kExports[] = {"cuda_encode_support", "nvenc_encode_support", "register_cuda_codec",
                                "register_nvenc_codec"};

TEST(Resources, ExportsSitAtOrdinalsOneToFour) {
    rig::Module module;
    ASSERT_TRUE(module.loaded());
    // GetModuleHandleA finds only a module that is already loaded and adds no reference, so the
    // rig's module has to stay alive for the whole test.
    HMODULE dll = GetModuleHandleA(rig::module_path().c_str());
    ASSERT_NE(dll, nullptr);
    for (int ordinal = 1; ordinal <= 4; ++ordinal) {
        SCOPED_TRACE(kExports[ordinal - 1]);
        // MAKEINTRESOURCEA packs the number into the pointer argument, which makes GetProcAddress
        // look up an ordinal instead of a name.
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
        ASSERT_NE(byOrdinal, nullptr);
        EXPECT_EQ(byOrdinal, GetProcAddress(dll, kExports[ordinal - 1]));
    }
    EXPECT_EQ(GetProcAddress(dll, MAKEINTRESOURCEA(5)), nullptr);
}

// Looks one string up in a version block. The result is copied out of the block, and a failed
// lookup gives "(missing)", so that the caller's comparison fails with readable text.
std::string version_string(const std::string &block, const std::string &translation, const char *name) {
    void *value = nullptr;
    UINT length = 0;
    std::string key = "\\StringFileInfo\\" + translation + "\\" + name;
    if (!VerQueryValueA(block.data(), key.c_str(), &value, &length) || value == nullptr) return "(missing)";
    return static_cast<const char *>(value);
}

TEST(Resources, VersionResourceNamesTheModuleAt1001) {
    std::string path = rig::module_path();
    DWORD unused = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &unused);
    ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
    // fixed and languages below point into this buffer, so it must outlive them and keep its size.
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_GE(length, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    WORD *languages = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void **>(&languages),
                               &length));
    // One translation is two WORDs, language then code page. Only the first pair is used: 0x0409
    // and 0x04b0 would give the key "040904b0".
    ASSERT_GE(length, 4u);
    char translation[16];
    snprintf(translation, sizeof translation, "%04x%04x", languages[0], languages[1]);
    EXPECT_EQ(version_string(block, translation, "InternalName"), "Velostra.dll");
    EXPECT_EQ(version_string(block, translation, "OriginalFilename"), "Velostra.dll");
    EXPECT_EQ(version_string(block, translation, "FileVersion"), "1.0.0.1");
    EXPECT_EQ(version_string(block, translation, "ProductVersion"), "1.0.0.1");
}

// The set's address travels in the LONG_PTR parameter. Integer resource ids arrive as pointer
// values, so they are stored as numbers and not read as text.
BOOL CALLBACK collect_type(HMODULE, LPSTR type, LONG_PTR types) {
    reinterpret_cast<std::set<ULONG_PTR> *>(types)->insert(reinterpret_cast<ULONG_PTR>(type));
    // TRUE keeps the enumeration going; FALSE would stop it after the first type and hide any
    // others.
    return TRUE;
}

BOOL CALLBACK collect_name(HMODULE, LPCSTR, LPSTR name, LONG_PTR names) {
    reinterpret_cast<std::set<ULONG_PTR> *>(names)->insert(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
}

// Mapped as data: no code of the module runs, and only its resources are read.
TEST(Resources, OnlyAVersionAndAnAsInvokerManifest) {
    HMODULE dll = LoadLibraryExA(rig::module_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(dll, nullptr);
    std::set<ULONG_PTR> types;
    EnumResourceTypesA(dll, collect_type, reinterpret_cast<LONG_PTR>(&types));
    EXPECT_EQ(types, (std::set<ULONG_PTR>{reinterpret_cast<ULONG_PTR>(RT_VERSION),
                                           reinterpret_cast<ULONG_PTR>(RT_MANIFEST)}));
    std::set<ULONG_PTR> manifests;
    EnumResourceNamesA(dll, RT_MANIFEST, collect_name, reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, std::set<ULONG_PTR>{2}) << "a DLL's manifest is resource 2";

    HRSRC found = FindResourceA(dll, MAKEINTRESOURCEA(2), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    const char *text = static_cast<const char *>(LockResource(LoadResource(dll, found)));
    ASSERT_NE(text, nullptr);
    // Resource data has no guaranteed terminator, so the length comes from SizeofResource.
    std::string manifest(text, SizeofResource(dll, found));
    size_t element = manifest.find("<requestedExecutionLevel");
    ASSERT_NE(element, std::string::npos) << manifest;
    // Cuts out the one element up to its '>', so that attributes elsewhere in the manifest cannot
    // satisfy the checks.
    std::string level = manifest.substr(element, manifest.find('>', element) - element);
    EXPECT_NE(level.find("level=\"asInvoker\""), std::string::npos) << level;
    EXPECT_NE(level.find("uiAccess=\"false\""), std::string::npos) << level;
    EXPECT_EQ(manifest.find("<requestedExecutionLevel", element + 1), std::string::npos) << "a second level";
    FreeLibrary(dll);
}

}  // namespace
