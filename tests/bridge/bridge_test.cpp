// The bridge pair through its entry points, as the kernel tests drive a pair: the same stream
// as the hosted kernel gives in-process, each fault of a helper ended within its bound with
// one line, and nothing left behind over many encoders.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "support/kernel_client.h"
#include "support/kernels.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace bridgetest {
namespace {

using test::Packet;
using test::Params;

Params params_of(int width, int height) { return {width, height, 25, 1, 200000, float(width) / height}; }

struct Size {
    int width, height;
};
class BridgeStream : public testing::TestWithParam<std::tuple<KernelLibrary, Size>> {};

// 1080p also makes the lossless kernel's packets outgrow the packet area the bridge starts
// with, so the section grows under way.
TEST_P(BridgeStream, SameStreamAsTheKernelInProcess) {
    const auto [kind, size] = GetParam();
    auto direct = test::load_kernel(kind, kLosslessDir);
    auto bridged = test::load_kernel(kind, kBridgeDir);
    ASSERT_TRUE(direct && bridged);
    EXPECT_EQ(bridged->support(), direct->support());
    test::Session inProcess(*direct), throughBridge(*bridged);
    ASSERT_TRUE(inProcess.handle() && throughBridge.handle());
    const Params params = params_of(size.width, size.height);
    ASSERT_EQ(bridged->set_params(throughBridge.handle(), params), direct->set_params(inProcess.handle(), params));
    std::vector<uint8_t> expectedHeaders, headers;
    EXPECT_EQ(bridged->headers(throughBridge.handle(), &headers), direct->headers(inProcess.handle(), &expectedHeaders));
    EXPECT_EQ(headers, expectedHeaders);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        std::vector<uint8_t> bytes = picture(size.width, size.height, i);
        Packet expected, packet;
        const int32_t count = int32_t(bytes.size());
        ASSERT_EQ(bridged->push(throughBridge.handle(), bytes.data(), count, int32_t(1000 + i), &packet),
                  direct->push(inProcess.handle(), bytes.data(), count, int32_t(1000 + i), &expected));
        EXPECT_EQ(packet.size, expected.size);
        EXPECT_EQ(packet.picType, expected.picType);
        EXPECT_EQ(packet.dts, expected.dts);
        EXPECT_TRUE(packet.bytes == expected.bytes) << "packet bytes differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BridgeStream,
                         testing::Combine(testing::ValuesIn(test::kKernels),
                                          testing::Values(Size{64, 48}, Size{1920, 1080})),
                         [](const auto &info) {
                             const Size size = std::get<1>(info.param);
                             return test::case_name(std::get<0>(info.param)) + "_" + std::to_string(size.width) +
                                    "x" + std::to_string(size.height);
                         });

struct Fault {
    const char *mode;  // the fault helper's
    const char *line;  // what the bridge's line says after "<entry>: kernel bridge: "
};
// A helper the bridge kills shows as the signal natively and as the exit code 9 on Windows.
const Fault kFaults[] = {
    {"garble", "a garbled answer (2147483647 bytes in a packet area of"},
    {"silent", "no answer within 300 ms; helper "},
    {"exit", "the helper ended; helper exited with 3"},
};

class BridgeFaults : public testing::TestWithParam<KernelLibrary> {};

TEST_P(BridgeFaults, APictureThatFailsIsRefusedWithinItsBoundWithOneLine) {
    const Variable bound("VELOSTRA_BRIDGE_PICTURE_MS", "300");
    BridgeFolder folder(kFaultHelper);
    ASSERT_FALSE(folder.dir().empty());
    auto kernel = test::load_kernel(GetParam(), folder.dir());
    ASSERT_TRUE(kernel);
    const std::string push = test::entry_names(GetParam())[4];
    test::TraceCapture trace;
    for (const Fault &fault : kFaults) {
        SCOPED_TRACE(fault.mode);
        const Variable mode("VELOSTRA_FAULT_HELPER", fault.mode);
        trace.clear();
        void *encoder = kernel->create();
        ASSERT_NE(encoder, nullptr);
        ASSERT_EQ(kernel->set_params(encoder, params_of(64, 48)), 1);
        std::vector<uint8_t> bytes = picture(64, 48, 1);
        Packet packet;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kernel->push(encoder, bytes.data(), int32_t(bytes.size()), 0, &packet), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        // The line tells which event ended the wait: the bound names itself ("no answer
        // within 300 ms"), a helper that ended or garbled is the other words. The clock can
        // show only that the bound was waited out, never that the rest was quick: killing
        // the helper takes what the machine gives it (2.7 s once under a loaded Wine).
        if (std::string(fault.mode) == "silent") {
            EXPECT_GE(took, std::chrono::milliseconds(300));
        }
        std::vector<std::string> lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(push + ": kernel bridge: " + fault.line, 0), 0u) << lines[0];
        // Later pictures are refused at once, each with its line; close still ends it all.
        EXPECT_EQ(kernel->push(encoder, bytes.data(), int32_t(bytes.size()), 1, &packet), 0);
        lines = trace.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], push + ": kernel bridge: the helper has already ended");
        kernel->close(encoder);
        EXPECT_EQ(os::child_processes(), std::vector<int>{});
    }
}

// Every encoder's helper and every probe's is gone when its call returns: no process, no
// descriptor and no mapping stays behind.
TEST_P(BridgeFaults, NothingStaysBehindOverManyEncoders) {
    auto kernel = test::load_kernel(GetParam(), kBridgeDir);
    ASSERT_TRUE(kernel);
    std::vector<uint8_t> bytes = picture(64, 48, 7);
    auto cycle = [&] {
        EXPECT_EQ(kernel->support(), 1);
        test::Session session(*kernel);
        ASSERT_NE(session.handle(), nullptr);
        ASSERT_EQ(kernel->set_params(session.handle(), params_of(64, 48)), 1);
        Packet packet;
        EXPECT_EQ(kernel->push(session.handle(), bytes.data(), int32_t(bytes.size()), 0, &packet), 1);
    };
    cycle();
    const int handles = os::open_handles();
    for (int i = 0; i < 30; ++i) cycle();
    EXPECT_EQ(os::open_handles(), handles);
    EXPECT_EQ(os::child_processes(), std::vector<int>{});
}

// A host may load and unload a kernel with each encoder (the module does): the bridge pair
// gives back at its unload what it made for its helpers (on Windows their job), so the
// host's handles do not grow over loads, probes and unloads, as with the in-process pair.
TEST_P(BridgeFaults, UnloadingThePairGivesBackWhatItMadeForItsHelpers) {
    auto growth = [&](const std::string &dir) {
        auto cycle = [&] {
            auto kernel = test::load_kernel(GetParam(), dir);
            ASSERT_TRUE(kernel);
            EXPECT_EQ(kernel->support(), 1);
        };
        cycle();
        const int handles = os::open_handles();
        for (int i = 0; i < 20; ++i) cycle();
        return os::open_handles() - handles;
    };
    EXPECT_EQ(growth(kLosslessDir), 0);
    EXPECT_EQ(growth(kBridgeDir), 0);
}

// Nothing to copy: refused in the bridge with one line, and the encoder goes on.
TEST_P(BridgeFaults, APictureTheBridgeCannotCarryIsRefusedAtOnce) {
    auto kernel = test::load_kernel(GetParam(), kBridgeDir);
    ASSERT_TRUE(kernel);
    test::Session session(*kernel);
    ASSERT_EQ(kernel->set_params(session.handle(), params_of(64, 48)), 1);
    const std::string push = test::entry_names(GetParam())[4];
    std::vector<uint8_t> bytes = picture(64, 48, 3);
    test::TraceCapture trace;
    Packet packet;
    EXPECT_EQ(kernel->push(session.handle(), nullptr, int32_t(bytes.size()), 0, &packet), 0);
    EXPECT_EQ(kernel->push(session.handle(), bytes.data(), -1, 0, &packet), 0);
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{push + ": kernel bridge: no picture (4608 bytes)",
                                                       push + ": kernel bridge: no picture (-1 bytes)"}));
    EXPECT_EQ(kernel->push(session.handle(), bytes.data(), int32_t(bytes.size()), 0, &packet), 1);
}

// The hosted kernel's own debugger lines reach the host's channel as they would in-process:
// the NVENC pair, with no driver on this machine, says why it cannot encode. Across WoW64
// the hosted pair is the 64-bit build, which names the 64-bit driver's file.
TEST_P(BridgeFaults, TheKernelsOwnLinesReachTheHost) {
    BridgeFolder folder(kBridgeDir + helper_name(), kHostedNvencDir);
    ASSERT_FALSE(folder.dir().empty());
    auto direct = test::load_kernel(GetParam(), kNvencDir);
    auto bridged = test::load_kernel(GetParam(), folder.dir());
    ASSERT_TRUE(direct && bridged);
    test::TraceCapture trace;
    const int32_t verdict = direct->support();
    std::vector<std::string> inProcess = trace.lines();
    ASSERT_FALSE(inProcess.empty());
    for (std::string &line : inProcess)
        if (size_t at = line.find(os::kEncodeDriverFile); at != std::string::npos)
            line.replace(at, strlen(os::kEncodeDriverFile), HOSTED_ENCODE_DRIVER);
    trace.clear();
    EXPECT_EQ(bridged->support(), verdict);
    EXPECT_EQ(trace.lines(), inProcess);
}

// Refused parameters leave the kernel's encoder as in-process: its helper stays, the encoder
// takes other parameters, and CloseEncoder releases it there before the helper ends (the
// module closes an encoder whose open failed).
TEST_P(BridgeFaults, RefusedParametersKeepTheEncoderUntilItsClose) {
    auto kernel = test::load_kernel(GetParam(), kBridgeDir);
    ASSERT_TRUE(kernel);
    void *encoder = kernel->create();
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(os::child_processes().size(), 1u);
    EXPECT_EQ(kernel->set_params(encoder, params_of(63, 48)), 0);  // odd: the lossless kernel refuses
    EXPECT_EQ(os::child_processes().size(), 1u);
    EXPECT_EQ(kernel->set_params(encoder, params_of(64, 48)), 1);
    std::vector<uint8_t> bytes = picture(64, 48, 1);
    Packet packet;
    EXPECT_EQ(kernel->push(encoder, bytes.data(), int32_t(bytes.size()), 0, &packet), 1);
    kernel->close(encoder);
    EXPECT_EQ(os::child_processes(), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(Kernels, BridgeFaults, testing::ValuesIn(test::kKernels),
                         [](const auto &info) { return test::case_name(info.param); });

}  // namespace
}  // namespace bridgetest
