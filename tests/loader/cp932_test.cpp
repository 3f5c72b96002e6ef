// The path rule under the Japanese ANSI code page 932 (Shift-JIS), where 0x95 0x5C and
// 0x83 0x5C are single characters whose second byte is a backslash: the host's path is
// cut at its real last separator. Run with LC_ALL=ja_JP.SJIS (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <windows.h>

#include "loader_support.h"
#include "support/scripts.h"
#include "support/trace_capture.h"
#include "support/trace_texts.h"
#include "velostra/velostra.h"

namespace {

using namespace loader;

// Two double-byte characters with a 0x5C trail byte in the folder, and one in the host's
// own file name, which is where a byte-wise search for the last backslash goes wrong.
const std::string kDirName = "host\x95\x5C\x83\x5C";
const std::string kExeName = "loader\x95\x5C.exe";

std::string naive_directory(const std::string &path) { return path.substr(0, path.rfind('\\') + 1); }

#define ASSERT_CODE_PAGE_932()                                                                     \
    ASSERT_EQ(GetACP(), 932u) << "the ANSI code page is not Shift-JIS: run with LC_ALL=ja_JP.SJIS and a " \
                                 "ja_JP.SJIS locale (LOCPATH), as this folder's CMakeLists.txt sets up"

TEST(ShiftJisPath, PlaceCutsAtTheRealLastSeparator) {
    ASSERT_CODE_PAGE_932();
    struct Row {
        std::string hostName;
        std::string directory;
    };
    const Row rows[] = {
        {"C:\\tools\\\x95\x5C.exe", "C:\\tools\\"},
        {"C:\\\x95\x5C\\\x83\x5C\x95\x5C", "C:\\\x95\x5C\\"},
        {"C:\\\x83\x5C\x83\x5C\\p.exe", "C:\\\x83\x5C\x83\x5C\\"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.hostName);
        GuardedPath g;
        memcpy(g.path, row.hostName.c_str(), row.hostName.size() + 1);
        ASSERT_TRUE(place_kernel_file_name(g.path, "Brennic.dll"));
        EXPECT_EQ(std::string(g.path), row.directory + "Brennic.dll");
        EXPECT_TRUE(g.guards_intact());
    }
}

TEST(ShiftJisPath, ProbesFindTheKernelsBesideTheHost) {
    ASSERT_CODE_PAGE_932();
    rig::Layout layout;
    layout.dirName = kDirName;
    layout.exeName = kExeName;
    for (int unused : rig::isolated(layout)) {
        (void)unused;
        ASSERT_CODE_PAGE_932();
        char own[MAX_PATH] = {};
        ASSERT_GT(GetModuleFileNameA(nullptr, own, sizeof own), 0u);
        const std::string host = own;
        ASSERT_EQ(host.substr(host.size() - kExeName.size()), kExeName) << host;
        const std::string hostDirectory = host.substr(0, host.size() - kExeName.size());
        ASSERT_EQ(hostDirectory.substr(hostDirectory.size() - kDirName.size() - 1), kDirName + "\\");
        ASSERT_NE(naive_directory(host), hostDirectory) << "a byte-wise cut would be right too: the case shows nothing";

        for (KernelLibrary kernel : kKernels) {
            SCOPED_TRACE(name_of(kernel));
            char kernelPath[kKernelPathSize];
            build_kernel_path(kernel, kernelPath);
            EXPECT_EQ(std::string(kernelPath), hostDirectory + kernel_file_name(kernel));
        }

        velostra_cuda_script.supportVerdict = 7;
        velostra_nvenc_script.supportVerdict = 8;
        test::TraceCapture trace;
        EXPECT_EQ(cuda_encode_support(), 7);
        EXPECT_EQ(nvenc_encode_support(), 8);
        EXPECT_EQ(trace.lines(), std::vector<std::string>{test::nvenc_support_line(8)});
        EXPECT_EQ(velostra_cuda_script.counts[kScriptedSupportEncode], 1);
        EXPECT_EQ(velostra_nvenc_script.counts[kScriptedSupportEncode], 1);
    }
}

}  // namespace
