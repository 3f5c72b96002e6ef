// The NVENC kernels through the bridge, through the module and libavcodec (across WoW64 the
// shipped kernels/nvidia-x64, natively the native bridge): on a GPU that serves 64-bit clients
// only, streams that decode to exactly the pictures pushed; six instances on threads at once
// under one session cap for all their helpers, as a real driver caps the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvenc_bridge_fixture.h"
#include "support/kernels.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace nvenc_bridge {
namespace {

// Through the bridge the pair in its 64-bit helper reaches the 64-bit double (across WoW64
// the one in System32), which serves 64-bit clients whatever it refuses a 32-bit one: both
// probes answer 1, and both encoders' streams decode to exactly the pictures pushed (the
// double's I_PCM, deblocking off).
TEST(NvencOnA64BitOnlyGpu, TheBridgeEncodesStreamsThatDecodeToThePicturesPushed) {
    const char *const kOptions[] = {"", "refuse32=cuda", "refuse32=session"};
    for (int which : rig::isolated_cases(0, 2, [](int) { return bridged(); })) {
        SCOPED_TRACE(std::string("double options \"") + kOptions[which] + "\"");
        Variable options("VELOSTRA_NVDOUBLE", kOptions[which]);
        const std::string reports = scratch("reports");
        Variable report("VELOSTRA_NVDOUBLE_REPORT", reports + "/doubles.txt");
        ASSERT_TRUE(rig::registered_module().loaded());
        for (KernelLibrary kind : test::kKernels) {
            SCOPED_TRACE(test::name_of(kind));
            test::TraceCapture trace;
            EXPECT_EQ(probe(kind), 1);
            std::unique_ptr<test::HostEncoder> encoder = host_encoder(kind);
            ASSERT_EQ(encoder->open(), 0);
            Encoded run;
            encode_into(*encoder, 0, 12, &run);  // a key picture and P pictures after it
            encoder->close();
            EXPECT_EQ(decode_mismatch(run, std::string("bridge-") + test::name_of(kind)), "");
            for (const std::string &line : trace.lines()) EXPECT_EQ(line.find("64-bit"), std::string::npos) << line;
        }
        // A probe's helper and an encoder's for each kind, each with both halves.
        const Leftovers left = read_leftovers(reports + "/doubles.txt");
        EXPECT_EQ(left.text, "") << "left in the helpers' doubles";
        EXPECT_EQ(left.blocks, 8);
        std::filesystem::remove_all(reports);
    }
}

// Lets every thread of a round wait until all of them got as far.
class Gate {
public:
    explicit Gate(int parties) : waiting_(parties) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) opened_.notify_all();
        opened_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    int waiting_;
};

constexpr int kThreads = 6;
constexpr int kPictures = 6;

struct Instance {
    KernelLibrary kind;
    std::unique_ptr<test::HostEncoder> encoder;
    int open = 1;  // avcodec_open2's result
    Encoded run;
};

// Six instances, cuda264 and nvenc264 in turn, each opened on a thread of its own (one at a
// time, as libavcodec's lock keeps opens apart); once all of them tried, the opened ones
// encode at once. They are handed back open; *helpers is how many helpers were alive then.
std::vector<Instance> six_at_once(size_t *helpers) {
    std::vector<Instance> instances(kThreads);
    Gate opened(kThreads);
    std::mutex lavcLock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Instance &instance = instances[t];
            instance.kind = test::kKernels[t % 2];
            instance.encoder = host_encoder(instance.kind);
            {
                std::lock_guard<std::mutex> lock(lavcLock);
                instance.open = instance.encoder->open();
            }
            opened.arrive_and_wait();
            if (t == 0) *helpers = os::child_processes().size();
            if (instance.open == 0) encode_into(*instance.encoder, t * 100, kPictures, &instance.run);
        });
    }
    for (std::thread &thread : threads) thread.join();
    return instances;
}

// The kernel's line for an open the driver refused at its session cap.
bool cap_refusal(const std::string &line) {
    for (KernelLibrary kind : test::kKernels)
        if (line.rfind(std::string(test::entry_names(kind)[2]) +
                           ": nvEncOpenEncodeSessionEx failed with NV_ENC_ERR_OUT_OF_MEMORY (10)",
                       0) == 0)
            return true;
    return false;
}

// A real driver caps the sessions of the whole machine, and every instance has a helper of
// its own: the double counts them for all processes that name one machine (a name in this
// run's scratch). Six instances on threads encode at once under a cap of 6; under a cap of 3 the
// three opened first encode and the other three are refused as at any cap (result and one
// line each); a closed instance then frees its place for the next open, and only its.
TEST(NvencBridgeThreads, SixInstancesAtOnceUnderOneSessionCapForAllHelpers) {
    for (int unused : rig::isolated(bridged())) {
        (void)unused;
        ASSERT_TRUE(rig::registered_module().loaded());
        const std::string count = scratch("machine");
        Variable machine("VELOSTRA_NVDOUBLE_MACHINE", count + "/sessions");
        Variable report("VELOSTRA_NVDOUBLE_REPORT", count + "/doubles.txt");
        {
            Variable options("VELOSTRA_NVDOUBLE", "cap=6");
            size_t helpers = 0;
            std::vector<Instance> instances = six_at_once(&helpers);
            EXPECT_EQ(helpers, size_t(kThreads)) << "a helper for each instance, all at once";
            for (int t = 0; t < kThreads; ++t) {
                SCOPED_TRACE("instance " + std::to_string(t));
                EXPECT_EQ(instances[t].open, 0);
                EXPECT_EQ(decode_mismatch(instances[t].run, "threads-" + std::to_string(t)), "");
            }
        }
        Variable options("VELOSTRA_NVDOUBLE", "cap=3");
        test::TraceCapture trace;
        size_t helpers = 0;
        std::vector<Instance> instances = six_at_once(&helpers);
        std::vector<std::string> refusals;
        for (const std::string &line : trace.lines())
            if (cap_refusal(line)) refusals.push_back(line);
        int opened = 0;
        Instance *first = nullptr;
        for (Instance &instance : instances) {
            if (instance.open == 0) {
                ++opened;
                EXPECT_EQ(instance.run.problem, "");
                EXPECT_EQ(instance.run.pushed.size(), size_t(kPictures));
                if (!first) first = &instance;
            } else {
                EXPECT_EQ(instance.open, -2);
            }
        }
        EXPECT_EQ(opened, 3);
        EXPECT_EQ(helpers, 3u) << "a refused open keeps no helper";
        EXPECT_EQ(refusals.size(), 3u);
        ASSERT_NE(first, nullptr);

        first->encoder->close();
        std::unique_ptr<test::HostEncoder> next = host_encoder(KernelLibrary::Nvenc);
        ASSERT_EQ(next->open(), 0) << "the closed instance's place";
        Encoded run;
        encode_into(*next, 0, 1, &run);
        EXPECT_EQ(run.problem, "");
        trace.clear();
        std::unique_ptr<test::HostEncoder> beyond = host_encoder(KernelLibrary::Cuda);
        EXPECT_EQ(beyond->open(), -2) << "one close frees one place";
        std::vector<std::string> lines = trace.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), cap_refusal), 1);
        instances.clear();
        next.reset();
        beyond.reset();
        // Every helper of both rounds (6, then 6 and 2 more), each with both halves, left
        // nothing open in its double, the refused ones included.
        const Leftovers left = read_leftovers(count + "/doubles.txt");
        EXPECT_EQ(left.text, "") << "left in the helpers' doubles";
        EXPECT_EQ(left.blocks, 2 * (kThreads + kThreads + 2));
        std::filesystem::remove_all(count);
    }
}

}  // namespace
}  // namespace nvenc_bridge
