// The test rig: host directories laid out with chosen kernels, tests re-run in isolation
// inside them, and the module loaded as a host loads it. The platform loader's view of
// which libraries are loaded is in support/os.h.
//
// The module looks for kernels only beside the host executable, so a test that needs a
// kernel missing, or lacking an entry point, copies this executable, the module and the
// stand-in libraries into a fresh folder with the kernels it wants, and runs itself there:
//
//   TEST(Probe, MissingKernel) {
//       for (int unused : rig::isolated({.nvenc = rig::absent()})) {
//           ... runs in the copy, as a test of its own ...
//       }
//   }
//
// In the parent the loop body never runs: the range is empty once every child passed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/kernel_library.h"
#include "support/os.h"
#include "velostra/velostra.h"

namespace rig {

// Where a host directory's kernel comes from.
struct KernelChoice {
    std::string source;  // a file to copy; empty for none
};
KernelChoice scripted(KernelLibrary kernel);
KernelChoice absent();
// The scripted kernel without one entry point (0 SupportEncode ... 5 CloseEncode(r)).
KernelChoice lacking(KernelLibrary kernel, int entry);
KernelChoice file(const std::string &path);

struct Layout {
    KernelChoice cuda = scripted(KernelLibrary::Cuda);
    KernelChoice nvenc = scripted(KernelLibrary::Nvenc);
    // The child's current directory gets these kernels and is not the host directory.
    KernelChoice currentDirCuda = absent();
    KernelChoice currentDirNvenc = absent();
    bool separateCurrentDir = false;
    // The host directory's own name (8-bit, the process's ANSI code page on Windows).
    std::string dirName = "host";
    // The host executable's file name in that directory; empty keeps this executable's.
    std::string exeName;
    // More files in the host directory: {source, destination below it, '/' between folders}.
    std::vector<std::pair<std::string, std::string>> files;
};

// Runs the current test in a copy laid out as `layout`. In the child: {0}. In the parent:
// {} after the child ran; its failures and output are reported here.
std::vector<int> isolated(const Layout &layout);
// The same once per case from first to last; the child gets its case number.
std::vector<int> isolated_cases(int first, int last, const std::function<Layout(int)> &layoutOf);
bool in_child();
// In the parent, while layoutOf runs: the folder the case's copy goes in, without a
// separator at the end; the host folder is its dirName below it.
std::string case_root();

// The directory of this executable, ending in a separator.
std::string exe_dir();
std::string kernel_file_name(KernelLibrary kernel);
std::string kernel_path(KernelLibrary kernel);  // in exe_dir()

// The module, loaded by path and bound by name as a host does.
class Module {
public:
    Module();
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    velostra_support_fn cuda_encode_support = nullptr;
    velostra_support_fn nvenc_encode_support = nullptr;
    velostra_register_fn register_cuda_codec = nullptr;
    velostra_register_fn register_nvenc_codec = nullptr;

private:
    void *handle_ = nullptr;
};
std::string module_path();
// The module loaded once for the process with both encoders registered; never unloaded, as
// libavcodec's registry points into it. loaded() tells whether it could be had.
Module &registered_module();

}  // namespace rig
