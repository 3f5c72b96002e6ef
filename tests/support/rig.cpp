#include "support/rig.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/kernels.h"
#include "support/os.h"

namespace rig {

namespace {

// Its presence alone marks a process as a child; its value is the case number.
const char kCaseVariable[] = "VELOSTRA_RIG_CASE";
using os::kSeparator;

std::string file_name_of(const std::string &path) {
    size_t cut = path.find_last_of(kSeparator);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool place(const KernelChoice &choice, const std::string &dir, KernelLibrary kernel) {
    // An empty source means the kernel is left out on purpose, which counts as success. Otherwise
    // the copy takes the kernel's regular file name, so a variant file is found in the real one's
    // place.
    if (choice.source.empty()) return true;
    return os::copy_file(choice.source, dir + kSeparator + kernel_file_name(kernel));
}

std::string caseRoot;

// Each case in a folder this process made for it: no other test process can hold it, nor
// take it away, whatever its process id (a case that failed leaves its folder).
void run_case(const std::function<Layout(int)> &layoutOf, int caseNumber) {
    caseRoot = os::make_own_dir(exe_dir() + "rig");
    ASSERT_FALSE(caseRoot.empty()) << "cannot make a folder in " << exe_dir();
    const std::string root = caseRoot;
    const Layout layout = layoutOf(caseNumber);
    std::string hostDir = root + kSeparator + layout.dirName;
    ASSERT_TRUE(os::make_dir(hostDir)) << "cannot create the host directory " << hostDir;
    std::string self = os::executable_path();
    std::string childExe = hostDir + kSeparator + (layout.exeName.empty() ? file_name_of(self) : layout.exeName);
    ASSERT_TRUE(os::copy_file(self, childExe));
    for (const char *support : os::kModuleFiles)
        ASSERT_TRUE(os::copy_file(exe_dir() + support, hostDir + kSeparator + support)) << support;
    ASSERT_TRUE(place(layout.cuda, hostDir, KernelLibrary::Cuda)) << layout.cuda.source;
    ASSERT_TRUE(place(layout.nvenc, hostDir, KernelLibrary::Nvenc)) << layout.nvenc.source;
    for (const auto &[source, destination] : layout.files) {
        std::string to = hostDir;
        for (size_t start = 0, cut; start <= destination.size(); start = cut + 1) {
            cut = std::min(destination.find('/', start), destination.size());
            to += kSeparator + destination.substr(start, cut - start);
            if (cut < destination.size()) os::make_dir(to);
        }
        ASSERT_TRUE(os::copy_file(source, to)) << source << " to " << to;
    }
    std::string cwd = hostDir;
    if (layout.separateCurrentDir) {
        cwd = root + kSeparator + "cwd";
        ASSERT_TRUE(os::make_dir(cwd));
        ASSERT_TRUE(place(layout.currentDirCuda, cwd, KernelLibrary::Cuda));
        ASSERT_TRUE(place(layout.currentDirNvenc, cwd, KernelLibrary::Nvenc));
    }
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string outputPath = root + kSeparator + "output.txt";
    int code = os::run_child(childExe, filter, cwd, kCaseVariable, std::to_string(caseNumber), outputPath);
    std::string output = read_file(outputPath);
    bool ranOne = output.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(code == 0 && ranOne) << "isolated case " << caseNumber << " in " << hostDir
                                      << " exited with " << code << ":\n" << output;
    if (getenv("VELOSTRA_RIG_KEEP") == nullptr) os::remove_tree(root);
}

// The function type is deduced from the target pointer. A name the library lacks sets that pointer
// to null.
template <typename Function>
void bind(void *library, const char *name, Function *function) {
    *function = reinterpret_cast<Function>(os::library_symbol(library, name));
}

}  // namespace

KernelChoice scripted(KernelLibrary kernel) { return {exe_dir() + kernel_file_name(kernel)}; }
KernelChoice absent() { return {}; }
// For entry 2 on a POSIX system the file is variants/libBrennic-lacks-2.so, beside the test
// executable. The number is part of the file name and is not checked here.
KernelChoice lacking(KernelLibrary kernel, int entry) {
    return {exe_dir() + "variants" + kSeparator +
            os::library_file_name(test::library_name(kernel) + std::string("-lacks-") + std::to_string(entry))};
}
KernelChoice file(const std::string &path) { return {path}; }

bool in_child() { return getenv(kCaseVariable) != nullptr; }

std::string case_root() { return caseRoot; }

std::vector<int> isolated(const Layout &layout) {
    // A single layout is case 0, so the child gets a list holding 0 and its loop runs once.
    return isolated_cases(0, 0, [&](int) { return layout; });
}

std::vector<int> isolated_cases(int first, int last, const std::function<Layout(int)> &layoutOf) {
    if (in_child()) return {atoi(getenv(kCaseVariable))};
    for (int c = first; c <= last; ++c) run_case(layoutOf, c);
    return {};
}

// The cases' folders are laid out here: a program that cannot name its own folder stops,
// rather than lay them out in the current folder.
std::string exe_dir() {
    std::string path = os::executable_path();
    size_t cut = path.find_last_of(kSeparator);
    if (cut == std::string::npos) {
        fprintf(stderr, "rig: this test program's own path is unknown (\"%s\")\n", path.c_str());
        abort();
    }
    return path.substr(0, cut + 1);
}

std::string kernel_file_name(KernelLibrary kernel) { return os::library_file_name(test::library_name(kernel)); }
std::string kernel_path(KernelLibrary kernel) { return exe_dir() + kernel_file_name(kernel); }
std::string module_path() { return exe_dir() + os::kModuleFiles[0]; }

Module::Module() {
    handle_ = os::load_library(module_path());
    // Without the library no entry is looked up, so a test should check the load before it calls
    // through the pointers.
    if (handle_ == nullptr) return;
    bind(handle_, "cuda_encode_support", &cuda_encode_support);
    bind(handle_, "nvenc_encode_support", &nvenc_encode_support);
    bind(handle_, "register_cuda_codec", &register_cuda_codec);
    bind(handle_, "register_nvenc_codec", &register_nvenc_codec);
}

Module::~Module() {
    // The bound pointers lead into the library, so they must not be called after the Module is
    // gone.
    if (handle_ != nullptr) os::free_library(handle_);
}

Module &registered_module() {
    static Module *module = [] {
        auto *loaded = new Module;
        if (loaded->loaded()) {
            loaded->register_cuda_codec();
            loaded->register_nvenc_codec();
        }
        return loaded;
    }();
    return *module;
}

}  // namespace rig
