// The NVENC failure table, shared by its runs in-process and through the kernel bridge: every
// driver call the kernels make, failing at each step where they make it, as a host meets it
// through the module and libavcodec. The calls and the steps they belong to come from a run
// of the in-process kernel itself, so the table follows the kernels as they change.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "double_fixture.h"
#include "nvidia_test.h"
#include "support/host_encoder.h"
#include "support/rig.h"

namespace nvidia_test {

inline constexpr Params kSize{96, 64, 25, 1, 500000, 0.0f};

// A host of one kernel: its codec, and the module's lines and the kernel's entry names.
struct Host {
    explicit Host(KernelLibrary kernel) : kernel(kernel) {}
    const char *codec_name() const { return test::codec_name(kernel); }
    std::string refused_line(int step) const;
    std::string entry_name(int step) const;
    KernelLibrary kernel;
};
// A host's encoder at kSize; its picture is set from the test pattern before each encode.
std::unique_ptr<test::HostEncoder> host_encoder(const Host &host);
int encode_pattern(test::HostEncoder &encoder, int index);

enum Step { kSupport, kSetParams, kHeaders, kPush1, kPush2, kClose, kSteps };
extern const char *const kStepNames[kSteps];

using Counts = std::map<std::string, int>;
// The calls made in each step of one encoder's life, counted from its start.
using CallsByStep = std::array<Counts, kSteps>;

struct Row {
    std::string function;
    Step step;
    int call;  // the first call of the function within the step, counted from the start
    std::string name() const;  // "nvEncLockBitstream failing at first push (call 2)"
};

// The table for one kernel: a reference run of it through its entry points (loaded from
// NVIDIA_KERNEL_DIR) on the driver this process holds, and a row for each driver call of
// each step. *after gets the reference run's counts.
std::vector<Row> failure_rows(KernelLibrary kernel, DriverDouble &driver, CallsByStep *after);

// What a host saw: the probe, an open, up to `pictures` pictures and the close, and the trace
// lines meanwhile. afterProbe, when given, runs between the probe and the open.
struct HostRun {
    int probe = 0;
    int open = 0;
    std::vector<int> pushes;
    std::vector<std::string> lines;
};
HostRun run_host(KernelLibrary kernel, int pictures = 2, const std::function<void()> &afterProbe = {});

// What the driver double held after a row, wherever it lived.
struct DriverState {
    std::map<std::string, int> live;  // contexts, sessions, input_buffers, bitstream_buffers, locks
    std::string violation;
    Counts calls;  // since the row began
};
inline constexpr const char *kLiveNames[] = {"contexts", "sessions", "input_buffers", "bitstream_buffers", "locks"};
DriverState driver_state(DriverDouble &driver);

// The row's expectations: that step's refusal and lines, no broken rule, nothing alive but
// what was before (a release made to fail aside), and each Destroy call made as often as in
// `released` (the reference run's counts by its close) when a release was made to fail.
void expect_row(KernelLibrary kernel, const Row &row, const HostRun &run, const Counts &released,
                const DriverState &before, const DriverState &after);

// A host directory with the NVENC kernels as built.
rig::Layout built_kernels();

}  // namespace nvidia_test
