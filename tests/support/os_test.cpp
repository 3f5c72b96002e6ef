// The test platform layer where the rig leans on it hardest.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/os.h"
#include "support/rig.h"

namespace {

// A folder that is there, another process's or one a failed case left, is never handed out
// nor taken away: the next name is made instead. Under Wine two tests on two prefixes can
// hold one process id at once.
TEST(Os, OwnFoldersAreNeverOnesThatWereThere) {
    const std::string base = rig::exe_dir() + "os-own";
    const std::string first = os::make_own_dir(base);
    ASSERT_FALSE(first.empty());
    const std::string stem = base + "-" + std::to_string(os::process_id()) + "-";
    ASSERT_EQ(first.rfind(stem, 0), 0u) << first;
    const unsigned serial = static_cast<unsigned>(std::stoul(first.substr(stem.size())));
    const std::string taken = stem + std::to_string(serial + 1);
    ASSERT_TRUE(os::make_dir(taken)) << taken;
    std::ofstream(taken + os::kSeparator + "theirs") << "x";
    const std::string second = os::make_own_dir(base);
    EXPECT_EQ(second, stem + std::to_string(serial + 2));
    EXPECT_TRUE(std::ifstream(taken + os::kSeparator + "theirs").good()) << "the folder that was there was touched";
    for (const std::string &dir : {first, taken, second}) os::remove_tree(dir);
}

// The rig lays out host folders as deep as the module's 260-byte path buffer allows and
// must take them away again, or the build folder fills with them.
TEST(Os, RemoveTreeTakesFilesWhosePathsPassMaxPath) {
    const std::string root = os::make_own_dir(rig::exe_dir() + "os-test");
    ASSERT_FALSE(root.empty());
    for (size_t length : {250u, 259u, 260u, 262u}) {
        const std::string file = "avcodec-53.dll";
        const size_t used = root.size() + 1 + 1 + file.size();
        ASSERT_LT(used + 1, length) << "the build folder is too deep for this case";
        const std::string dir = root + os::kSeparator + std::string(length - used - 1, 'd') + std::to_string(length % 10);
        ASSERT_TRUE(os::make_dir(dir)) << dir;
        const std::string path = dir + os::kSeparator + file;
        ASSERT_TRUE(os::copy_file(os::executable_path(), path)) << path.size() << " bytes: " << path;
    }
    os::remove_tree(root);
    EXPECT_TRUE(os::make_dir(root)) << "something of " << root << " was left";
    os::remove_tree(root);
}

// The handle and descriptor checks lean on this count; under Wine it is counted by hand.
TEST(Os, OpenHandlesCountsWhatThisProcessOpensAndCloses) {
    const int before = os::open_handles();
    ASSERT_GT(before, 0);
    std::vector<FILE *> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(fopen(os::executable_path().c_str(), "rb"));
        ASSERT_NE(files.back(), nullptr);
    }
    EXPECT_EQ(os::open_handles(), before + 3);
    for (FILE *file : files) fclose(file);
    EXPECT_EQ(os::open_handles(), before);
}

}  // namespace
