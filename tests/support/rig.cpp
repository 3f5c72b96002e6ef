#include "support/rig.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace rig {

namespace {

const char kCaseVariable[] = "VELOSTRA_RIG_CASE";

#if defined(_WIN32)
const char kSeparator = '\\';
const char *const kSupportFiles[] = {"Velostra.dll", "avcodec-53.dll", "avutil-51.dll"};
#else
const char kSeparator = '/';
const char *const kSupportFiles[] = {"libVelostra.so", "libavcodec.so.53", "libavutil.so.51"};
#endif

std::string library_name(const std::string &base) {
#if defined(_WIN32)
    return base + ".dll";
#else
    return "lib" + base + ".so";
#endif
}

std::string kernel_base(Kernel kernel) { return kernel == Kernel::Cuda ? "Brennic" : "Stavrel"; }

std::string exe_path() {
    char path[4096] = {};
#if defined(_WIN32)
    GetModuleFileNameA(nullptr, path, sizeof path);
#else
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) path[n] = '\0';
#endif
    return path;
}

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

#if defined(_WIN32)
bool make_dir(const std::string &path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }
bool copy_file(const std::string &from, const std::string &to) {
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}
void remove_tree(const std::string &dir) {
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string name = entry.cFileName;
            if (name == "." || name == "..") continue;
            std::string path = dir + "\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}
int process_id() { return static_cast<int>(GetCurrentProcessId()); }

// Runs exe with args in cwd, the case number in the environment; output to a file.
int run_child(const std::string &exe, const std::string &args, const std::string &cwd, int caseNumber,
              const std::string &outputPath) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    std::string commandLine = "\"" + exe + "\" " + args;
    SetEnvironmentVariableA(kCaseVariable, std::to_string(caseNumber).c_str());
    BOOL started = CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  cwd.c_str(), &startup, &process);
    SetEnvironmentVariableA(kCaseVariable, nullptr);
    CloseHandle(output);
    if (!started) return -1000 - static_cast<int>(GetLastError());
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
#else
bool make_dir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0; }
bool copy_file(const std::string &from, const std::string &to) {
    std::error_code error;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
}
void remove_tree(const std::string &dir) {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}
int process_id() { return static_cast<int>(getpid()); }

int run_child(const std::string &exe, const std::string &args, const std::string &cwd, int caseNumber,
              const std::string &outputPath) {
    pid_t child = fork();
    if (child == 0) {
        int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output, 1);
        dup2(output, 2);
        if (chdir(cwd.c_str()) != 0) _exit(125);
        setenv(kCaseVariable, std::to_string(caseNumber).c_str(), 1);
        execl(exe.c_str(), exe.c_str(), args.c_str(), static_cast<char *>(nullptr));
        _exit(126);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

bool place(const KernelChoice &choice, const std::string &dir, Kernel kernel) {
    if (choice.source.empty()) return true;
    return copy_file(choice.source, dir + kSeparator + kernel_file_name(kernel));
}

void run_case(const Layout &layout, int caseNumber) {
    static int serial = 0;
    std::string root = exe_dir() + "rig-" + std::to_string(process_id()) + "-" + std::to_string(serial++);
    // Process ids come round again (soon, under Wine): a case that failed half-way left its folder.
    remove_tree(root);
    ASSERT_TRUE(make_dir(root)) << root;
    std::string hostDir = root + kSeparator + layout.dirName;
    ASSERT_TRUE(make_dir(hostDir)) << "cannot create the host directory " << hostDir;
    std::string self = exe_path();
    std::string childExe = hostDir + kSeparator + (layout.exeName.empty() ? file_name_of(self) : layout.exeName);
    ASSERT_TRUE(copy_file(self, childExe));
    for (const char *support : kSupportFiles)
        ASSERT_TRUE(copy_file(exe_dir() + support, hostDir + kSeparator + support)) << support;
    ASSERT_TRUE(place(layout.cuda, hostDir, Kernel::Cuda)) << layout.cuda.source;
    ASSERT_TRUE(place(layout.nvenc, hostDir, Kernel::Nvenc)) << layout.nvenc.source;
    std::string cwd = hostDir;
    if (layout.separateCurrentDir) {
        cwd = root + kSeparator + "cwd";
        ASSERT_TRUE(make_dir(cwd));
        ASSERT_TRUE(place(layout.currentDirCuda, cwd, Kernel::Cuda));
        ASSERT_TRUE(place(layout.currentDirNvenc, cwd, Kernel::Nvenc));
    }
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string outputPath = root + kSeparator + "output.txt";
    int code = run_child(childExe, filter, cwd, caseNumber, outputPath);
    std::string output = read_file(outputPath);
    bool ranOne = output.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(code == 0 && ranOne) << "isolated case " << caseNumber << " in " << hostDir
                                      << " exited with " << code << ":\n" << output;
    if (getenv("VELOSTRA_RIG_KEEP") == nullptr) remove_tree(root);
}

}  // namespace

KernelChoice scripted(Kernel kernel) { return {exe_dir() + kernel_file_name(kernel)}; }
KernelChoice absent() { return {}; }
KernelChoice lacking(Kernel kernel, int entry) {
    return {exe_dir() + "variants" + kSeparator + library_name(kernel_base(kernel) + "-lacks-" + std::to_string(entry))};
}
KernelChoice file(const std::string &path) { return {path}; }

bool in_child() { return getenv(kCaseVariable) != nullptr; }

std::vector<int> isolated(const Layout &layout) {
    return isolated_cases(0, 0, [&](int) { return layout; });
}

std::vector<int> isolated_cases(int first, int last, const std::function<Layout(int)> &layoutOf) {
    if (in_child()) return {atoi(getenv(kCaseVariable))};
    for (int c = first; c <= last; ++c) run_case(layoutOf(c), c);
    return {};
}

std::string exe_dir() {
    std::string path = exe_path();
    return path.substr(0, path.find_last_of(kSeparator) + 1);
}

std::string kernel_file_name(Kernel kernel) { return library_name(kernel_base(kernel)); }
std::string kernel_path(Kernel kernel) { return exe_dir() + kernel_file_name(kernel); }
std::string module_path() { return exe_dir() + kSupportFiles[0]; }

#if defined(_WIN32)
bool library_loaded(const std::string &path) { return GetModuleHandleA(path.c_str()) != nullptr; }

int release_all_references(const std::string &path) {
    int count = 0;
    while (HMODULE module = GetModuleHandleA(path.c_str())) {
        FreeLibrary(module);
        if (++count > 1000) break;
    }
    return count;
}

void *hold_library(const std::string &path) { return LoadLibraryA(path.c_str()); }

void *library_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string library_of(const void *address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char *>(address), &module))
        return {};
    char path[4096] = {};
    GetModuleFileNameA(module, path, sizeof path);
    return path;
}

Module::Module() {
    HMODULE module = LoadLibraryA(module_path().c_str());
    handle_ = module;
    if (module == nullptr) return;
    cuda_encode_support = reinterpret_cast<int (*)()>(GetProcAddress(module, "cuda_encode_support"));
    nvenc_encode_support = reinterpret_cast<int (*)()>(GetProcAddress(module, "nvenc_encode_support"));
    register_cuda_codec = reinterpret_cast<void (*)()>(GetProcAddress(module, "register_cuda_codec"));
    register_nvenc_codec = reinterpret_cast<void (*)()>(GetProcAddress(module, "register_nvenc_codec"));
}

Module::~Module() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}
#else
bool library_loaded(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

int release_all_references(const std::string &path) {
    int count = 0;
    while (void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(handle);  // the reference just taken
        dlclose(handle);
        if (++count > 1000) break;
    }
    return count;
}

void *hold_library(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void *library_symbol(void *library, const char *name) { return dlsym(library, name); }

std::string library_of(const void *address) {
    Dl_info info = {};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

Module::Module() {
    handle_ = dlopen(module_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    cuda_encode_support = reinterpret_cast<int (*)()>(dlsym(handle_, "cuda_encode_support"));
    nvenc_encode_support = reinterpret_cast<int (*)()>(dlsym(handle_, "nvenc_encode_support"));
    register_cuda_codec = reinterpret_cast<void (*)()>(dlsym(handle_, "register_cuda_codec"));
    register_nvenc_codec = reinterpret_cast<void (*)()>(dlsym(handle_, "register_nvenc_codec"));
}

Module::~Module() {
    if (handle_ != nullptr) dlclose(handle_);
}
#endif

}  // namespace rig
