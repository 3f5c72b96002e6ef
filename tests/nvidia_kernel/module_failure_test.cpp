// The NVENC kernels in-process through the module and libavcodec: the failure table
// (failure_table.h: every driver call failing at each step is that step's refusal, leaving
// nothing alive in the driver double), the session cap, a threaded host, and the driver
// staying loaded.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "failure_table.h"
#include "support/trace_capture.h"

namespace nvidia_test {
namespace {

class NvencThroughTheModule : public ::testing::TestWithParam<KernelLibrary> {};

TEST_P(NvencThroughTheModule, EveryFailingDriverCallIsThatStepsRefusal) {
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        DriverDouble driver;
        ASSERT_TRUE(driver.loaded());
        CallsByStep reference;
        const std::vector<Row> rows = failure_rows(GetParam(), driver, &reference);
        ASSERT_TRUE(rig::registered_module().loaded());
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name());
            const DriverState before = driver_state(driver);
            // A cap far away: a session the driver would not destroy must not block the next rows.
            configure(driver, "cap=1000,fail=" + row.function + ":" + std::to_string(row.call));
            const HostRun run = run_host(GetParam());
            expect_row(GetParam(), row, run, reference[kClose], before, driver_state(driver));
        }
    }
}

// With the device's cap of 3 sessions taken, a fourth open fails as any refused parameters
// do, keeping nothing; after one close a fifth opens and encodes.
TEST_P(NvencThroughTheModule, AnOpenBeyondTheSessionCapFailsCleanly) {
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        DriverDouble driver;
        ASSERT_TRUE(driver.loaded());
        configure(driver, "cap=3");
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        module.register_cuda_codec();
        module.register_nvenc_codec();
        const Host host(GetParam());
        std::vector<std::unique_ptr<test::HostEncoder>> open;
        for (int i = 0; i < 3; ++i) {
            open.push_back(host_encoder(host));
            ASSERT_EQ(open.back()->open(), 0) << "open " << i + 1;
        }
        test::TraceCapture trace;
        std::unique_ptr<test::HostEncoder> fourth = host_encoder(host);
        EXPECT_EQ(fourth->open(), -2);
        const std::vector<std::string> lines = trace.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), host.refused_line(kSetParams)), lines.end());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
                      return line.rfind(host.entry_name(kSetParams) + ": nvEncOpenEncodeSessionEx failed with "
                                                                      "NV_ENC_ERR_OUT_OF_MEMORY (10)", 0) == 0;
                  }), 1);
        EXPECT_EQ(driver.live("sessions"), 3);
        EXPECT_EQ(driver.live("contexts"), 3);
        fourth.reset();

        open.erase(open.begin());  // closes the first
        std::unique_ptr<test::HostEncoder> fifth = host_encoder(host);
        ASSERT_EQ(fifth->open(), 0);
        EXPECT_GT(encode_pattern(*fifth, 0), 0);
        open.push_back(std::move(fifth));
        open.clear();
        EXPECT_EQ(leftovers(driver), "");
    }
}

// A threaded host opens on one thread and encodes on another; the session's headers and
// encodes must still share one thread (the double records a mismatch as a violation).
TEST_P(NvencThroughTheModule, OpenedOnOneThreadEncodedOnAnother) {
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        DriverDouble driver;
        ASSERT_TRUE(driver.loaded());
        configure(driver, "");
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        module.register_cuda_codec();
        module.register_nvenc_codec();
        const Host host(GetParam());
        std::unique_ptr<test::HostEncoder> encoder = host_encoder(host);
        encoder->ctx()->flags |= CODEC_FLAG_GLOBAL_HEADER;
        ASSERT_EQ(encoder->open(), 0);
        std::vector<int> results;
        std::thread([&] {
            for (int i = 0; i < 3; ++i) results.push_back(encode_pattern(*encoder, i));
        }).join();
        for (int result : results) EXPECT_GT(result, 0);
        EXPECT_EQ(results.size(), 3u);
        encoder->close();
        av_freep(&encoder->ctx()->extradata);
        encoder.reset();
        EXPECT_EQ(driver.calls("nvEncGetSequenceParams"), 1);
        EXPECT_EQ(leftovers(driver), "");
    }
}

// Once the kernels have found the driver, no probe or close unloads it (CUDA has no
// de-initialisation): across 100 probes and 100 opens, the double is mapped once and never
// unmapped. The test holds it only to read its counts, between the runs.
TEST_P(NvencThroughTheModule, TheDriverStaysLoadedAcrossProbesAndOpens) {
    for (int unused : rig::isolated(built_kernels())) {
        (void)unused;
        ASSERT_TRUE(rig::registered_module().loaded());
        EXPECT_EQ(run_host(GetParam(), 1).open, 0);  // the first finds and loads the driver
        auto counts = [] {
            DriverDouble driver;
            EXPECT_TRUE(driver.loaded());
            EXPECT_EQ(leftovers(driver), "");
            return std::vector<int>{driver.mappings("cuda_loads"), driver.mappings("cuda_unloads"),
                                    driver.mappings("encode_loads"), driver.mappings("encode_unloads")};
        };
        const std::vector<int> before = counts();
        EXPECT_EQ(before, (std::vector<int>{1, 0, 1, 0})) << "cuda loads, unloads, encode loads, unloads";
        for (int i = 0; i < 100; ++i) {
            const HostRun run = run_host(GetParam(), 1);  // a probe, then an open, a picture and the close
            ASSERT_EQ(run.probe, 1);
            ASSERT_EQ(run.open, 0);
        }
        EXPECT_EQ(counts(), before) << "cuda loads, unloads, encode loads, unloads";
    }
}

INSTANTIATE_TEST_SUITE_P(Both, NvencThroughTheModule, ::testing::Values(KernelLibrary::Cuda, KernelLibrary::Nvenc),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
}  // namespace nvidia_test
