#include "bridge_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/kernels.h"
#include "support/os.h"

namespace bridgetest {

namespace {

std::string pair_file(KernelLibrary kernel) { return os::library_file_name(test::library_name(kernel)); }

}  // namespace

std::string helper_name() { return os::executable_file_name("velostra-bridge-helper"); }

BridgeFolder::BridgeFolder(const std::string &helper, const std::string &pairDir) {
    os::make_dir(SCRATCH_DIR);
    root_ = os::make_own_dir(std::string(SCRATCH_DIR) + os::kSeparator + "bridge");
    const std::string dir = root_ + os::kSeparator;
    bool made = !root_.empty() && os::make_dir(dir + "x64");
    for (KernelLibrary kernel : test::kKernels) {
        made = made && os::copy_file(kBridgeDir + pair_file(kernel), dir + pair_file(kernel)) &&
               os::copy_file(pairDir + pair_file(kernel), dir + "x64" + os::kSeparator + pair_file(kernel));
    }
    if (!helper.empty()) made = made && os::copy_file(helper, dir + helper_name());
    EXPECT_TRUE(made) << "cannot lay out " << root_;
    if (made) dir_ = dir;
}

BridgeFolder::~BridgeFolder() {
    if (!root_.empty()) os::remove_tree(root_);
}

rig::Layout bridge_layout(const std::string &helper) {
    rig::Layout layout{.cuda = rig::file(kBridgeDir + pair_file(KernelLibrary::Cuda)),
                       .nvenc = rig::file(kBridgeDir + pair_file(KernelLibrary::Nvenc))};
    for (KernelLibrary kernel : test::kKernels)
        layout.files.push_back({kBridgeDir + "x64" + os::kSeparator + pair_file(kernel), "x64/" + pair_file(kernel)});
    if (!helper.empty()) layout.files.push_back({helper, helper_name()});
    return layout;
}

std::vector<uint8_t> picture(int width, int height, uint32_t seed) {
    std::vector<uint8_t> bytes(size_t(width) * height * 3 / 2);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        // Runs of zeros among the noise: start codes for the writer to escape.
        bytes[i] = (i / 7 + seed) % 5 == 0 ? 0 : uint8_t(state >> 24);
    }
    return bytes;
}

Variable::Variable(const char *name, const char *value) : name_(name) { os::set_variable(name, value); }
Variable::~Variable() { os::set_variable(name_, nullptr); }

}  // namespace bridgetest
