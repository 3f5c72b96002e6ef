// The test platform layer where the rig leans on it hardest.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "support/os.h"
#include "support/rig.h"

namespace {

// The rig lays out host folders as deep as the module's 260-byte path buffer allows and
// must take them away again: a folder left behind makes a later test process that gets the
// same id (Wine hands ids out again soon) fail to lay out its own.
TEST(Os, RemoveTreeTakesFilesWhosePathsPassMaxPath) {
    const std::string root = rig::exe_dir() + "os-test-" + std::to_string(os::process_id());
    os::remove_tree(root);
    ASSERT_TRUE(os::make_dir(root)) << root;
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
