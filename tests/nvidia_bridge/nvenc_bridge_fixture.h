// The NVENC bridge as these tests meet it through the module: a host folder with the bridge
// pair, its helper and, in x64/, the NVIDIA pair it hosts (across WoW64 the shipped
// kernels/nvidia-x64; natively the native bridge before the native pair), the pattern's pictures
// encoded through a host's encoder, and their stream judged by Debian's ffmpeg.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel_library.h"
#include "support/host_encoder.h"
#include "support/media.h"
#include "support/rig.h"

namespace nvenc_bridge {

constexpr int kWidth = 200, kHeight = 120;  // off the macroblock grid: the stream is cropped

// Both probes through the module, registered once for the process.
int probe(KernelLibrary kind);

// A host folder whose kernels are the pair in dir (ending in a separator).
rig::Layout pair_in(const std::string &dir);
// A host folder with the bridge beside it and the NVIDIA pair in x64/.
rig::Layout bridged();

// A host's encoder of that kind at kWidth x kHeight, room for an I_PCM packet.
std::unique_ptr<test::HostEncoder> host_encoder(KernelLibrary kind);

// What a host's encoder gave: the packets back to back, the pictures pushed, and the first
// failure in words.
struct Encoded {
    std::vector<uint8_t> stream;
    std::vector<media::Picture> pushed;
    std::string problem;
};
// Encodes the pattern's pictures first .. first + count - 1 into *run.
void encode_into(test::HostEncoder &encoder, int first, int count, Encoded *run);
// Empty when ffmpeg decodes the run's stream to exactly the pictures pushed; else why not.
std::string decode_mismatch(const Encoded &run, const std::string &name);

// What the helpers' doubles left when they ended, from the blocks each half appends to the
// file VELOSTRA_NVDOUBLE_REPORT names: each live object and violation in words ("" when all
// ended clean), and how many whole blocks there were (two for each helper, one a half).
struct Leftovers {
    std::string text;
    int blocks = 0;
};
Leftovers read_leftovers(const std::string &reportFile);

// A scratch folder of this process's own, made empty.
std::string scratch(const std::string &name);

// The lines of one kernel entry point among the trace.
std::vector<std::string> lines_of(const std::vector<std::string> &lines, const std::string &entry);

// Sets a variable for the rest of the scope (and the helpers started meanwhile).
class Variable {
public:
    Variable(const char *name, const std::string &value);
    ~Variable();
    Variable(const Variable &) = delete;
    Variable &operator=(const Variable &) = delete;

private:
    const char *name_;
};

}  // namespace nvenc_bridge
