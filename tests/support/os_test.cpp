// The test platform layer where the rig leans on it hardest.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#endif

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

#ifndef _WIN32
// Natively a child belongs to the thread that started it and moves to another thread when
// that one ends; a count taken while threads end (the bridge's thread tests count helpers
// so) must still see every child that is there throughout.
TEST(Os, ChildProcessesCountsChildrenOfThreadsEndingMeanwhile) {
    constexpr int kChildren = 8;
    const size_t before = os::child_processes().size();
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int hold[2];
        ASSERT_EQ(pipe(hold), 0);
        std::vector<int> pids(kChildren, -1);
        std::mutex mutex;
        std::condition_variable go;
        bool leave = false;
        int started = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < kChildren; ++i) {
            threads.emplace_back([&, i] {
                const pid_t pid = fork();
                if (pid == 0) {
                    char byte;
                    close(hold[1]);
                    while (read(hold[0], &byte, 1) < 0) {
                    }
                    _exit(0);  // at the test's end of the pipe
                }
                std::unique_lock<std::mutex> lock(mutex);
                pids[i] = pid;
                ++started;
                go.notify_all();
                go.wait(lock, [&] { return leave; });
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            go.wait(lock, [&] { return started == kChildren; });
            leave = true;
            go.notify_all();
        }
        // The threads end while the counts are taken.
        std::vector<size_t> counts;
        for (int i = 0; i < 20; ++i) counts.push_back(os::child_processes().size());
        for (std::thread &thread : threads) thread.join();
        counts.push_back(os::child_processes().size());
        close(hold[1]);
        close(hold[0]);
        for (int pid : pids) {
            ASSERT_GT(pid, 0);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        for (size_t count : counts) ASSERT_EQ(count, before + kChildren);
    }
    EXPECT_EQ(os::child_processes().size(), before);
}
#endif

}  // namespace
