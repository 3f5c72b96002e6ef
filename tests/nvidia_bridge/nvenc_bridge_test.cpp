// The NVENC kernels across WoW64, through the module and libavcodec: on a GPU that serves
// 64-bit clients only, the in-process 32-bit pair refuses and points to the bridge, and the
// bridge (the shipped kernels/nvenc) encodes there, its I_PCM stream decoding to exactly the
// pictures pushed; six instances on threads at once under one session cap for all their
// helpers; and a driver DLL planted beside the helper or in x64/ is never loaded.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "double_control.h"
#include "support/host_encoder.h"
#include "support/kernels.h"
#include "support/media.h"
#include "support/os.h"
#include "support/rig.h"
#include "support/trace_capture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 200, kHeight = 120;  // off the macroblock grid: the stream is cropped

// Kept for the process: libavcodec's registry points into the module.
rig::Module &registered_module() {
    static rig::Module *module = [] {
        auto *loaded = new rig::Module;
        if (loaded->loaded()) {
            loaded->register_cuda_codec();
            loaded->register_nvenc_codec();
        }
        return loaded;
    }();
    return *module;
}

int probe(KernelLibrary kind) {
    rig::Module &module = registered_module();
    return kind == KernelLibrary::Cuda ? module.cuda_encode_support() : module.nvenc_encode_support();
}

// A host folder whose kernels are the pair in dir (ending in a separator).
rig::Layout pair_in(const std::string &dir) {
    return {.cuda = rig::file(dir + rig::kernel_file_name(KernelLibrary::Cuda)),
            .nvenc = rig::file(dir + rig::kernel_file_name(KernelLibrary::Nvenc))};
}

// The shipped kernels/nvenc beside the host: the bridge pair, its helper, the 64-bit pair.
rig::Layout bridged() {
    const std::string dir = BRIDGE_NVENC_DIR;
    rig::Layout layout = pair_in(dir);
    const std::string helper = os::executable_file_name("velostra-bridge-helper");
    layout.files.push_back({dir + helper, helper});
    for (KernelLibrary kind : test::kKernels)
        layout.files.push_back({dir + "x64/" + rig::kernel_file_name(kind), "x64/" + rig::kernel_file_name(kind)});
    return layout;
}

std::unique_ptr<test::HostEncoder> host_encoder(KernelLibrary kind) {
    return std::make_unique<test::HostEncoder>(test::codec_name(kind), kWidth, kHeight, 1 << 18);
}

// What a host's encoder gave for the pattern's pictures first.. : the packets back to back,
// the pictures pushed, and the first failure in words.
struct Encoded {
    std::vector<uint8_t> stream;
    std::vector<media::Picture> pushed;
    std::string problem;
};

void encode_into(test::HostEncoder &encoder, int first, int count, Encoded *run) {
    for (int i = first; i < first + count && run->problem.empty(); ++i) {
        media::Picture picture = media::moving_pattern(kWidth, kHeight, i);
        memcpy(encoder.picture(), picture.data(), picture.size());
        const int size = encoder.encode(i);
        if (size <= 0) {
            run->problem = "picture " + std::to_string(i) + " gave " + std::to_string(size);
            return;
        }
        run->stream.insert(run->stream.end(), encoder.output(), encoder.output() + size);
        run->pushed.push_back(std::move(picture));
    }
}

// Empty when Debian's ffmpeg decodes the run's stream to exactly the pictures pushed.
std::string decode_mismatch(const Encoded &run, const std::string &name) {
    if (!run.problem.empty()) return run.problem;
    const std::string folder = media::scratch_folder(name + "-" + std::to_string(os::process_id()));
    const std::string path = folder + "/stream.264";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(run.stream.data()),
                                                std::streamsize(run.stream.size()));
    const media::Decoded decoded = media::decode_with_ffmpeg(path);
    std::string mismatch;
    if (!decoded.ok || !decoded.error.empty()) {
        mismatch = "ffmpeg: " + decoded.error;
    } else if (decoded.width != kWidth || decoded.height != kHeight) {
        mismatch = "decodes at " + std::to_string(decoded.width) + "x" + std::to_string(decoded.height);
    } else if (decoded.pictures.size() != run.pushed.size()) {
        mismatch = std::to_string(decoded.pictures.size()) + " pictures decoded of " + std::to_string(run.pushed.size());
    } else {
        for (size_t i = 0; i < run.pushed.size() && mismatch.empty(); ++i)
            if (decoded.pictures[i] != run.pushed[i]) mismatch = "picture " + std::to_string(i) + " decodes to other bytes";
    }
    if (mismatch.empty()) fs::remove_all(folder);
    return mismatch;
}

// The lines of one kernel entry point among the trace.
std::vector<std::string> lines_of(const std::vector<std::string> &lines, const std::string &entry) {
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.rfind(entry + ": ", 0) == 0) found.push_back(line);
    return found;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Sets a variable for the rest of the scope (and the helpers started meanwhile).
class Variable {
public:
    Variable(const char *name, const std::string &value) : name_(name) { os::set_variable(name, value.c_str()); }
    ~Variable() { os::set_variable(name_, nullptr); }
    Variable(const Variable &) = delete;
    Variable &operator=(const Variable &) = delete;

private:
    const char *name_;
};

// How the double turns a 32-bit client away, as a Blackwell GPU does, and the kernel's words.
struct Refusal {
    const char *options;
    const char *words;
};
const Refusal kRefusals[] = {
    {"refuse32=cuda", "cuInit failed with CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected"},
    {"refuse32=session",
     "nvEncOpenEncodeSessionEx failed with NV_ENC_ERR_UNSUPPORTED_DEVICE (2); the driver says "
     "\"nvEncOpenEncodeSessionEx: this GPU takes 64-bit clients only\""},
};
const std::string kHint =
    "; this GPU may serve 64-bit clients only (as Blackwell and later do) and needs the 64-bit path: the kernel "
    "bridge, in the release's kernels\\nvenc folder";

// In-process on the SysWOW64 double, both probes answer 0 and both opens fail, each with the
// kernel's one line that names the refusal and the bridge's folder; nothing stays alive in
// the driver.
TEST(NvencOnA64BitOnlyGpu, TheInProcessPairRefusesAndNamesTheBridge) {
    for (int which : rig::isolated_cases(0, 1, [](int) { return pair_in(IN_PROCESS_DIR); })) {
        const Refusal &refusal = kRefusals[which];
        SCOPED_TRACE(refusal.options);
        Variable options("VELOSTRA_NVDOUBLE", refusal.options);
        nvdouble_test::DriverDouble driver;
        ASSERT_TRUE(driver.loaded()) << driver.error();
        ASSERT_TRUE(registered_module().loaded());
        for (KernelLibrary kind : test::kKernels) {
            SCOPED_TRACE(test::name_of(kind));
            const char *const *entries = test::entry_names(kind);
            test::TraceCapture trace;
            EXPECT_EQ(probe(kind), 0);
            EXPECT_EQ(lines_of(trace.lines(), entries[0]),
                      std::vector<std::string>{std::string(entries[0]) + ": 0: " + refusal.words + kHint});

            trace.clear();
            std::unique_ptr<test::HostEncoder> encoder = host_encoder(kind);
            EXPECT_EQ(encoder->open(), -2);
            const std::vector<std::string> lines = lines_of(trace.lines(), entries[2]);
            ASSERT_EQ(lines.size(), 1u) << "lines of " << entries[2];
            EXPECT_NE(lines[0].find(refusal.words), std::string::npos) << lines[0];
            EXPECT_TRUE(ends_with(lines[0], kHint)) << lines[0];
            encoder.reset();
            EXPECT_EQ(driver.leftovers(), "");
            EXPECT_EQ(driver.violation(), "");
        }
    }
}

// Through the bridge the 64-bit pair in its helper reaches the System32 double, which serves
// 64-bit clients whatever it refuses a 32-bit one: both probes answer 1, and both encoders'
// streams decode to exactly the pictures pushed (the double's I_PCM, deblocking off).
TEST(NvencOnA64BitOnlyGpu, TheBridgeEncodesStreamsThatDecodeToThePicturesPushed) {
    const char *const kOptions[] = {"", "refuse32=cuda", "refuse32=session"};
    for (int which : rig::isolated_cases(0, 2, [](int) { return bridged(); })) {
        SCOPED_TRACE(std::string("double options \"") + kOptions[which] + "\"");
        Variable options("VELOSTRA_NVDOUBLE", kOptions[which]);
        ASSERT_TRUE(registered_module().loaded());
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
// encode at once. They are handed back open.
std::vector<Instance> six_at_once() {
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
// its own: the double counts them for all processes that name one machine, a name of this
// run's own. Six instances on threads encode at once under a cap of 6; under a cap of 3 the
// three opened first encode and the other three are refused as at any cap (result and one
// line each); a closed instance then frees its place for the next open, and only its.
TEST(NvencBridgeThreads, SixInstancesAtOnceUnderOneSessionCapForAllHelpers) {
    for (int unused : rig::isolated(bridged())) {
        (void)unused;
        ASSERT_TRUE(registered_module().loaded());
        Variable machine("VELOSTRA_NVDOUBLE_MACHINE", "bridge-threads-" + std::to_string(os::process_id()));
        {
            Variable options("VELOSTRA_NVDOUBLE", "cap=6");
            std::vector<Instance> instances = six_at_once();
            for (int t = 0; t < kThreads; ++t) {
                SCOPED_TRACE("instance " + std::to_string(t));
                EXPECT_EQ(instances[t].open, 0);
                EXPECT_EQ(decode_mismatch(instances[t].run, "threads-" + std::to_string(t)), "");
            }
        }
        Variable options("VELOSTRA_NVDOUBLE", "cap=3");
        test::TraceCapture trace;
        std::vector<Instance> instances = six_at_once();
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
    }
}

// The helper loads the drivers from its own system directory (System32, the 64-bit one)
// alone: look-alikes of nvEncodeAPI64.dll and nvcuda.dll beside it (the host's folder, where
// the release puts the bridge) and in x64/ beside the pair it hosts are never mapped, while
// both encoders encode. The look-alike leaves a mark when mapped, as a 32-bit copy shows.
TEST(NvencBridgeDrivers, DriverDllsPlantedBesideTheHelperAreNeverLoaded) {
    rig::Layout layout = bridged();
    for (const char *name : {"nvEncodeAPI64.dll", "nvcuda.dll"}) {
        layout.files.push_back({PLANTED_DRIVER, name});
        layout.files.push_back({PLANTED_DRIVER, std::string("x64/") + name});
    }
    layout.files.push_back({PLANTED_DRIVER_32, "planted32.dll"});
    for (int unused : rig::isolated(layout)) {
        (void)unused;
        ASSERT_TRUE(registered_module().loaded());
        const std::string mark =
            media::scratch_folder("planted-" + std::to_string(os::process_id())) + "/mapped";
        Variable marking("VELOSTRA_PLANTED_MARK", mark);
        for (KernelLibrary kind : test::kKernels) {
            SCOPED_TRACE(test::name_of(kind));
            EXPECT_EQ(probe(kind), 1);
            std::unique_ptr<test::HostEncoder> encoder = host_encoder(kind);
            ASSERT_EQ(encoder->open(), 0);
            Encoded run;
            encode_into(*encoder, 0, 2, &run);
            EXPECT_EQ(run.problem, "");
        }
        EXPECT_FALSE(fs::exists(mark)) << "a helper mapped a planted driver";

        void *planted = os::load_library(rig::exe_dir() + "planted32.dll");
        ASSERT_NE(planted, nullptr) << os::load_error();
        EXPECT_TRUE(fs::exists(mark)) << "the look-alike leaves no mark";
        os::free_library(planted);
        fs::remove_all(fs::path(mark).parent_path());
    }
}

}  // namespace
