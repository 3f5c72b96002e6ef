// The test platform layer's native side where the bridge's thread tests lean on it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/os.h"

namespace {

// Natively a child belongs to the thread that started it and moves to another thread when
// that one ends; a count taken while threads end (the bridge's thread tests count helpers
// so) must still see every child that is there throughout.
TEST(Os, ChildProcessesCountsChildrenOfThreadsEndingMeanwhile) {
    constexpr int kChildren = 8;
    const size_t before = os::child_processes().size();
    for (int round = 0; round < 10; ++round) {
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
}  // namespace
