// The bridge beside a host, through the module and libavcodec: the hosted lossless pair's
// stream comes out bit-exact, a helper killed under way costs that picture alone, and a
// helper that cannot start makes both probes answer 0 and the open fail, one line each.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "outside_process.h"
#include "support/host_encoder.h"
#include "support/kernel_client.h"
#include "support/kernels.h"
#include "support/os.h"
#include "support/rig.h"
#include "support/trace_capture.h"
#include "support/trace_texts.h"

namespace bridgetest {
namespace {

constexpr int kWidth = 176, kHeight = 144;

// The lines of the bridge's own among the trace.
std::vector<std::string> bridge_lines(const std::vector<std::string> &lines) {
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.find(": kernel bridge: ") != std::string::npos) found.push_back(line);
    return found;
}

int encode_picture(test::HostEncoder &encoder, uint32_t seed) {
    const std::vector<uint8_t> bytes = picture(kWidth, kHeight, seed);
    memcpy(encoder.picture(), bytes.data(), bytes.size());
    return encoder.encode(seed);
}

class BridgeThroughTheModule : public testing::TestWithParam<KernelLibrary> {};

TEST_P(BridgeThroughTheModule, EncodesBitExactlyAsTheKernelInProcess) {
    for (int unused : rig::isolated(bridge_layout(kBridgeDir + helper_name()))) {
        (void)unused;
        rig::Module &module = rig::registered_module();
        ASSERT_TRUE(module.loaded());
        EXPECT_EQ(module.cuda_encode_support(), 1);
        EXPECT_EQ(module.nvenc_encode_support(), 1);
        auto direct = test::load_kernel(GetParam(), kLosslessDir);
        ASSERT_TRUE(direct);
        test::Session reference(*direct);
        ASSERT_EQ(direct->set_params(reference.handle(), {kWidth, kHeight, 25, 1, 200000, 0.0f}), 1);
        test::HostEncoder encoder(test::codec_name(GetParam()), kWidth, kHeight);
        ASSERT_TRUE(encoder.allocated());
        ASSERT_EQ(encoder.open(), 0);
        for (uint32_t i = 0; i < 5; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const int size = encode_picture(encoder, i);
            std::vector<uint8_t> bytes = picture(kWidth, kHeight, i);
            test::Packet expected;
            ASSERT_EQ(direct->push(reference.handle(), bytes.data(), int32_t(bytes.size()), int32_t(i), &expected), 1);
            ASSERT_EQ(size, expected.size);
            EXPECT_EQ(memcmp(encoder.output(), expected.bytes.data(), size_t(size)), 0);
            EXPECT_EQ(encoder.coded().key_frame, 1);
            EXPECT_EQ(encoder.coded().pts, int64_t(i));
        }
    }
}

TEST_P(BridgeThroughTheModule, AHelperKilledUnderWayCostsThatPictureOnly) {
    for (int unused : rig::isolated(bridge_layout(kBridgeDir + helper_name()))) {
        (void)unused;
        ASSERT_TRUE(rig::registered_module().loaded());
        test::TraceCapture trace;
        {
            test::HostEncoder encoder(test::codec_name(GetParam()), kWidth, kHeight);
            ASSERT_EQ(encoder.open(), 0);
            for (uint32_t i = 0; i < 3; ++i) ASSERT_GT(encode_picture(encoder, i), 0);
            const std::vector<int> helpers = os::child_processes();
            ASSERT_EQ(helpers.size(), 1u) << "one helper for the one encoder";
            ASSERT_TRUE(os::kill_process(helpers[0]));
            trace.clear();
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(encode_picture(encoder, 3), -5);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            const std::vector<std::string> lines = bridge_lines(trace.lines());
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(std::string(test::entry_names(GetParam())[4]) +
                                         ": kernel bridge: the helper ended; helper ",
                                     0),
                      0u)
                << lines[0];
            encoder.close();
        }
        EXPECT_EQ(os::child_processes(), std::vector<int>{});
        test::HostEncoder next(test::codec_name(GetParam()), kWidth, kHeight);
        ASSERT_EQ(next.open(), 0);
        EXPECT_GT(encode_picture(next, 4), 0);
    }
}

// A copy of this build's helper whose machine field names ARM64, which no system here runs;
// in a folder of this process's own, taken away when it ends.
struct OwnFolder {
    std::string path;
    ~OwnFolder() {
        if (!path.empty()) os::remove_tree(path);
    }
};
std::string helper_of_another_machine() {
    static OwnFolder folder;
    static const std::string path = [] {
        os::make_dir(SCRATCH_DIR);
        folder.path = os::make_own_dir(std::string(SCRATCH_DIR) + os::kSeparator + "arm64");
        if (folder.path.empty()) return std::string();
        const std::string copy = folder.path + os::kSeparator + helper_name();
        std::ifstream in(kBridgeDir + helper_name(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = 0;
        uint16_t machine = 0;
        if (bytes.compare(0, 2, "MZ") == 0 && bytes.size() >= 0x40) {
            uint32_t peHeader = 0;
            memcpy(&peHeader, bytes.data() + 0x3c, 4);
            at = size_t(peHeader) + 4;  // past "PE\0\0"
            machine = 0xaa64;           // IMAGE_FILE_MACHINE_ARM64
        } else if (bytes.compare(0, 4, "\x7f" "ELF") == 0) {
            at = 18;        // e_machine
            machine = 183;  // EM_AARCH64
        }
        if (at == 0 || at + 2 > bytes.size()) return std::string();
        memcpy(bytes.data() + at, &machine, 2);
        std::ofstream out(copy, std::ios::binary);
        out << bytes;
        out.close();
        // Runnable as far as the file system goes: only its machine stops it.
        std::error_code error;
        std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add,
                                     error);
        return out.good() && !error ? copy : std::string();
    }();
    return path;
}

// The helper missing, a file that may not be run (a text), a library in its place, this
// helper built for another machine, and (on Windows) the helper of the other architecture.
rig::Layout without_working_helper(int which) {
    const std::string kernel = kBridgeDir + rig::kernel_file_name(KernelLibrary::Cuda);
    const std::string helpers[] = {"", TEXT_FILE, kernel, helper_of_another_machine(), OTHER_ARCH_HELPER};
    return bridge_layout(helpers[which]);
}

bool ends_with_one_of(const std::string &line, const std::vector<std::string> &endings) {
    for (const std::string &ending : endings)
        if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    return false;
}

TEST_P(BridgeThroughTheModule, WithoutAWorkingHelperProbesAnswer0AndOpensFail) {
    const int last = std::string(OTHER_ARCH_HELPER).empty() ? 3 : 4;
    if (!rig::in_child()) {
        ASSERT_FALSE(helper_of_another_machine().empty());
    }
    for (int which : rig::isolated_cases(0, last, without_working_helper)) {
        ASSERT_TRUE(rig::registered_module().loaded());
        const KernelLibrary kind = GetParam();
        // A library run as a program may start and crash at once (natively): that ends it too.
        const std::string prefix = std::string(": kernel bridge: the helper ") + (which < 2 ? "did not start (" : "");
        test::TraceCapture trace;
        const int verdict = kind == KernelLibrary::Cuda ? rig::registered_module().cuda_encode_support()
                                                        : rig::registered_module().nvenc_encode_support();
        EXPECT_EQ(verdict, 0);
        std::vector<std::string> lines = bridge_lines(trace.lines());
        ASSERT_EQ(lines.size(), 1u) << "case " << which;
        EXPECT_EQ(lines[0].rfind(test::entry_names(kind)[0] + prefix, 0), 0u) << lines[0];
        EXPECT_TRUE(ends_with_one_of(lines[0], start_failure_endings(which))) << lines[0];

        trace.clear();
        test::HostEncoder encoder(test::codec_name(kind), kWidth, kHeight);
        EXPECT_LT(encoder.open(), 0);
        lines = bridge_lines(trace.lines());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(test::entry_names(kind)[1] + prefix, 0), 0u) << lines[0];
        EXPECT_TRUE(ends_with_one_of(lines[0], start_failure_endings(which))) << lines[0];
        EXPECT_EQ(os::child_processes(), std::vector<int>{});
    }
}

// The host's handles (natively its descriptors) and TLS slots stay as they were over 200
// opens, pictures and closes through the module (ENCODER_CYCLES: fewer for the win32 prefix's
// test-only twin helper, as each start costs Wine tens of ms), the two encoders in turn, the
// module loading the pair at each open and freeing it at each close, as a host has it.
TEST(BridgeThroughTheModuleOften, TheHostsHandleCountStaysFlatOverManyEncoders) {
    for (int unused : rig::isolated(bridge_layout(kBridgeDir + helper_name()))) {
        (void)unused;
        ASSERT_TRUE(rig::registered_module().loaded());
        auto cycle = [](int i) {
            test::HostEncoder encoder(test::codec_name(test::kKernels[i % 2]), kWidth, kHeight);
            ASSERT_EQ(encoder.open(), 0) << "encoder " << i;
            EXPECT_GT(encode_picture(encoder, uint32_t(i)), 0) << "encoder " << i;
        };
        // What the first encoder of each kind keeps for the process (on 32-bit Windows the
        // kernel, which pins itself).
        cycle(0);
        cycle(1);
        const int handles = os::open_handles(), tls = os::next_tls_index();
        ASSERT_GT(handles, 0);
        for (int i = 0; i < ENCODER_CYCLES && !HasFatalFailure(); ++i) cycle(i);
        EXPECT_EQ(os::open_handles(), handles);
        EXPECT_EQ(os::next_tls_index(), tls);
        EXPECT_EQ(os::child_processes(), std::vector<int>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BridgeThroughTheModule, testing::ValuesIn(test::kKernels),
                         [](const auto &info) { return test::case_name(info.param); });

}  // namespace
}  // namespace bridgetest
