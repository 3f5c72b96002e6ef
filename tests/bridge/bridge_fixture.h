// The kernel bridge as the tests meet it: its folder as built (the bridge pair, the helper and
// the lossless pair it hosts in x64/), copies of that folder with another helper in its place,
// the same laid out beside a rigged host, and the pictures every test here pushes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kernel/kernel_library.h"
#include "support/rig.h"

namespace bridgetest {

inline const std::string kBridgeDir = BRIDGE_DIR "/";
inline const std::string kLosslessDir = LOSSLESS_DIR "/";
inline const std::string kFaultHelper = FAULT_HELPER;
inline const std::string kNvencDir = NVENC_DIR "/";
// The NVIDIA pair a bridge folder hosts: the same build, or across WoW64 the 64-bit one.
inline const std::string kHostedNvencDir = HOSTED_NVENC_DIR "/";

// The helper's file name on this platform.
std::string helper_name();

// A fresh copy of the bridge folder in the build tree whose helper is `helper` (a file to
// copy under the helper's name; empty for none) and whose x64/ holds the pair in `pairDir`
// (by default the bridge's own), removed at the end.
class BridgeFolder {
public:
    explicit BridgeFolder(const std::string &helper, const std::string &pairDir = kBridgeDir + "x64/");
    ~BridgeFolder();
    BridgeFolder(const BridgeFolder &) = delete;
    BridgeFolder &operator=(const BridgeFolder &) = delete;
    const std::string &dir() const { return dir_; }  // ends in a separator; empty when not made

private:
    std::string root_;
    std::string dir_;
};

// A rigged host directory whose two kernels are the bridge pair, with `helper` beside them
// (empty: none) and the hosted pair in x64/.
rig::Layout bridge_layout(const std::string &helper);

// A deterministic 4:2:0 picture of the size, different for each seed.
std::vector<uint8_t> picture(int width, int height, uint32_t seed);

// Sets a variable for this test's life (and the helpers it starts).
class Variable {
public:
    Variable(const char *name, const char *value);
    ~Variable();

private:
    const char *name_;
};

}  // namespace bridgetest
