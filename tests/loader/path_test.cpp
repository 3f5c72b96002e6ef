// The kernel path rule: the host executable's directory and the kernel's file name in a
// 260-byte buffer, and a refusal, never a write past the buffer, for host names that give
// no sound path.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "loader_support.h"

namespace {

using namespace loader;

struct PlaceCase {
    std::string what;
    std::string hostName;
    bool unterminated;     // the name fills all 260 bytes, no terminating zero
    bool placed;
    std::string expected;  // the path when placed
    int32_t error;         // the last error when refused
};

// One kernel's rows: its file name's length decides where the room runs out.
std::vector<PlaceCase> place_cases(const std::string &file) {
    const std::string s(1, kSeparator);
    const size_t fileSize = file.size() + 1;
    const std::string fitting = "C:" + s + std::string(kKernelPathSize - fileSize - 4, 'd') + s;
    const std::string tooLong = "C:" + s + std::string(kKernelPathSize - fileSize - 3, 'd') + s;
    return {
        {"a host in a folder", "D:" + s + "tools" + s + "player.exe", false, true, "D:" + s + "tools" + s + file, 0},
        {"a host at the root", "D:" + s + "player.exe", false, true, "D:" + s + file, 0},
        {"a long host name in a short folder", "C:" + s + std::string(254, 'p'), false, true, "C:" + s + file, 0},
        {"a folder that leaves exactly room", fitting + "p.exe", false, true, fitting + file, 0},
        {"a folder one byte too long", tooLong + "p.exe", false, false, "", platform::kErrorPathTooLong},
        {"no separator", "player.exe", false, false, "", platform::kErrorBadPath},
        {"an empty host name", "", false, false, "", platform::kErrorBadPath},
        {"a host name filling all 260 bytes", "C:" + s + std::string(kKernelPathSize - 3, 'p'), true, false, "",
         platform::kErrorPathTooLong},
    };
}

TEST(KernelPath, PlacesTheKernelNameAfterTheLastSeparatorOrRefuses) {
    for (KernelLibrary kernel : kKernels) {
        const std::string file = kernel_file_name(kernel);
        for (const PlaceCase &c : place_cases(file)) {
            SCOPED_TRACE(file + ": " + c.what + " (" + std::to_string(c.hostName.size()) + " bytes)");
            GuardedPath g;
            ASSERT_LE(c.hostName.size() + (c.unterminated ? 0 : 1), kKernelPathSize);
            memcpy(g.path, c.hostName.data(), c.hostName.size());
            platform::set_last_error(0);

            bool placed = place_kernel_file_name(g.path, file.c_str());

            EXPECT_TRUE(g.guards_intact()) << "written outside the buffer";
            EXPECT_EQ(placed, c.placed);
            if (c.placed) {
                EXPECT_EQ(std::string(g.path, strnlen(g.path, kKernelPathSize)), c.expected);
                EXPECT_LT(c.expected.size(), kKernelPathSize);
            } else {
                EXPECT_EQ(platform::last_error(), c.error);
            }
        }
    }
}

TEST(KernelPath, BuildUsesTheHostDirectoryWhateverTheCurrentDirectory) {
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    ASSERT_NE(std::filesystem::current_path().string() + kSeparator, rig::exe_dir());
    for (KernelLibrary kernel : kKernels) {
        SCOPED_TRACE(name_of(kernel));
        GuardedPath g;
        build_kernel_path(kernel, g.path);
        const std::string expected = rig::exe_dir() + rig::kernel_file_name(kernel);
        EXPECT_EQ(std::string(g.path, strnlen(g.path, kKernelPathSize)), expected);
        EXPECT_TRUE(g.guards_intact());
    }
}

// What build_kernel_path leaves for a refused host name: the load fails as for a missing
// library, empties the handle, and the refusal's error is still there to read.
TEST(KernelPath, AnEmptyPathFailsToLoadKeepingTheRefusalsError) {
    for (KernelLibrary kernel : kKernels) {
        SCOPED_TRACE(name_of(kernel));
        ASSERT_TRUE(load_kernel(kernel, rig::kernel_path(kernel).c_str()));
        char empty[kKernelPathSize] = {};
        platform::set_last_error(platform::kErrorPathTooLong);
        EXPECT_FALSE(load_kernel(kernel, empty));
        EXPECT_EQ(platform::last_error(), platform::kErrorPathTooLong);
        EXPECT_EQ(kernel_binding(kernel).moduleHandle.load(), nullptr);
        EXPECT_EQ(os::release_all_references(rig::kernel_path(kernel)), 1) << "only the first load's reference";
    }
}

}  // namespace
